// One spool shared by several programs at once (a station, two scheduled
// --forward), against a real PostgreSQL server whose inserts are slowed for
// one of them: every row reaches the server once, none is lost, none is
// left; and a server whose backend stops in the middle of a shift (kill
// -STOP): the operator is told while it lasts, and the row lands once after.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "program.h"
#include "record/server_record.h"
#include "record/spooled_record.h"
#include "record/update_record.h"
#include "sim/sim_device.h"
#include "support/pg_server.h"
#include "support/sim_units.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using testsupport::PgServer;

Bytes test_image(std::size_t size = 8 * 1024) { return testsupport::program_image(size, 5, 253); }

sim::SimConfig unit_config(unsigned baud = 0) {
  return testsupport::unit_running(test_image(4 * 1024), baud);
}

record::UpdateRecord row(const std::string& port) {
  record::UpdateRecord r;
  r.started_at = "2026-12-14T10:00:00.000Z";
  r.finished_at = "2026-12-14T10:00:30.250Z";
  r.station = "line3-a";
  r.port = port;
  r.image_name = "firmware.bin";
  r.image_sha256 = std::string(64, 'a');
  r.outcome = "ok";
  r.update_uuid = record::new_uuid();
  return r;
}

class SharedSpool : public testing::Test {
 protected:
  void SetUp() override {
    server = &PgServer::shared();
    if (!server->running()) server->start();
    database = server->create_database("shared");
    target = server->uri(database);
    spool = (dir / "spool.sqlite").string();
    imagePath = (dir / "firmware.bin").string();
    testsupport::write_bytes(imagePath, test_image());
    // The tables, as a station's first connection makes them.
    record::ServerRecord make(target);
  }
  int rows_on_server(const std::string& where = "true") const {
    return std::stoi(server->query(database, "SELECT count(*) FROM updates WHERE " + where));
  }
  // Inserts made through an address with this application_name take their
  // time: the program holding them holds old rows while others go on.
  void slow_inserts_for(const std::string& application, double seconds) {
    server->query(database,
                  "CREATE FUNCTION slow_insert() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                  "IF current_setting('application_name') = '" +
                      application + "' THEN PERFORM pg_sleep(" + std::to_string(seconds) +
                      "); END IF; RETURN NEW; END $$; CREATE TRIGGER slow_insert BEFORE INSERT "
                      "ON updates FOR EACH ROW EXECUTE FUNCTION slow_insert()");
  }

  PgServer* server = nullptr;
  std::string database;
  std::string target;
  testsupport::TestFolder folder{"tarvex-shared-spool-"};
  fs::path dir = folder.path();
  std::string spool;
  std::string imagePath;
};

// Two --forward at once, one of them slowed, and a station writing new rows
// into the spool meanwhile, with a row the server refuses among the old
// ones: every row is on the server exactly once, the refused one is set
// aside once, and nothing else is left in the spool.
TEST_F(SharedSpool, TwoForwardsAndAStationLoseAndDoubleNothing) {
  slow_inserts_for("slow-forward", 0.15);
  std::vector<record::UpdateRecord> rows;
  record::UpdateRecord refused = row("refused");
  refused.started_at = "not a time at all";
  {
    record::SqliteRecord file(spool);
    for (int i = 0; i < 30; ++i) {
      rows.push_back(row("old-" + std::to_string(i)));
      file.write(rows.back());
      if (i == 10) file.write(refused);
    }
  }
  const std::string slowTarget = target + "&application_name=slow-forward";
  Program slow({"--forward", "--record", slowTarget, "--spool", spool});
  Program quick({"--forward", "--record", target, "--spool", spool});
  // The station: a real program with a unit, and rows of the spool's own
  // writer while the forwards run.
  sim::SimDevice device(unit_config());
  const std::string port = device.start();
  Program station({"--record", target, "--spool", spool, imagePath, port});
  {
    record::SpooledRecord window(slowTarget, spool);
    for (int i = 0; i < 20; ++i) {
      rows.push_back(row("new-" + std::to_string(i)));
      window.write(rows.back());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(testsupport::wait_until([&] { return window.state().waiting == 0; }, 60s))
        << window.state().reason;
  }
  EXPECT_EQ(station.wait(60s), 0) << station.out() << station.err();
  for (Program* forward : {&slow, &quick}) {
    // Status 1: the refused row is set aside, which each says.
    EXPECT_EQ(forward->wait(70s), 1) << forward->out() << forward->err();
  }
  Program last({"--forward", "--record", target, "--spool", spool});
  EXPECT_EQ(last.wait(70s), 1) << last.out() << last.err();
  EXPECT_NE(last.out().find("none wait in " + spool), std::string::npos) << last.out();

  for (const auto& r : rows)
    EXPECT_EQ(rows_on_server("update_uuid = '" + r.update_uuid + "'"), 1) << r.port;
  EXPECT_EQ(rows_on_server("port = '" + port + "'"), 1);
  EXPECT_EQ(rows_on_server(), static_cast<int>(rows.size()) + 1);
  record::SqliteRecord left(spool);
  EXPECT_EQ(left.count(), 0u);
  const auto aside = left.set_aside_rows();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].row.update_uuid, refused.update_uuid);

  // A row sent once more (a program that had read it before another sent
  // it) changes nothing on the server.
  record::ServerRecord again(target);
  again.write(rows.front());
  EXPECT_EQ(rows_on_server("update_uuid = '" + rows.front().update_uuid + "'"), 1);
}

// The station's backend is stopped (kill -STOP) in the middle of a shift:
// the unit ends as usual, the waiting line comes within 12 s, and once the
// backend runs again (kill -CONT) the row is on the server once within 30 s.
TEST_F(SharedSpool, AStoppedBackendIsToldAndTheRowLandsOnceAfter) {
  sim::SimConfig other = unit_config();
  other.normal.serialNumber = 4712;  // another unit: line mode updates it
  sim::SimDevice first(unit_config()), second(other);
  first.start();
  second.start();
  const std::string fixture = (dir / "fixture").string();
  fs::create_symlink(first.port(), fixture);
  Program station({"--line", "--record", target, "--spool", spool, imagePath, fixture});
  ASSERT_TRUE(station.wait_for_out(fixture + "  SN ", 30s)) << station.out() << station.err();
  ASSERT_TRUE(station.wait_for_out(": OK, remove the unit", 30s)) << station.out();
  ASSERT_TRUE(testsupport::wait_until([&] { return rows_on_server() == 1; }, 10s)) << station.err();
  const std::string backend = server->query(
      database,
      "SELECT pid FROM pg_stat_activity WHERE application_name = 'tarvex' AND datname = '" +
          database + "'");
  ASSERT_FALSE(backend.empty());
  fs::remove(fixture);
  // The next unit is plugged once the place was seen empty.
  const std::string waiting = fixture + "  waiting for a unit";
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const std::string out = station.out();
        return out.find(waiting) != out.rfind(waiting);
      },
      10s))
      << station.out();
  ASSERT_EQ(kill(std::stoi(backend), SIGSTOP), 0);
  struct Resume {
    int pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{std::stoi(backend)};

  fs::create_symlink(second.port(), fixture);
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const std::string out = station.out();
        return out.find(": OK, remove the unit") != out.rfind(": OK, remove the unit");
      },
      30s))
      << station.out();
  const auto ended = Clock::now();
  ASSERT_TRUE(station.wait_for_err("The record server cannot be reached (", 14s)) << station.err();
  const double told = std::chrono::duration<double>(Clock::now() - ended).count();
  std::printf("the stalled backend was told %.1f s after the unit's end\n", told);
  EXPECT_LT(told, 12.5);

  kill(std::stoi(backend), SIGCONT);
  const auto resumed = Clock::now();
  EXPECT_TRUE(testsupport::wait_until([&] { return rows_on_server() == 2; }, 30s)) << station.err();
  std::printf("the row was on the server %.1f s after the backend ran again\n",
              std::chrono::duration<double>(Clock::now() - resumed).count());
  fs::remove(fixture);
  station.signal(SIGTERM);
  EXPECT_EQ(station.wait(20s), 0) << station.out() << station.err();
  EXPECT_EQ(rows_on_server(), 2);
  EXPECT_EQ(rows_on_server("outcome = 'ok'"), 2);
  EXPECT_EQ(record::SqliteRecord(spool).count(), 0u);
}

}  // namespace
