// tarvex-update as a station runs it: the program itself against simulated
// devices on real pseudo-terminals, its output, exit status and record.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "flashing/mcuload.h"
#include "program.h"
#include "record/update_record.h"
#include "sim/firmware.h"
#include "sim/sim_device.h"
#include "support/hex_file.h"
#include "support/minisign_peer.h"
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

  std::map<std::string, record::UpdateRecord> rows_by_port() {
    std::map<std::string, record::UpdateRecord> rows;
    record::SqliteRecord store(dbPath);
    for (auto& row : store.history()) rows[row.port] = row;
    return rows;
  }

  std::string imagePath;
  std::string dbPath;

 private:
  fs::path _dir;
};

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
    // The step that left it without a whole program comes first.
    EXPECT_EQ(s.message.rfind("while writing: Error: ", 0), 0u) << s.message;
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
      // Said in plain words; the record keeps the worker's error, its kind in it.
      EXPECT_EQ(line_starting(out, silentPort + " ").substr(silentPort.size()),
                "  FAILED  the unit stopped answering while writing: it was unplugged or lost "
                "power, or its line is disturbed; it holds no complete firmware now, plug it in "
                "again")
          << out;
      EXPECT_EQ(s.message, "while writing: Error: NoAnswerException('No answer.',)");
      EXPECT_NE(out.find("Total: 3 units, 2 ok, 1 failed, 0 interrupted"), std::string::npos);
      // Not a terminal: plain step lines, one per step change.
      EXPECT_TRUE(has_port_line(out, goodPort, "writing")) << out;
    }
  }
}

// Keep Settings: the pages are read before the erase and after the good
// verification; a device that writes into them during the update fails.
TEST_F(TarvexUpdate, KeepSettingsComparesTheSettingsPages) {
  struct Case {
    const char* name;
    std::optional<std::size_t> changeBlock;
    std::set<std::size_t> corruptBlocks;  // three of six pages: the update is repeated
    int status;
    const char* outcome;
    bool equal;
  };
  for (const Case& c :
       {Case{"untouched", std::nullopt, {}, 0, "ok", true},
        Case{"changed", std::size_t{2}, {}, 1, "failed", false},
        // Changed in the first pass, then erased and written again: the
        // baseline is still the unit's settings as they came.
        Case{"changed, then repeated", std::size_t{2}, {0, 4, 8}, 1, "failed", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove(dbPath);
    auto config = unit_config();
    config.bootloader.settingsChangeBlock = c.changeBlock;
    config.faults.corruptBlocks = c.corruptBlocks;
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
    if (!c.corruptBlocks.empty()) {
      EXPECT_EQ(row.verifications, 2);
    }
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
  std::ofstream(path("broken.hex")) << ":020000040800F2\n:0400000000100020BC\n:00000001FF\n";
  std::ofstream(path("manual.bin")) << "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n";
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
      {"missing image, with the reason",
       {"--no-record", path("missing.bin"), port},
       2,
       "Error while reading file '" + path("missing.bin") + "'.\nNo such file.\n"},
      {"broken HEX file, with the line at fault",
       {"--no-record", path("broken.hex"), port},
       2,
       "Error while reading file '" + path("broken.hex") +
           "'.\nLine 2: wrong checksum 0xBC, expected 0xCC.\n"},
      {"PDF renamed .bin",
       {"--no-record", path("manual.bin"), port},
       2,
       "The firmware image does not look like a program for this device: it is text "
       "(\"%PDF-1.4\"), not a program.\n"},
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
    // software_version is the value before the update, which a unit in its
    // boot loader cannot tell; the version it runs now is the one after.
    EXPECT_FALSE(row.software_version.has_value());
    EXPECT_FALSE(row.software_version_before.has_value());
    EXPECT_EQ(row.software_version_after, 103);
    // Blank units are told apart by their chip.
    ASSERT_TRUE(row.chip_uid.has_value());
    EXPECT_EQ(row.chip_uid->size(), 24u);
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
                        Case{"switched, not yet erasing", "switching", 1, 1, "interrupted", true},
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
      // Never left in its boot loader: it runs its old firmware.
      EXPECT_TRUE(testsupport::wait_until([&] { return device.mode() == sim::Mode::Normal; }, 5s));
    }
  }
}

// The row keeps exactly the message that the summary line printed, except
// for an error in the boot loader: the summary says that in plain words, and
// the row keeps the worker's error, its kind and text.
TEST_F(TarvexUpdate, RowMessageIsTheSummarysMessage) {
  struct Case {
    const char* name;
    bool missingPort;
    bool silent;
    std::optional<std::size_t> silenceAfter;
    const char* interruptAt;  // a step line; null: no Ctrl+C
    const char* outcome;
    const char* messageStart;
    const char* plain = nullptr;  // what the summary says instead of the message
  };
  const Case cases[] = {
      {"missing port", true, false, std::nullopt, nullptr, "failed",
       "Could not connect to device on port /dev/tarvex-no-such-port. The port could not be "
       "opened: No such file or directory."},
      {"silent port", false, true, std::nullopt, nullptr, "failed", "Could not connect"},
      {"fails in the write", false, false, std::size_t{5000}, nullptr, "failed",
       "while writing: Error: NoAnswerException(",
       "the unit stopped answering while writing: it was unplugged or lost power, or its line "
       "is disturbed; it holds no complete firmware now, plug it in again"},
      {"interrupted", false, false, std::nullopt, "connecting", "interrupted",
       "Interrupted before erasing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dbPath);
    auto config = unit_config();
    config.faults.silenceAfter = c.silenceAfter;
    if (c.interruptAt) config.baud = 38400;
    sim::SimDevice device(config);
    const std::string port = c.missingPort ? "/dev/tarvex-no-such-port" : device.start();
    if (c.silent) device.set_silent(true);
    Program program({"--record", dbPath, imagePath, port});
    if (c.interruptAt) {
      ASSERT_TRUE(program.wait_for_out(port + "  " + c.interruptAt + "\n")) << program.out();
      program.signal(SIGINT);
    }
    ASSERT_EQ(program.wait(), 1) << program.out() << program.err();
    auto rows = rows_by_port();
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[port];
    EXPECT_EQ(row.outcome, c.outcome);
    EXPECT_EQ(row.message.rfind(c.messageStart, 0), 0u) << row.message;
    const std::string verdict = row.outcome == "failed" ? "FAILED" : "INTERRUPTED";
    EXPECT_EQ(line_starting(program.out(), port + "  "),
              port + "  " + verdict + "  " + (c.plain ? c.plain : row.message));
  }
}

// An image that runs into the kept settings pages is refused once the boot
// loader has told the flash size, before anything is erased: the unit runs
// its old firmware again. The same image padded with 0xFF goes on.
TEST_F(TarvexUpdate, CutImageIsRefusedBeforeAnyErase) {
  constexpr std::size_t FLASH = 32 * 1024, SETTINGS = 8 * 1024;  // 8 pages of 1 KiB
  Bytes padded = test_image(FLASH - SETTINGS);
  padded.resize(FLASH, 0xFF);
  const std::string longPath = write_file("long.bin", test_image(FLASH));
  const std::string paddedPath = write_file("padded.bin", padded);
  struct Case {
    const char* name;
    std::string image;
    int status;
  };
  for (const auto& c : {Case{"program in the settings", longPath, 1},
                        Case{"0xFF in the settings", paddedPath, 0}}) {
    SCOPED_TRACE(c.name);
    fs::remove(dbPath);
    sim::SimDevice device(unit_config());
    const std::string port = device.start();
    const Bytes before = device.flash_contents();
    Program program({"-k", "--record", dbPath, c.image, port});
    ASSERT_EQ(program.wait(), c.status) << program.out() << program.err();
    const auto row = rows_by_port()[port];
    if (c.status == 0) {
      EXPECT_EQ(row.outcome, "ok") << row.message;
      EXPECT_TRUE(device.settings_intact());
      continue;
    }
    EXPECT_EQ(row.outcome, "failed");
    EXPECT_EQ(row.message,
              "The firmware image is longer than the space for it on this device: the last 8192 "
              "bytes would not be written. Nothing was erased; the device keeps its firmware.");
    EXPECT_NE(program.out().find(port + "  FAILED  " + row.message + "\n"), std::string::npos)
        << program.out();
    EXPECT_EQ(program.out().find(port + "  erasing\n"), std::string::npos) << program.out();
    EXPECT_EQ(device.flash_contents(), before);
    // Started again with Go: its old firmware answers in normal mode.
    EXPECT_TRUE(testsupport::wait_until([&] { return device.mode() == sim::Mode::Normal; }, 5s));
  }
}

// Quiet by default: the diagnostic lines (":ERASE_BLOCKS: 17" and the like)
// only with -v, on standard error, each after its port.
TEST_F(TarvexUpdate, DiagnosticsOnlyWithVerboseAndPrefixedWithThePort) {
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-v" : "quiet");
    sim::SimDevice first(unit_config()), second(unit_config());
    const std::string a = first.start(), b = second.start();
    std::vector<std::string> args{"--no-record", imagePath, a, b};
    if (verbose) args.insert(args.begin(), "-v");
    Program program(args);
    ASSERT_EQ(program.wait(), 0) << program.out() << program.err();
    std::map<std::string, int> diagnostics;  // by port
    const std::string out = program.out(), err = program.err();
    for (const auto& line : lines_of(out)) EXPECT_NE(line.rfind(":", 0), 0u) << line;
    for (const auto& line : lines_of(out)) {
      EXPECT_EQ(line.find(": :"), std::string::npos) << line;
    }
    for (const auto& line : lines_of(err)) {
      EXPECT_NE(line.rfind(":", 0), 0u) << line;
      for (const auto& port : {a, b})
        if (line.rfind(port + ": :", 0) == 0) ++diagnostics[port];
    }
    if (verbose) {
      EXPECT_GT(diagnostics[a], 0) << err;
      EXPECT_GT(diagnostics[b], 0) << err;
    } else {
      EXPECT_TRUE(diagnostics.empty()) << err;
      EXPECT_EQ(err.find(":ERASE"), std::string::npos) << err;
    }
  }
}

// A unit left in its boot loader on a read-protected chip: the chip NACKs
// the read of its flash size, and only then does the line say it may be
// read-protected; nothing is erased.
TEST_F(TarvexUpdate, ReadProtectedChipIsSaidSoAndKeepsItsFlash) {
  auto config = unit_config();
  config.startMode = sim::Mode::Bootloader;
  sim::SimDevice device(config);
  const std::string port = device.start();
  flashing::Mcuload(port, 38400, 0).cmd_readout_protect();
  const Bytes before = device.flash_contents();
  Program program({"--record", dbPath, imagePath, port});
  ASSERT_EQ(program.wait(), 1) << program.out() << program.err();
  EXPECT_EQ(line_starting(program.out(), port + " ").substr(port.size()),
            "  FAILED  the boot loader refused to read the flash size: the chip may be "
            "read-protected; its firmware was not changed, remove the protection (mcuload -T, "
            "which erases the chip), then update it again")
      << program.out();
  const auto row = rows_by_port().at(port);
  EXPECT_EQ(row.message,
            "Could not connect to the bootloader: FlashSizeUnknownException('The flash size is "
            "unknown: the chip refused to read it (it may be read-protected).',)");
  EXPECT_EQ(device.flash_contents(), before);
}

// A unit that falls silent in its write: the summary says what happened in
// plain words either way; -v adds the worker's error, kind and text, after
// the port, as the record keeps it.
TEST_F(TarvexUpdate, VerboseAddsTheErrorBehindThePlainLine) {
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-v" : "quiet");
    fs::remove(dbPath);
    auto config = unit_config();
    config.faults.silenceAfter = 5000;
    sim::SimDevice silent(config);
    const std::string port = silent.start();
    std::vector<std::string> args{"--record", dbPath, imagePath, port};
    if (verbose) args.insert(args.begin(), "-v");
    Program program(args);
    ASSERT_EQ(program.wait(), 1) << program.out() << program.err();
    const std::string error = "Error: NoAnswerException('No answer.',)";
    EXPECT_NE(line_starting(program.out(), port + " ").find("  FAILED  the unit stopped answering"),
              std::string::npos)
        << program.out();
    EXPECT_EQ(program.out().find("Exception"), std::string::npos) << program.out();
    EXPECT_EQ(program.err().find(port + ": " + error + "\n") != std::string::npos, verbose)
        << program.err();
    EXPECT_EQ(rows_by_port().at(port).message, "while writing: " + error);
  }
}

// What sha256sum prints for the file: the hash a maker publishes.
std::string sha256sum_of(const std::string& file) {
  const std::string command = "sha256sum '" + file + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  const std::string text = read ? line : "";
  return text.substr(0, text.find(' '));
}

// The row keeps the hash of the file as shipped beside that of the bytes
// written: for a HEX file the two differ, for a raw image they agree.
TEST_F(TarvexUpdate, RowKeepsTheHashOfTheFileAsShipped) {
  const Bytes image = test_image();
  const std::string hexText = testsupport::hex_file_text(0x08000000, image);
  const std::string hexPath = write_file("firmware.hex", Bytes(hexText.begin(), hexText.end()));
  sim::SimDevice device(unit_config());
  const std::string port = device.start();
  for (const std::string& file : {hexPath, imagePath}) {
    SCOPED_TRACE(file);
    fs::remove(dbPath);
    Program program({"--record", dbPath, file, port});
    ASSERT_EQ(program.wait(), 0) << program.out() << program.err();
    const auto row = rows_by_port().at(port);
    const std::string shipped = sha256sum_of(file);
    ASSERT_EQ(shipped.size(), 64u);
    EXPECT_EQ(row.image_file_sha256, shipped);
    EXPECT_EQ(row.image_sha256, sha256sum_of(imagePath));
    EXPECT_EQ(row.image_sha256 == row.image_file_sha256.value_or(""), file == imagePath);
  }
}

TEST_F(TarvexUpdate, VersionNamesTheProgram) {
  for (const char* option : {"--version", "-V"}) {
    SCOPED_TRACE(option);
    Program program({option});
    ASSERT_EQ(program.wait(), 0);
    EXPECT_EQ(program.out(), "tarvex-update 1.0.0\n");
  }
}

TEST_F(TarvexUpdate, HelpNamesWhatHistoryTakes) {
  Program program({"--help"});
  ASSERT_EQ(program.wait(), 0);
  EXPECT_NE(program.out().find("  --history [SERIAL]"), std::string::npos) << program.out();
  EXPECT_EQ(program.out().find("--history INT"), std::string::npos) << program.out();
}

// The program on a terminal: standard output and error both on one
// pseudo-terminal, as an operator runs it.
// The screen that text leaves on a terminal which takes carriage return,
// line feed, cursor up (ESC [ n A) and line erase (ESC [ 2 K).
std::vector<std::string> screen_of(const std::string& text) {
  std::vector<std::string> rows(1);
  std::size_t row = 0, column = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      ++row;
    } else if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
      if (end >= text.size()) break;
      const int n = end > i + 2 ? std::stoi(text.substr(i + 2, end - i - 2)) : 1;
      if (text[end] == 'A') row = row >= static_cast<std::size_t>(n) ? row - n : 0;
      if (text[end] == 'K' && row < rows.size()) rows[row].clear();
      i = end;
      continue;
    } else {
      if (rows.size() <= row) rows.resize(row + 1);
      if (rows[row].size() <= column) rows[row].resize(column + 1, ' ');
      rows[row][column++] = c;
    }
    if (rows.size() <= row) rows.resize(row + 1);
  }
  return rows;
}

// On a terminal the Ctrl+C notice stands above the redrawn progress lines
// and stays on the screen.
TEST_F(TarvexUpdate, CtrlCNoticeStaysAboveTheProgressLines) {
  auto config = unit_config();
  config.baud = 38400;  // paced, so the writing takes a while
  sim::SimDevice device(config);
  const std::string port = device.start();
  TerminalProgram program({"--no-record", imagePath, port});
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return program.out().find(port + "  writing") != std::string::npos; }, 20s))
      << program.out();
  program.signal(SIGINT);
  ASSERT_EQ(program.wait(), 0) << program.out();
  const auto screen = screen_of(program.out());
  const std::string notice =
      "Interrupted: units not yet erasing stop, the others finish their update. Press Ctrl+C "
      "again within 2 s to end at once.";
  const auto at = std::find(screen.begin(), screen.end(), notice);
  ASSERT_NE(at, screen.end()) << program.out();
  // One progress line, below the notice: nothing was drawn twice.
  EXPECT_EQ(std::count_if(screen.begin(), screen.end(),
                          [&](const std::string& row) { return row.rfind(port + "  ", 0) == 0; }),
            2)  // the progress line and the summary
      << program.out();
  EXPECT_EQ(at, screen.begin());
}

// Several programs on one PC write one file at once: no row is lost.
TEST_F(TarvexUpdate, TwoProcessesWritingOneRecordLoseNoRow) {
  constexpr int ROWS = 150;
  { record::SqliteRecord create(dbPath); }
  std::vector<pid_t> children;
  for (int process = 0; process < 2; ++process) {
    const pid_t child = fork();
    if (child == 0) {
      try {
        record::SqliteRecord store(dbPath);
        for (int i = 0; i < ROWS; ++i) {
          record::UpdateRecord row;
          row.started_at = row.finished_at = record::utc_now();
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
  record::SqliteRecord store(dbPath);
  const auto rows = store.history();
  ASSERT_EQ(rows.size(), 2u * ROWS);
  EXPECT_EQ(store.history(ROWS - 1).size(), 2u);
}

// The history: newest first, all or one serial number's.
TEST_F(TarvexUpdate, HistoryPrintsNewestFirst) {
  {
    record::SqliteRecord store(dbPath);
    for (int serial : {11, 22, 11}) {
      record::UpdateRecord row;
      row.started_at = row.finished_at = record::utc_now();
      row.port = "P" + std::to_string(serial);
      row.serial_number = serial;
      row.outcome = "ok";
      row.message = "row " + std::to_string(store.history().size());
      row.image_name = "image" + std::to_string(serial) + ".hex";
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
    EXPECT_NE(lines[0].find("  IMAGE  "), std::string::npos) << lines[0];
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      EXPECT_NE(lines[i + 1].find(c.messages[i]), std::string::npos) << lines[i + 1];
      EXPECT_NE(lines[i + 1].find(" image"), std::string::npos) << lines[i + 1];
    }
  }
}

// --baud: each rate the boot loader detects, against a unit paced at that
// rate; the boot loader sees the host at that rate and the row keeps it. The
// default is the window's 38400.
TEST_F(TarvexUpdate, BootLoaderPhaseRunsAtTheRateAsked) {
  const std::string image = write_file("small.bin", test_image(2 * 1024));
  const struct {
    const char* arg;  // nothing: the default
    unsigned rate;
  } cases[] = {{"9600", 9600},   {"19200", 19200},   {"38400", 38400},
               {"57600", 57600}, {"115200", 115200}, {nullptr, 38400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    fs::remove(dbPath);
    auto config = unit_config();
    config.baud = c.rate;
    sim::SimDevice device(config);
    const std::string port = device.start();
    std::vector<std::string> args{"--record", dbPath};
    if (c.arg) args.insert(args.end(), {"--baud", c.arg});
    args.insert(args.end(), {image, port});
    Program program(args);
    ASSERT_EQ(program.wait(), 0) << program.out() << program.err();
    EXPECT_EQ(device.bootloader().sync_baud(), c.rate);
    const auto row = rows_by_port()[port];
    EXPECT_EQ(row.outcome, "ok");
    EXPECT_EQ(row.baud, static_cast<int>(c.rate));
    const Bytes written = test_image(2 * 1024);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), device.flash_contents().begin()));
  }
}

TEST_F(TarvexUpdate, RatesTheBootLoaderCannotDetectAreUsageErrors) {
  sim::SimDevice device(unit_config());
  const std::string port = device.start();
  for (const char* rate : {"0", "1200", "12345", "230400", "38400.0", "fast", "-9600", ""}) {
    SCOPED_TRACE(rate);
    device.clear_record();
    Program program({"--no-record", "--baud", rate, imagePath, port});
    EXPECT_EQ(program.wait(), 2);
    EXPECT_NE(program.err().find("is not a rate the boot loader detects: 9600, 19200, 38400, "
                                 "57600 or 115200"),
              std::string::npos)
        << program.err();
    EXPECT_TRUE(device.received().empty());
  }
}

// The station's line: every page in one erase command, and the image's
// second half, all 0xFF, never sent; its settings kept; the unit verified.
TEST_F(TarvexUpdate, ErasesInOneCommandAndSendsNoBlockOfFF) {
  Bytes halfEmpty = test_image(8 * 1024);
  std::fill(halfEmpty.begin() + 4 * 1024, halfEmpty.end(), 0xFF);
  const std::string image = write_file("half.bin", halfEmpty);
  sim::SimDevice device(unit_config());
  const std::string port = device.start();
  Program program({"--record", dbPath, "-k", image, port});
  ASSERT_EQ(program.wait(), 0) << program.out() << program.err();
  EXPECT_EQ(device.bootloader().erase_commands(), 1u);
  EXPECT_EQ(device.bootloader().erased_pages(), 32u - 8);
  EXPECT_EQ(device.bootloader().write_commands(), 16u);
  EXPECT_TRUE(device.settings_intact());
  EXPECT_TRUE(std::equal(halfEmpty.begin(), halfEmpty.end(), device.flash_contents().begin()));
  EXPECT_EQ(rows_by_port()[port].outcome, "ok");
}

// A boot loader that refuses erase lists: the unit goes on with one page a
// command, and the program says so once. Refused page by page as well, the
// unit fails as any refused erase does.
TEST_F(TarvexUpdate, RefusedEraseListFallsBackToSinglePages) {
  const struct {
    const char* name;
    std::size_t listLimit;
    std::set<unsigned> refusedPages;
    int status;
    std::string outcome;
  } cases[] = {{"lists refused", 1, {}, 0, "ok"}, {"page 3 refused", 0, {3}, 1, "failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dbPath);
    auto config = unit_config();
    config.bootloader.eraseListLimit = c.listLimit;
    config.bootloader.refusedErasePages = c.refusedPages;
    sim::SimDevice device(config);
    const std::string port = device.start();
    Program program({"-v", "--record", dbPath, imagePath, port});
    ASSERT_EQ(program.wait(), c.status) << program.out() << program.err();
    const std::string err = program.err();
    const std::string said =
        port +
        ": The boot loader refused to erase 32 pages in one command "
        "(NoAckDataException('NoACK for data.',)): erasing one page per command.";
    const auto at = err.find(said);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find("refused to erase", at + said.size()), std::string::npos) << err;
    const auto row = rows_by_port()[port];
    EXPECT_EQ(row.outcome, c.outcome);
    if (c.status == 0) {
      EXPECT_EQ(device.bootloader().erased_pages(), 32u);
      EXPECT_TRUE(row.firmware_id_after.has_value());
    } else {
      EXPECT_EQ(row.message, "while erasing: Error: NoAckDataException('NoACK for data.',)");
      EXPECT_EQ(device.bootloader().erased_pages(), 3u);
      EXPECT_NE(line_starting(program.out(), port + " ").find("FAILED"), std::string::npos);
    }
  }
}

// Signed images: keys and signatures made by minisign, checked before any
// port is opened; the record keeps the signed version and the key.
class SignedUpdate : public TarvexUpdate {
 protected:
  void SetUp() override {
    TarvexUpdate::SetUp();
    maker = test_support::make_minisign_key(keys, "maker");
    other = test_support::make_minisign_key(keys, "other");
  }

 public:
  // The cases' steps change the image and its signature.
  using TarvexUpdate::write_file;
  void sign(const std::string& comment, bool legacy = false, bool byOther = false) {
    test_support::minisign_sign(byOther ? other : maker, imagePath, comment, legacy);
  }
  std::string signature() const { return imagePath + ".minisig"; }

  test_support::ScratchDir keys;
  test_support::MinisignKey maker, other;
};

bool saw_gprog(const Bytes& received) {
  const std::string text(received.begin(), received.end());
  return text.find("GPROG") != std::string::npos;
}

TEST_F(SignedUpdate, SignatureCases) {
  const std::string notValid = "The firmware image's signature is not valid: ";
  struct Case {
    const char* name;
    std::function<void(SignedUpdate&)> make;
    std::vector<std::string> options;  // before the image; "{key}" is the maker's .pub
    int status;
    std::string line;  // on standard output when accepted, standard error when refused
    std::optional<std::string> version;
    bool keyRecorded;
  };
  const auto edit = [](const char* from, const char* to) {
    return [from = std::string(from), to = std::string(to)](SignedUpdate& t) {
      t.sign("device-types=12,13 version=2.4.0");
      std::string text = test_support::read_text(t.signature());
      text.replace(text.find(from), from.size(), to);
      test_support::write_text(t.signature(), text);
    };
  };
  const std::vector<Case> cases = {
      {"hashed signature",
       [](SignedUpdate& t) { t.sign("device-types=12,13 version=2.4.0"); },
       {"--trust-key", "{key}"},
       0,
       "The firmware image is signed: version 2.4.0 for device types 12, 13 (key {id}).",
       "2.4.0",
       true},
      {"legacy signature, required",
       [](SignedUpdate& t) { t.sign("device-types=12 version=2.4.1", true); },
       {"--trust-key", "{key}", "--require-signed"},
       0,
       "The firmware image is signed: version 2.4.1 for device type 12 (key {id}).",
       "2.4.1",
       true},
      {"no device-types",
       [](SignedUpdate& t) { t.sign("version=3"); },
       {"--trust-key", "{key}"},
       0,
       "The firmware image is signed: version 3 for any device type (key {id}).",
       "3",
       true},
      {"not signed",
       [](SignedUpdate&) {},
       {"--trust-key", "{key}"},
       0,
       "The firmware image is not signed.",
       std::nullopt,
       false},
      {"no trusted key: nothing checked",
       [](SignedUpdate& t) { test_support::write_text(t.signature(), "garbage"); },
       {},
       0,
       "",
       std::nullopt,
       false},
      {"not signed, required",
       [](SignedUpdate&) {},
       {"--trust-key", "{key}", "--require-signed"},
       2,
       "Only signed firmware images are accepted.",
       std::nullopt,
       false},
      {"required without any key",
       [](SignedUpdate&) {},
       {"--require-signed"},
       2,
       "Only signed firmware images are accepted.",
       std::nullopt,
       false},
      {"one byte of the image changed",
       [](SignedUpdate& t) {
         t.sign("device-types=12");
         Bytes image = test_image();
         image[4000] ^= 0x01;
         t.write_file("firmware.bin", image);
       },
       {"--trust-key", "{key}"},
       2,
       notValid + "it does not match the file.",
       std::nullopt,
       false},
      {"trusted comment changed",
       edit("version=2.4.0", "version=2.5.0"),
       {"--trust-key", "{key}"},
       2,
       notValid + "its trusted comment does not match its global signature.",
       std::nullopt,
       false},
      {"signature file cut short",
       [](SignedUpdate& t) {
         t.sign("version=1");
         const std::string text = test_support::read_text(t.signature());
         test_support::write_text(t.signature(),
                                  text.substr(0, text.find("\ntrusted comment") + 1));
       },
       {"--trust-key", "{key}"},
       2,
       notValid + "the trusted comment is missing.",
       std::nullopt,
       false},
      {"signature not base64",
       edit("\nRU", "\n#U"),
       {"--trust-key", "{key}"},
       2,
       notValid + "its signature line is not base64.",
       std::nullopt,
       false},
      {"key not trusted",
       [](SignedUpdate& t) { t.sign("version=1", false, true); },
       {"--trust-key", "{key}"},
       2,
       "The firmware image is signed with a key that is not trusted (key {other}).",
       std::nullopt,
       false},
      {"key file of another kind",
       [](SignedUpdate& t) { t.sign("version=1"); },
       {"--trust-key", "{secret}"},
       2,
       "The key file '{secret}' cannot be used. This is a secret key; give its public key, the "
       ".pub file.",
       std::nullopt,
       false},
      {"key file missing",
       [](SignedUpdate& t) { t.sign("version=1"); },
       {"--trust-key", "{key}.missing"},
       2,
       "The key file '{key}.missing' cannot be used: the key file cannot be read (No such file "
       "or directory).",
       std::nullopt,
       false},
  };
  sim::SimDevice device(unit_config());
  const std::string port = device.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dbPath);
    fs::remove(signature());
    write_file("firmware.bin", test_image());
    c.make(*this);
    const auto fill = [&](std::string text) {
      for (const auto& [mark, value] :
           {std::pair<std::string, std::string>{"{key}", maker.publicFile},
            {"{secret}", maker.secretFile},
            {"{id}", maker.id},
            {"{other}", other.id}}) {
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
          text.replace(at, mark.size(), value);
      }
      return text;
    };
    std::vector<std::string> args{"--record", dbPath};
    for (const auto& option : c.options) args.push_back(fill(option));
    args.insert(args.end(), {imagePath, port});
    device.clear_record();
    Program program(args);
    ASSERT_EQ(program.wait(), c.status) << program.out() << program.err();
    const std::string line = fill(c.line);
    if (c.status == 2) {
      EXPECT_EQ(program.err(), line + "\n");
      // Refused before any port was opened: the device heard nothing.
      EXPECT_TRUE(device.received().empty());
      EXPECT_FALSE(fs::exists(dbPath));
      continue;
    }
    if (line.empty()) {
      EXPECT_EQ(program.out().find("The firmware image"), std::string::npos) << program.out();
    } else {
      EXPECT_EQ(lines_of(program.out()).at(0), line) << program.out();
    }
    auto rows = rows_by_port();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[port].outcome, "ok") << rows[port].message;
    EXPECT_EQ(rows[port].image_version, c.version);
    EXPECT_EQ(rows[port].image_key_id,
              c.keyRecorded ? std::optional<std::string>(maker.id) : std::nullopt);
  }
}

// A unit of another type fails before its switch, and its boot loader gets
// nothing; the unit beside it, of the right type, is updated.
TEST_F(SignedUpdate, UnitOfAnotherTypeFailsTheOthersGoOn) {
  auto wrongConfig = unit_config();
  wrongConfig.normal.deviceType = 12;
  auto rightConfig = unit_config();
  rightConfig.normal.deviceType = 13;
  sim::SimDevice wrong(wrongConfig), right(rightConfig);
  const std::string wrongPort = wrong.start(), rightPort = right.start();
  const Bytes before = wrong.flash_contents();
  sign("device-types=13 version=5.0");

  Program program(
      {"--record", dbPath, "--trust-key", maker.publicFile, imagePath, wrongPort, rightPort});
  ASSERT_EQ(program.wait(), 1) << program.out() << program.err();
  const std::string refusal =
      "This firmware is for device type 13; the device on port " + wrongPort + " is of type 12.";
  auto rows = rows_by_port();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[wrongPort].outcome, "failed");
  EXPECT_EQ(rows[wrongPort].message, refusal);
  EXPECT_EQ(rows[wrongPort].device_type, 12);
  EXPECT_EQ(rows[rightPort].outcome, "ok") << rows[rightPort].message;
  EXPECT_EQ(rows[rightPort].image_version, "5.0");
  EXPECT_TRUE(has_port_line(program.out(), wrongPort, "FAILED  " + refusal)) << program.out();
  // Never switched: no GPROG, the flash as it was, still in its firmware.
  EXPECT_FALSE(saw_gprog(wrong.received()));
  EXPECT_EQ(wrong.flash_contents(), before);
  EXPECT_EQ(wrong.mode(), sim::Mode::Normal);
  EXPECT_TRUE(saw_gprog(right.received()));
  const Bytes image = test_image();
  const Bytes flash = right.flash_contents();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

// A type-12 unit that answers only in its boot loader, blank or with a
// half-written program, cannot tell its type before the update. An image for
// certain types goes onto it only with --device-type, which must be one of
// the image's types; afterwards the unit's identity must show the type the
// run was for. Every refusal before the update leaves the flash as it was.
TEST_F(SignedUpdate, BootLoaderUnitsTypeTable) {
  enum class Verdict { Updated, RefusedBeforeErase, FailsAfterUpdate, UsageError };
  struct Case {
    std::optional<std::string> imageTypes;  // device-types=...; absent: none named
    std::optional<int> given;               // --device-type
    Verdict verdict;
    std::string line;  // {port} stands for the unit's port
  };
  const std::string refusal =
      "The device type of the unit on port {port} cannot be read in its boot loader; give "
      "--device-type N to update it.";
  const auto after = [](int type) {
    return "The device on port {port} reports type 12, but this firmware is for device type " +
           std::to_string(type) + ". Write the firmware for type 12 to it.";
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, Verdict::Updated, ""},
      {std::nullopt, 12, Verdict::Updated, ""},
      {std::nullopt, 13, Verdict::FailsAfterUpdate, after(13)},
      {"12", std::nullopt, Verdict::RefusedBeforeErase, refusal},
      {"12", 12, Verdict::Updated, ""},
      {"12", 13, Verdict::UsageError,
       "--device-type 13 does not fit this firmware: it is for device type 12."},
      {"13", std::nullopt, Verdict::RefusedBeforeErase, refusal},
      {"13", 12, Verdict::UsageError,
       "--device-type 12 does not fit this firmware: it is for device type 13."},
      {"13", 13, Verdict::FailsAfterUpdate, after(13)},
  };
  struct Unit {
    const char* name;
    void (*configure)(sim::SimConfig&);
  };
  const Unit units[] = {
      {"blank", [](sim::SimConfig& c) { c.image.clear(); }},
      {"half-written", [](sim::SimConfig& c) { c.brokenApplication = true; }},
  };
  const Bytes image = test_image();
  for (const auto& unit : units) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(unit.name) + ", image types " + c.imageTypes.value_or("none") +
                   ", --device-type " + (c.given ? std::to_string(*c.given) : "absent"));
      fs::remove(dbPath);
      sign(c.imageTypes ? "device-types=" + *c.imageTypes + " version=5.0" : "version=5.0");
      auto config = unit_config();
      config.bootFromFlash = true;
      config.normal.deviceType = 12;
      unit.configure(config);
      sim::SimDevice device(config);
      const std::string port = device.start();
      const Bytes before = device.flash_contents();

      std::vector<std::string> args{"--record", dbPath, "--trust-key", maker.publicFile};
      if (c.given) args.insert(args.end(), {"--device-type", std::to_string(*c.given)});
      args.insert(args.end(), {imagePath, port});
      Program program(args);
      const int status = program.wait();
      std::string line = c.line;
      if (const auto at = line.find("{port}"); at != std::string::npos) line.replace(at, 6, port);

      if (c.verdict == Verdict::UsageError) {
        EXPECT_EQ(status, 2) << program.out() << program.err();
        EXPECT_EQ(program.err(), line + "\n");
        // Refused before any port was opened.
        EXPECT_TRUE(device.received().empty());
        EXPECT_FALSE(fs::exists(dbPath));
        continue;
      }
      const Bytes flash = device.flash_contents();
      auto rows = rows_by_port();
      ASSERT_EQ(rows.size(), 1u) << program.out() << program.err();
      const auto& row = rows[port];
      switch (c.verdict) {
        case Verdict::Updated:
          EXPECT_EQ(status, 0) << program.out() << program.err();
          EXPECT_EQ(row.outcome, "ok") << row.message;
          EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
          EXPECT_EQ(row.device_type, 12);
          break;
        case Verdict::RefusedBeforeErase:
          EXPECT_EQ(status, 1) << program.out() << program.err();
          EXPECT_EQ(row.outcome, "failed");
          EXPECT_EQ(row.message, line);
          EXPECT_NE(program.out().find(port + "  FAILED  " + line), std::string::npos)
              << program.out();
          EXPECT_EQ(flash, before);
          break;
        case Verdict::FailsAfterUpdate:
          EXPECT_EQ(status, 1) << program.out() << program.err();
          EXPECT_EQ(row.outcome, "failed");
          EXPECT_EQ(row.message, line);
          // Written and verified: the next right image repairs it.
          EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
          EXPECT_EQ(row.device_type, 12);
          break;
        case Verdict::UsageError:
          break;
      }
    }
  }
}

// --device-type against units that answer in normal mode: each must report
// the stated type before its switch, also when the image names none.
TEST_F(SignedUpdate, StatedTypeIsCheckedOnUnitsInNormalMode) {
  struct Case {
    std::optional<std::string> imageTypes;
    int given;
    int unitType;
    std::string refusal;  // empty: updated
  };
  const Case cases[] = {
      {std::nullopt, 12, 12, ""},
      {std::nullopt, 13, 12,
       "This firmware is for device type 13; the device on port {port} is "
       "of type 12."},
      {"12,13", 13, 13, ""},
      {"12,13", 13, 12,
       "This firmware is for device type 13; the device on port {port} is "
       "of type 12."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("image types " + c.imageTypes.value_or("none") + ", --device-type " +
                 std::to_string(c.given) + ", unit of type " + std::to_string(c.unitType));
    fs::remove(dbPath);
    sign(c.imageTypes ? "device-types=" + *c.imageTypes : "version=1");
    auto config = unit_config();
    config.normal.deviceType = c.unitType;
    sim::SimDevice device(config);
    const std::string port = device.start();
    const Bytes before = device.flash_contents();
    Program program({"--record", dbPath, "--trust-key", maker.publicFile, "--device-type",
                     std::to_string(c.given), imagePath, port});
    const int status = program.wait();
    auto rows = rows_by_port();
    ASSERT_EQ(rows.size(), 1u) << program.out() << program.err();
    if (c.refusal.empty()) {
      EXPECT_EQ(status, 0) << program.out() << program.err();
      EXPECT_EQ(rows[port].outcome, "ok") << rows[port].message;
      continue;
    }
    std::string line = c.refusal;
    line.replace(line.find("{port}"), 6, port);
    EXPECT_EQ(status, 1) << program.out() << program.err();
    EXPECT_EQ(rows[port].outcome, "failed");
    EXPECT_EQ(rows[port].message, line);
    // Never switched: the device heard no GPROG and still runs its firmware.
    EXPECT_FALSE(saw_gprog(device.received()));
    EXPECT_EQ(device.flash_contents(), before);
    EXPECT_EQ(device.mode(), sim::Mode::Normal);
  }
}

// The chips a release names are compared with the one the boot loader
// reports, before anything is erased, on the normal path (the old firmware
// is started again) and on the recovery path.
TEST_F(SignedUpdate, ChipIdsAreCheckedInTheBootLoader) {
  struct Case {
    std::optional<std::string> chips;  // chip-ids=...; absent: none named
    bool recovery;                     // the unit answers only in its boot loader
    bool refused;
  };
  const Case cases[] = {
      {std::nullopt, false, false}, {"0x410", false, false},      {"0x432", false, true},
      {std::nullopt, true, false},  {"0x432,0x410", true, false}, {"0x432", true, true},
  };
  const Bytes image = test_image();
  for (const auto& c : cases) {
    SCOPED_TRACE("chip-ids " + c.chips.value_or("absent") +
                 (c.recovery ? ", in its boot loader" : ", in normal mode"));
    fs::remove(dbPath);
    sign(c.chips ? "chip-ids=" + *c.chips : "version=1");
    auto config = unit_config();
    config.bootloader.chipId = 0x410;
    if (c.recovery) {
      config.bootFromFlash = true;
      config.image.clear();
    }
    sim::SimDevice device(config);
    const std::string port = device.start();
    const Bytes before = device.flash_contents();
    Program program({"--record", dbPath, "--trust-key", maker.publicFile, imagePath, port});
    const int status = program.wait();
    auto rows = rows_by_port();
    ASSERT_EQ(rows.size(), 1u) << program.out() << program.err();
    if (!c.refused) {
      EXPECT_EQ(status, 0) << program.out() << program.err();
      EXPECT_EQ(rows[port].outcome, "ok") << rows[port].message;
      const Bytes flash = device.flash_contents();
      EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
      continue;
    }
    const std::string line = "This firmware is for chips 0x432; the device on port " + port +
                             " has chip 0x410. Nothing was erased.";
    EXPECT_EQ(status, 1) << program.out() << program.err();
    EXPECT_EQ(rows[port].outcome, "failed");
    EXPECT_EQ(rows[port].message, line);
    EXPECT_NE(program.out().find(port + "  FAILED  " + line), std::string::npos) << program.out();
    EXPECT_EQ(device.flash_contents(), before);
    // Started again with Go: the old firmware answers in normal mode.
    if (!c.recovery) {
      EXPECT_TRUE(testsupport::wait_until([&] { return device.mode() == sim::Mode::Normal; }, 5s));
    }
  }
}

// --check for a release script: the lines and the status, nothing opened.
TEST_F(SignedUpdate, CheckSaysWhatTheImageIs) {
  const std::string file = "File: firmware.bin (8192)\n";
  const std::string unnamed =
      "No software version is named: a downgrade cannot be refused and the unit's version after "
      "the update cannot be checked.\n";
  struct Case {
    const char* name;
    std::function<void(SignedUpdate&)> make;
    std::vector<std::string> options;
    int status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"signed",
       [](SignedUpdate& t) { t.sign("device-types=12 version=1.2"); },
       {"--trust-key", "{key}"},
       0,
       file + "The firmware image is signed: version 1.2 for device type 12 (key {id}).\n" +
           unnamed},
      {"not signed",
       [](SignedUpdate&) {},
       {"--trust-key", "{key}"},
       1,
       file + "The firmware image is not signed.\n"},
      {"not signed, required",
       [](SignedUpdate&) {},
       {"--trust-key", "{key}", "--require-signed"},
       1,
       file + "The firmware image is not signed.\nOnly signed firmware images are accepted.\n"
              "There is no signature file 'firmware.bin.minisig' beside it.\n"},
      {"signed for any type",
       [](SignedUpdate& t) { t.sign("version=1"); },
       {"--trust-key", "{key}"},
       0,
       file + "The firmware image is signed: version 1 for any device type (key {id}).\n" +
           unnamed},
      {"signed, no type named, required",
       [](SignedUpdate& t) { t.sign("version=1"); },
       {"--trust-key", "{key}", "--require-signed"},
       2,
       file + "The firmware image does not say which device types it is for.\n"},
      {"signed, no key given",
       [](SignedUpdate& t) { t.sign("version=1"); },
       {},
       2,
       file + "No trusted key is given: use --trust-key FILE.\n"},
      {"tampered",
       [](SignedUpdate& t) {
         t.sign("version=1");
         t.write_file("firmware.bin", test_image(4096));
       },
       {"--trust-key", "{key}"},
       2,
       "File: firmware.bin (4096)\nThe firmware image's signature is not valid: it does not "
       "match the file.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(signature());
    write_file("firmware.bin", test_image());
    c.make(*this);
    std::vector<std::string> args;
    for (const auto& option : c.options)
      args.push_back(option == "{key}" ? maker.publicFile : option);
    args.insert(args.end(), {"--check", imagePath});
    Program program(args);
    ASSERT_EQ(program.wait(), c.status) << program.out() << program.err();
    std::string out = c.out;
    if (const auto at = out.find("{id}"); at != std::string::npos) out.replace(at, 4, maker.id);
    EXPECT_EQ(program.out(), out);
  }
}

// The software version a release names against the unit's, through the
// program and the simulated device (whose program answers the version it
// carries): an older release is refused before the switch unless
// --allow-downgrade, an equal or newer one goes on, a unit in its boot loader
// has no version to compare; after the update the unit must report the
// release's version, which an image built wrong does not.
TEST_F(SignedUpdate, SoftwareVersionsNeverGoBackwardsAndAreProvedAfterTheUpdate) {
  enum class Verdict { Updated, RefusedBeforeSwitch, FailsAfterUpdate };
  struct Case {
    const char* name;
    std::optional<int> named;    // software-version=...; absent: none named
    std::optional<int> carried;  // what the written image answers; absent: the unit's own
    bool allow;                  // --allow-downgrade
    bool bootloader;             // the unit answers only in its boot loader
    Verdict verdict;
    std::string message;  // {port} stands for the unit's port
  };
  const int unitVersion = 104;  // what the unit's firmware reports before
  const std::string older =
      "This firmware is older than the one on the unit: software version 103, the unit has 104.";
  const Case cases[] = {
      {"older", 103, 103, false, false, Verdict::RefusedBeforeSwitch, older},
      {"older, allowed", 103, 103, true, false, Verdict::Updated, ""},
      {"equal", 104, 104, false, false, Verdict::Updated, ""},
      {"newer", 105, 105, false, false, Verdict::Updated, ""},
      {"newer, allowed", 105, 105, true, false, Verdict::Updated, ""},
      {"none named", std::nullopt, std::nullopt, false, false, Verdict::Updated, ""},
      {"newer, image built from the old sources", 105, 104, false, false, Verdict::FailsAfterUpdate,
       "The unit reports software version 104 after the update; the release says 105."},
      {"older, allowed, image answers none of its own", 103, std::nullopt, true, false,
       Verdict::FailsAfterUpdate,
       "The unit reports software version 104 after the update; the release says 103."},
      {"older, in the boot loader", 103, 103, false, true, Verdict::Updated, ""},
      {"in the boot loader, image built wrong", 105, 103, false, true, Verdict::FailsAfterUpdate,
       "The unit reports software version 103 after the update; the release says 105."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dbPath);
    Bytes image = test_image();
    if (c.carried) sim::carry_software_version(image, 2000, *c.carried);
    write_file("firmware.bin", image);
    sign("device-types=12 version=5.0" +
         (c.named ? " software-version=" + std::to_string(*c.named) : std::string()));
    auto config = unit_config();
    config.normal.softwareVersion = unitVersion;
    if (c.bootloader) {
      config.bootFromFlash = true;
      config.image.clear();
    }
    sim::SimDevice device(config);
    const std::string port = device.start();
    const Bytes before = device.flash_contents();

    std::vector<std::string> args{"--record", dbPath, "--trust-key", maker.publicFile};
    if (c.bootloader) args.insert(args.end(), {"--device-type", "12"});
    if (c.allow) args.push_back("--allow-downgrade");
    args.insert(args.end(), {imagePath, port});
    Program program(args);
    const int status = program.wait();
    auto rows = rows_by_port();
    ASSERT_EQ(rows.size(), 1u) << program.out() << program.err();
    const auto& row = rows[port];
    std::string message = c.message;
    if (const auto at = message.find("{port}"); at != std::string::npos)
      message.replace(at, 6, port);
    EXPECT_EQ(row.image_software_version, c.named);
    EXPECT_EQ(row.software_version_before,
              c.bootloader ? std::nullopt : std::optional<int>(unitVersion));
    // The column of old keeps its meaning: the value before the update.
    EXPECT_EQ(row.software_version, row.software_version_before);
    const Bytes flash = device.flash_contents();
    const bool written = std::equal(image.begin(), image.end(), flash.begin());
    switch (c.verdict) {
      case Verdict::Updated:
        EXPECT_EQ(status, 0) << program.out() << program.err();
        EXPECT_EQ(row.outcome, "ok") << row.message;
        EXPECT_TRUE(written);
        EXPECT_EQ(row.software_version_after, c.carried.value_or(unitVersion));
        break;
      case Verdict::RefusedBeforeSwitch:
        EXPECT_EQ(status, 1) << program.out() << program.err();
        EXPECT_EQ(row.outcome, "failed");
        EXPECT_EQ(row.message, message);
        EXPECT_NE(program.out().find(port + "  FAILED  " + message), std::string::npos)
            << program.out();
        // Nothing reached the boot loader: the unit still runs its firmware.
        EXPECT_FALSE(saw_gprog(device.received()));
        EXPECT_EQ(flash, before);
        EXPECT_EQ(device.mode(), sim::Mode::Normal);
        EXPECT_EQ(row.software_version_after, std::nullopt);
        break;
      case Verdict::FailsAfterUpdate:
        EXPECT_EQ(status, 1) << program.out() << program.err();
        EXPECT_EQ(row.outcome, "failed");
        EXPECT_EQ(row.message, message);
        EXPECT_NE(program.out().find(port + "  FAILED  " + message), std::string::npos)
            << program.out();
        // Written and verified all the same: only the version tells.
        EXPECT_TRUE(written);
        EXPECT_EQ(row.software_version_after, c.carried.value_or(unitVersion));
        break;
    }
  }
}

// --check with --device-type: the release must fit the type named, with and
// without --require-signed; an option --check would not use is refused.
TEST_F(SignedUpdate, CheckHonoursTheDeviceTypeAndRefusesWhatItIgnores) {
  const std::string file = "File: firmware.bin (8192)\n";
  const std::string named =
      "Software version 104: a unit that reports a higher one is refused unless "
      "--allow-downgrade is given, and every unit must report 104 after the update.\n";
  struct Case {
    std::string comment;
    std::vector<std::string> options;  // besides --trust-key
    int status;
    std::string out;  // {id}: the maker's key ID
  };
  const std::vector<Case> cases = {
      {"device-types=12,13 version=2 software-version=104",
       {"--device-type", "13"},
       0,
       file + "The firmware image is signed: version 2 for device types 12, 13 (key {id}).\n" +
           named},
      {"device-types=13 version=2 software-version=104",
       {"--device-type", "12"},
       1,
       file + "The firmware image is signed: version 2 for device type 13 (key {id}).\n" + named +
           "--device-type 12 does not fit this firmware: it is for device type 13.\n"},
      {"device-types=13 version=2 software-version=104",
       {"--device-type", "12", "--require-signed"},
       1,
       file + "The firmware image is signed: version 2 for device type 13 (key {id}).\n" + named +
           "--device-type 12 does not fit this firmware: it is for device type 13.\n"},
      {"version=2 software-version=104",
       {"--device-type", "12"},
       0,
       file + "The firmware image is signed: version 2 for any device type (key {id}).\n" + named},
      // The measured typo: refused, never "for any device type".
      {"timestamp:1700000000 file:fw13.bin device-types=13 version=2.4.0",
       {"--device-type", "12"},
       2,
       file + "The firmware image's signature is not valid: its trusted comment has "
              "'device-types=' inside its file: word, which runs to the next tab (put a tab after "
              "the file name, or leave file: out).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment + " with " + c.options[1]);
    sign(c.comment);
    std::vector<std::string> args{"--trust-key", maker.publicFile};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"--check", imagePath});
    Program program(args);
    ASSERT_EQ(program.wait(), c.status) << program.out() << program.err();
    std::string out = c.out;
    if (const auto at = out.find("{id}"); at != std::string::npos) out.replace(at, 4, maker.id);
    EXPECT_EQ(program.out(), out);
  }

  sign("device-types=12 software-version=104");
  for (const std::vector<std::string>& ignored : {std::vector<std::string>{"--allow-downgrade"},
                                                  {"--json"},
                                                  {"-k"},
                                                  {"--baud", "9600"},
                                                  {"--record", dbPath},
                                                  {"--no-record"},
                                                  {"-v"}}) {
    SCOPED_TRACE(ignored[0]);
    std::vector<std::string> args{"--trust-key", maker.publicFile};
    args.insert(args.end(), ignored.begin(), ignored.end());
    args.insert(args.end(), {"--check", imagePath});
    Program program(args);
    ASSERT_EQ(program.wait(), 2) << program.out() << program.err();
    const std::string name = ignored[0] == "-k"   ? "--keep-settings"
                             : ignored[0] == "-v" ? "--verbose"
                                                  : ignored[0];
    EXPECT_EQ(program.err(),
              "--check takes only --trust-key, --require-signed and --device-type: " + name +
                  " cannot be used with it.\n");
    EXPECT_EQ(program.out(), "");
    EXPECT_FALSE(fs::exists(dbPath));
  }
}

// The measured typo in a run: refused before any port is opened, where it
// used to write the type-13 image onto a type-12 unit.
TEST_F(SignedUpdate, FileWordThatSwallowsTheTypesIsRefusedBeforeThePort) {
  sim::SimDevice device(unit_config());
  const std::string port = device.start();
  sign("timestamp:1700000000 file:fw13.bin device-types=13 version=2.4.0");
  Program program({"--record", dbPath, "--trust-key", maker.publicFile, imagePath, port});
  ASSERT_EQ(program.wait(), 2) << program.out() << program.err();
  EXPECT_EQ(program.err(),
            "The firmware image's signature is not valid: its trusted comment has "
            "'device-types=' inside its file: word, which runs to the next tab (put a tab after "
            "the file name, or leave file: out).\n");
  EXPECT_TRUE(device.received().empty());
  EXPECT_FALSE(fs::exists(dbPath));
}

// Intel HEX text of a program linked at the flash start, 16 bytes a record.
std::string intel_hex(const Bytes& data) {
  std::string text;
  const auto record = [&text](std::uint8_t type, std::uint16_t address, const Bytes& bytes) {
    char head[16];
    std::snprintf(head, sizeof head, ":%02X%04X%02X", static_cast<unsigned>(bytes.size()), address,
                  type);
    text += head;
    unsigned sum = bytes.size() + (address >> 8) + (address & 0xFF) + type;
    for (const auto b : bytes) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02X", b);
      text += hex;
      sum += b;
    }
    char check[4];
    std::snprintf(check, sizeof check, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    text += check;
  };
  record(4, 0, {0x08, 0x00});
  for (std::size_t at = 0; at < data.size(); at += 16)
    record(0, static_cast<std::uint16_t>(at),
           Bytes(data.begin() + static_cast<long>(at),
                 data.begin() + static_cast<long>(std::min(at + 16, data.size()))));
  record(1, 0, {});
  return text;
}

// The release manager's commands in docs/releases.md, run as written in a
// folder holding what they name: the release is signed with its software
// version, and --check for a type it is for says so and exits 0.
TEST_F(SignedUpdate, ReleasePagesSoftwareVersionCommandsRunAsWritten) {
  const fs::path page =
      fs::path(__FILE__).parent_path().parent_path().parent_path() / "docs" / "releases.md";
  const std::string text = test_support::read_text(page.string());
  const auto section = text.find("\n## Software versions and downgrades\n");
  ASSERT_NE(section, std::string::npos) << page;
  const auto open = text.find("```sh\n", section);
  ASSERT_NE(open, std::string::npos);
  const auto close = text.find("```\n", open + 6);
  ASSERT_NE(close, std::string::npos);
  const std::string commands = text.substr(open + 6, close - open - 6);

  test_support::ScratchDir work;
  const auto key = test_support::make_minisign_key(work, "tarvex-release");
  const std::string hex = intel_hex(test_image(512));
  test_support::write_text(work.path("firmware-2.5.hex"), hex);
  const std::string script = work.path("commands.sh");
  test_support::write_text(script, "set -e\ncd \"$(dirname \"$0\")\"\n" + commands);
  const std::string programs = fs::path(TARVEX_UPDATE_PROGRAM).parent_path().string();
  const std::string out = work.path("out.txt");
  const std::string command =
      "PATH='" + programs + "':\"$PATH\" bash '" + script + "' >'" + out + "' 2>&1 </dev/null";
  const int status = std::system(command.c_str());
  const std::string said = test_support::read_text(out);
  ASSERT_EQ(status, 0) << commands << said;
  EXPECT_EQ(said,
            "File: firmware-2.5.hex (512)\n"
            "The firmware image is signed: version 2.5.0 for device types 12, 13 (key " +
                key.id +
                ").\n"
                "Software version 105: a unit that reports a higher one is refused unless "
                "--allow-downgrade is given, and every unit must report 105 after the update.\n");
}

}  // namespace
