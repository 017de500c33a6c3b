// tarvex-update against a record server that completes the handshake and
// then never answers (a small server of the tests' own): every command ends
// within its bound with a line, and at once on Ctrl+C or SIGTERM; the rows
// wait in the spool, none is lost.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "program.h"
#include "record/update_record.h"
#include "sim/sim_device.h"
#include "support/sim_units.h"
#include "support/stalled_server.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes test_image(std::size_t size = 8 * 1024) { return testsupport::program_image(size, 5, 253); }

sim::SimConfig unit_config(unsigned baud = 0) {
  return testsupport::unit_running(test_image(4 * 1024), baud);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class Stall : public testing::Test {
 protected:
  void SetUp() override {
    // Started as a background job, the tests would pass Ctrl+C on ignored.
    ::signal(SIGINT, SIG_DFL);
    imagePath = (dir / "firmware.bin").string();
    testsupport::write_bytes(imagePath, test_image());
    spool = (dir / "spool.sqlite").string();
  }

  testsupport::StalledServer server{TARVEX_STALLED_SERVER};
  testsupport::TestFolder folder{"tarvex-stall-"};
  fs::path dir = folder.path();
  std::string imagePath;
  std::string spool;
};

// --history and --forward each give up within their bound, status 1 and a
// line that says the server did not answer; a row waiting in the spool
// stays there.
TEST_F(Stall, HistoryAndForwardGiveUpWithinTheirBounds) {
  {
    record::UpdateRecord row;
    row.started_at = row.finished_at = "2026-12-14T10:00:00.000Z";
    row.port = "stalled";
    row.outcome = "ok";
    record::SqliteRecord(spool).write(row);
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    double bound;
    const char* line;
  };
  const std::vector<Case> cases{
      {"--history", {"--history", "--record", server.uri()}, 15, "no answer within"},
      {"--forward",
       {"--forward", "--record", server.uri(), "--spool", spool},
       60,
       "no answer within"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    Program program(c.args, dir.string());
    const int status = program.wait(std::chrono::seconds(static_cast<int>(c.bound) + 10));
    const double took = seconds_since(start);
    std::printf("%s ended after %.1f s against the stalled server\n", c.name, took);
    EXPECT_EQ(status, 1) << program.out() << program.err();
    EXPECT_LT(took, c.bound);
    EXPECT_NE(program.err().find(c.line), std::string::npos) << program.err();
  }
  EXPECT_EQ(record::SqliteRecord(spool).count(), 1u);
}

// Ctrl+C and SIGTERM end --history, --forward and a batch run still
// opening its record within 2 s of the request, whatever the server does.
TEST_F(Stall, ARequestToStopEndsEveryCommandAtOnce) {
  sim::SimDevice device(unit_config());
  const std::string port = device.start();
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> commands{
      {"--history", {"--history", "--record", server.uri()}},
      {"--forward", {"--forward", "--record", server.uri(), "--spool", spool}},
      {"a batch run", {"--record", server.uri(), "--spool", spool, imagePath, port}},
  };
  for (const auto& c : commands) {
    for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(c.name) + (sig == SIGINT ? " Ctrl+C" : " SIGTERM"));
      Program program(c.args, dir.string());
      // Well inside the wait for the server's answer.
      ASSERT_EQ(program.wait(std::chrono::milliseconds(3000)), -1) << program.err();
      const auto start = Clock::now();
      program.signal(sig);
      const int status = program.wait(10s);
      const double took = seconds_since(start);
      std::printf("%s ended %.2f s after signal %d\n", c.name, took, sig);
      EXPECT_EQ(status, 130) << program.out() << program.err();
      EXPECT_LT(took, 2.0);
      EXPECT_NE(program.err().find("Asked to stop"), std::string::npos) << program.err();
    }
  }
}

// A batch run updates its unit although the server never answers, ends
// within 15 s of its last unit with the unit's status, and leaves the row
// in the spool with the waiting line.
TEST_F(Stall, ABatchRunEndsWithin15SecondsOfItsLastUnit) {
  sim::SimDevice device(unit_config());
  const std::string port = device.start();
  Program program({"--record", server.uri(), "--spool", spool, imagePath, port}, dir.string());
  ASSERT_TRUE(program.wait_for_out("Total:", 90s)) << program.out() << program.err();
  const auto total = Clock::now();
  const int status = program.wait(30s);
  const double took = seconds_since(total);
  std::printf("the batch run ended %.1f s after its Total: line\n", took);
  EXPECT_EQ(status, 0) << program.out() << program.err();
  EXPECT_LT(took, 15.0);
  EXPECT_NE(program.err().find("The record server cannot be reached (no answer within"),
            std::string::npos)
      << program.err();
  EXPECT_EQ(record::SqliteRecord(spool).count(), 1u);
}

// Line mode with the stalled server: the unit is updated, the operator is
// told that the rows wait, and SIGTERM (no unit writing) ends the run within
// 2 s with the row in the spool; a second request ends it at once.
TEST_F(Stall, LineModeTellsTheStallAndEndsAtOnceWhenAsked) {
  sim::SimDevice device(unit_config());
  device.start();
  const std::string fixture = (dir / "fixture").string();
  fs::create_symlink(device.port(), fixture);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGINT ? "Ctrl+C" : "SIGTERM");
    const std::string lineSpool = spool + std::to_string(sig);
    Program program(
        {"--line", "--again", "--record", server.uri(), "--spool", lineSpool, imagePath, fixture},
        dir.string());
    ASSERT_TRUE(program.wait_for_out(": OK, remove the unit", 60s))
        << program.out() << program.err();
    ASSERT_TRUE(program.wait_for_err("The record server cannot be reached (no answer within", 15s))
        << program.err();
    fs::remove(fixture);
    const std::string waiting = fixture + "  waiting for a unit";
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          const std::string out = program.out();
          return out.find(waiting) != out.rfind(waiting);
        },
        10s))
        << program.out();
    const auto start = Clock::now();
    program.signal(sig);
    const int status = program.wait(20s);
    const double took = seconds_since(start);
    std::printf("line mode ended %.2f s after signal %d\n", took, sig);
    EXPECT_EQ(status, 0) << program.out() << program.err();
    EXPECT_LT(took, 2.0);
    EXPECT_EQ(record::SqliteRecord(lineSpool).count(), 1u);
    fs::create_symlink(device.port(), fixture);
  }
}

}  // namespace
