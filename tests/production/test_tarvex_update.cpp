// tarvex-update as a station runs it: the program itself against simulated
// devices on real pseudo-terminals, its output, exit status and record.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "production/update_record.h"
#include "program.h"
#include "sim/sim_device.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A program for the chip: its vector table points into RAM and flash.
Bytes test_image(std::size_t size = 8 * 1024) {
  Bytes image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const Bytes table{0x00, 0x10, 0x00, 0x20, 0x01, 0x01, 0x00, 0x08};
  std::copy(table.begin(), table.end(), image.begin());
  return image;
}

// The firmware the units run before the update.
Bytes old_firmware() {
  Bytes image = test_image(4 * 1024);
  image[100] ^= 0xFF;
  return image;
}

sim::SimConfig unit_config() {
  sim::SimConfig config;
  config.bootloader.flashSize = 32 * 1024;
  config.image = old_firmware();
  return config;
}

class TarvexUpdate : public testing::Test {
 protected:
  void SetUp() override {
    _dir =
        fs::temp_directory_path() / ("tarvex-update-test-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(_dir);
    fs::create_directories(_dir);
    imagePath = write_file("firmware.bin", test_image());
    dbPath = (_dir / "updates.sqlite").string();
  }
  void TearDown() override { fs::remove_all(_dir); }

  std::string write_file(const std::string& name, const Bytes& bytes) {
    const auto path = _dir / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }
  std::string path(const std::string& name) const { return (_dir / name).string(); }

  std::map<std::string, production::UpdateRecord> rows_by_port() {
    std::map<std::string, production::UpdateRecord> rows;
    production::SqliteRecord store(dbPath);
    for (auto& row : store.history()) rows[row.port] = row;
    return rows;
  }

  std::string imagePath;
  std::string dbPath;

 private:
  fs::path _dir;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// The last line that starts with prefix: a unit's summary follows its steps.
std::string line_starting(const std::string& text, const std::string& prefix) {
  std::string found;
  for (const auto& line : lines_of(text))
    if (line.rfind(prefix, 0) == 0) found = line;
  return found;
}

// Three units at once: one good, one whose write lands corrupted once and is
// repaired, one that goes silent while it is written. Once with the summary
// and once with JSON lines; the record is the same either way.
TEST_F(TarvexUpdate, ThreeUnitsAtOnceEachGetsItsOutcomeAndItsRow) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "summary");
    fs::remove(dbPath);
    sim::SimDevice good(unit_config());
    auto repairedConfig = unit_config();
    repairedConfig.faults.corruptBlocks = {3};
    sim::SimDevice repaired(repairedConfig);
    auto silentConfig = unit_config();
    // Past the identification, the boot loader's opening and the erase, well
    // inside the 8 KiB of writing.
    silentConfig.faults.silenceAfter = 5000;
    sim::SimDevice silent(silentConfig);
    const std::string goodPort = good.start(), repairedPort = repaired.start(),
                      silentPort = silent.start();

    std::vector<std::string> args{"--record", dbPath};
    if (json) args.push_back("--json");
    for (const auto& arg : {imagePath, goodPort, repairedPort, silentPort}) args.push_back(arg);
    Program program(args);
    ASSERT_EQ(program.wait(), 1) << program.out() << program.err();

    const Bytes image = test_image();
    const Bytes goodFlash = good.flash_contents();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), goodFlash.begin()));
    const Bytes silentFlash = silent.flash_contents();
    // Written in part: its first blocks hold the image, its last does not.
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 256, silentFlash.begin()));
    EXPECT_FALSE(
        std::equal(image.end() - 256, image.end(), silentFlash.begin() + image.size() - 256));

    auto rows = rows_by_port();
    ASSERT_EQ(rows.size(), 3u);
    const auto& g = rows[goodPort];
    const auto& r = rows[repairedPort];
    const auto& s = rows[silentPort];
    EXPECT_EQ(g.outcome, "ok");
    EXPECT_EQ(g.verifications, 1);
    EXPECT_EQ(g.repairs, 0);
    EXPECT_EQ(r.outcome, "ok");
    EXPECT_EQ(r.verifications, 2);
    EXPECT_EQ(r.repairs, 1);
    EXPECT_EQ(s.outcome, "failed");
    EXPECT_EQ(s.message.rfind("Error: ", 0), 0u) << s.message;
    EXPECT_FALSE(s.firmware_id_after.has_value());
    for (const auto* row : {&g, &r, &s}) {
      SCOPED_TRACE(row->port);
      ASSERT_TRUE(row->firmware_id_before.has_value());
      EXPECT_FALSE(row->firmware_id_before->empty());
      EXPECT_EQ(row->serial_number, 4711);
      EXPECT_EQ(row->image_name, "firmware.bin");
      EXPECT_EQ(row->image_size, 8 * 1024);
      EXPECT_EQ(row->image_sha256.size(), 64u);
      EXPECT_FALSE(row->keep_settings);
      EXPECT_LE(row->started_at, row->finished_at);
    }
    // The new firmware answers with an identity of its own, the same on both
    // units that took the same image.
    ASSERT_TRUE(g.firmware_id_after.has_value());
    EXPECT_NE(*g.firmware_id_after, *g.firmware_id_before);
    EXPECT_EQ(r.firmware_id_after, g.firmware_id_after);
    EXPECT_EQ(g.image_sha256, r.image_sha256);

    const std::string out = program.out();
    if (json) {
      std::map<std::string, std::string> byPort;
      for (const auto& line : lines_of(out)) {
        ASSERT_EQ(line.front(), '{') << line;
        ASSERT_EQ(line.back(), '}') << line;
        for (const auto& port : {goodPort, repairedPort, silentPort})
          if (line.find("\"port\":\"" + port + "\"") != std::string::npos) byPort[port] = line;
      }
      ASSERT_EQ(byPort.size(), 3u) << out;
      EXPECT_NE(byPort[goodPort].find("\"outcome\":\"ok\""), std::string::npos);
      EXPECT_NE(byPort[repairedPort].find("\"repairs\":1"), std::string::npos);
      EXPECT_NE(byPort[silentPort].find("\"outcome\":\"failed\""), std::string::npos);
      EXPECT_NE(byPort[goodPort].find("\"image_sha256\":\"" + g.image_sha256 + "\""),
                std::string::npos);
      EXPECT_NE(program.err().find("Total: 3 units, 2 ok, 1 failed"), std::string::npos);
    } else {
      const std::regex okLine("^" + goodPort + " +OK {6}SN 4711  type 12  " +
                              *g.firmware_id_before + " -> " + *g.firmware_id_after +
                              "  [0-9]+\\.[0-9] s  1 verification$");
      EXPECT_TRUE(std::regex_match(line_starting(out, goodPort + " "), okLine))
          << line_starting(out, goodPort + " ");
      EXPECT_NE(line_starting(out, repairedPort + " ").find("  2 verifications"),
                std::string::npos);
      EXPECT_NE(line_starting(out, silentPort + " ").find("  FAILED  " + s.message),
                std::string::npos);
      EXPECT_NE(out.find("Total: 3 units, 2 ok, 1 failed, 0 interrupted"), std::string::npos);
      // Not a terminal: plain step lines, one per step change.
      EXPECT_NE(out.find(goodPort + "  writing\n"), std::string::npos);
    }
  }
}

// Keep Settings: the pages are read before the erase and after the good
// verification; a device that writes into them during the update fails.
TEST_F(TarvexUpdate, KeepSettingsComparesTheSettingsPages) {
  struct Case {
    const char* name;
    std::optional<std::size_t> changeBlock;
    int status;
    const char* outcome;
    bool equal;
  };
  for (const Case& c : {Case{"untouched", std::nullopt, 0, "ok", true},
                        Case{"changed", std::size_t{2}, 1, "failed", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(dbPath);
    auto config = unit_config();
    config.bootloader.settingsChangeBlock = c.changeBlock;
    sim::SimDevice device(config);
    const std::string port = device.start();
    Program program({"-k", "--record", dbPath, imagePath, port});
    ASSERT_EQ(program.wait(), c.status) << program.out() << program.err();
    auto rows = rows_by_port();
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[port];
    EXPECT_TRUE(row.keep_settings);
    EXPECT_EQ(row.outcome, c.outcome);
    ASSERT_TRUE(row.settings_sha256_before.has_value());
    ASSERT_TRUE(row.settings_sha256_after.has_value());
    EXPECT_EQ(row.settings_sha256_before->size(), 64u);
    EXPECT_EQ(*row.settings_sha256_before == *row.settings_sha256_after, c.equal);
    if (!c.equal) {
      EXPECT_EQ(row.message, "The device's settings changed during the update.");
      EXPECT_NE(program.out().find("FAILED  The device's settings changed during the update."),
                std::string::npos);
      // The firmware itself verified and runs.
      EXPECT_TRUE(row.firmware_id_after.has_value());
    } else {
      EXPECT_TRUE(device.settings_intact());
    }
  }
}

// Input that is refused before any port is opened (status 2), and a port that
// does not exist (that unit fails).
TEST_F(TarvexUpdate, BadInputIsRefusedBeforeAnyPortIsOpened) {
  sim::SimDevice device(unit_config());
  const std::string port = device.start();
  write_file("short.bin", Bytes{0x00, 0x10, 0x00, 0x20, 0x01, 0x01, 0x00});
  std::ofstream(path("text.sqlite")) << "these are not the rows you are looking for\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // part of standard error
  };
  const std::vector<Case> cases{
      {"unreadable image",
       {"--no-record", path("missing.bin"), port},
       2,
       "Error while reading file '" + path("missing.bin") + "'."},
      {"image failing the check",
       {"--no-record", path("short.bin"), port},
       2,
       "The firmware image does not look like a program for this device: "},
      {"no port", {"--no-record", imagePath}, 2, "An image and at least one port are needed."},
      {"database folder missing",
       {"--record", path("no/such/folder/u.sqlite"), imagePath, port},
       2,
       "Cannot use the record file '" + path("no/such/folder/u.sqlite") + "'"},
      {"database not SQLite",
       {"--record", path("text.sqlite"), imagePath, port},
       2,
       "Cannot use the record file '" + path("text.sqlite") + "': file is not a database."},
      {"record and no record", {"--record", dbPath, "--no-record", imagePath, port}, 2, "excludes"},
      {"history without a record file",
       {"--history", "--record", path("none.sqlite")},
       2,
       "There is no record file '" + path("none.sqlite") + "'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device.clear_record();
    Program program(c.args);
    EXPECT_EQ(program.wait(), c.status);
    EXPECT_NE(program.err().find(c.err), std::string::npos) << program.err();
    EXPECT_TRUE(device.received().empty());
  }

  // A port that does not exist fails its unit only, with the window's two
  // lines in one: the failure and why the port did not open.
  Program program({"--record", dbPath, imagePath, "/dev/tarvex-no-such-port"});
  EXPECT_EQ(program.wait(), 1);
  const auto row = rows_by_port()["/dev/tarvex-no-such-port"];
  EXPECT_EQ(row.outcome, "failed");
  EXPECT_EQ(row.message.rfind("Could not connect to device on port /dev/tarvex-no-such-port. "
                              "The port could not be opened: ",
                              0),
            0u)
      << row.message;
  EXPECT_NE(program.out().find("FAILED  " + row.message + "\n"), std::string::npos)
      << program.out();
}

// A unit that answers only in its boot loader is updated from there, as the
// window does it; a port with neither its firmware nor a boot loader
// answering fails with the window's line.
TEST_F(TarvexUpdate, UnitInItsBootLoaderIsRecovered) {
  struct Case {
    const char* name;
    void (*configure)(sim::SimConfig&);
    bool silent;  // the line answers nothing at all
    int status;
  };
  const Case cases[] = {
      {"erased flash", [](sim::SimConfig& c) { c.image.clear(); }, false, 0},
      {"half-written program", [](sim::SimConfig& c) { c.brokenApplication = true; }, false, 0},
      {"silent port", [](sim::SimConfig&) {}, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dbPath);
    auto config = unit_config();
    config.bootFromFlash = true;
    c.configure(config);
    sim::SimDevice device(config);
    const std::string port = device.start();
    if (c.silent) device.set_silent(true);
    const Bytes before = device.flash_contents();

    Program program({"--record", dbPath, imagePath, port});
    ASSERT_EQ(program.wait(), c.status) << program.out() << program.err();
    auto rows = rows_by_port();
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[port];
    // Nothing answered in normal mode before the update.
    EXPECT_FALSE(row.firmware_id_before.has_value());
    EXPECT_FALSE(row.build_time_before.has_value());
    if (c.silent) {
      EXPECT_EQ(row.outcome, "failed");
      EXPECT_EQ(row.message, "Could not connect to device on port " + port + ".");
      EXPECT_NE(
          program.out().find(port + "  FAILED  Could not connect to device on port " + port + "."),
          std::string::npos)
          << program.out();
      EXPECT_EQ(device.flash_contents(), before);
      continue;
    }
    EXPECT_EQ(row.outcome, "ok") << row.message;
    EXPECT_EQ(row.verifications, 1);
    const Bytes image = test_image();
    const Bytes flash = device.flash_contents();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    // The new firmware answers with its identity, which the record keeps.
    ASSERT_TRUE(row.firmware_id_after.has_value());
    EXPECT_FALSE(row.firmware_id_after->empty());
    EXPECT_EQ(row.serial_number, 4711);
    EXPECT_EQ(row.device_type, 12);
    EXPECT_TRUE(row.software_version.has_value());
    const std::regex okLine("^" + port + " +OK {6}SN 4711  type 12  \\(none\\) -> " +
                            *row.firmware_id_after + "  [0-9]+\\.[0-9] s  1 verification$");
    EXPECT_TRUE(std::regex_match(line_starting(program.out(), port + " "), okLine))
        << program.out();
    // Straight from the boot loader: no switch was asked of the device.
    EXPECT_EQ(program.out().find(port + "  switching\n"), std::string::npos) << program.out();
    EXPECT_NE(program.out().find(port + "  boot loader\n"), std::string::npos) << program.out();
  }
}

// Ctrl+C before the erase stops the unit with its flash untouched; during
// the writing the update runs to its end; a second one within 2 s ends the
// program at once, with the unit recorded as interrupted.
TEST_F(TarvexUpdate, CtrlCStopsBeforeErasingAndFinishesAfter) {
  struct Case {
    const char* name;
    const char* waitFor;  // the step line after which Ctrl+C is pressed
    int presses;
    int status;
    const char* outcome;
    bool flashUnchanged;
  };
  for (const Case& c : {Case{"before erasing", "connecting", 1, 1, "interrupted", true},
                        Case{"during writing", "writing", 1, 0, "ok", false},
                        Case{"twice during writing", "writing", 2, 130, "interrupted", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(dbPath);
    auto config = unit_config();
    config.baud = 38400;  // paced, so the writing takes a while
    sim::SimDevice device(config);
    const std::string port = device.start();
    const Bytes before = device.flash_contents();
    Program program({"--record", dbPath, imagePath, port});
    ASSERT_TRUE(program.wait_for_out(port + "  " + c.waitFor + "\n")) << program.out();
    program.signal(SIGINT);
    if (c.presses == 2) {
      ASSERT_TRUE(program.wait_for_err("Press Ctrl+C again")) << program.err();
      program.signal(SIGINT);
    }
    EXPECT_EQ(program.wait(), c.status) << program.out() << program.err();
    auto rows = rows_by_port();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[port].outcome, c.outcome) << rows[port].message;
    EXPECT_EQ(device.flash_contents() == before, c.flashUnchanged);
    if (c.flashUnchanged) {
      EXPECT_EQ(rows[port].message,
                "Interrupted before erasing: the unit's flash was not changed.");
    }
  }
}

// Several programs on one PC write one file at once: no row is lost.
TEST_F(TarvexUpdate, TwoProcessesWritingOneRecordLoseNoRow) {
  constexpr int ROWS = 150;
  { production::SqliteRecord create(dbPath); }
  std::vector<pid_t> children;
  for (int process = 0; process < 2; ++process) {
    const pid_t child = fork();
    if (child == 0) {
      try {
        production::SqliteRecord store(dbPath);
        for (int i = 0; i < ROWS; ++i) {
          production::UpdateRecord row;
          row.started_at = row.finished_at = production::utc_now();
          row.port = "process" + std::to_string(process);
          row.serial_number = i;
          row.outcome = "ok";
          store.write(row);
        }
      } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        _exit(1);
      }
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  production::SqliteRecord store(dbPath);
  const auto rows = store.history();
  ASSERT_EQ(rows.size(), 2u * ROWS);
  EXPECT_EQ(store.history(ROWS - 1).size(), 2u);
}

// The history: newest first, all or one serial number's.
TEST_F(TarvexUpdate, HistoryPrintsNewestFirst) {
  {
    production::SqliteRecord store(dbPath);
    for (int serial : {11, 22, 11}) {
      production::UpdateRecord row;
      row.started_at = row.finished_at = production::utc_now();
      row.port = "P" + std::to_string(serial);
      row.serial_number = serial;
      row.outcome = "ok";
      row.message = "row " + std::to_string(store.history().size());
      store.write(row);
    }
  }
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> messages;  // in the order printed
  };
  for (const auto& c : {Case{{"--history"}, {"row 2", "row 1", "row 0"}},
                        Case{{"--history", "11"}, {"row 2", "row 0"}}}) {
    auto args = c.args;
    args.insert(args.end(), {"--record", dbPath});
    Program program(args);
    ASSERT_EQ(program.wait(), 0) << program.err();
    const auto lines = lines_of(program.out());
    ASSERT_EQ(lines.size(), c.messages.size() + 1) << program.out();
    EXPECT_EQ(lines[0].rfind("FINISHED (UTC)", 0), 0u);
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_NE(lines[i + 1].find(c.messages[i]), std::string::npos) << lines[i + 1];
    }
  }
}

}  // namespace
