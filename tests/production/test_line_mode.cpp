// tarvex-update --line as a fixture on a line uses it: simulated units on
// real pseudo-terminals, plugged and pulled by making and removing the
// symbolic link that names the port, the program itself on the other side.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "program.h"
#include "record/update_record.h"
#include "sim/sim_device.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A program for the chip: its vector table points into RAM and flash.
Bytes line_image(std::size_t size = 8 * 1024, std::uint8_t salt = 0) {
  Bytes image(size);
  for (std::size_t i = 0; i < size; ++i)
    image[i] = static_cast<std::uint8_t>(i * 7 + i / 251 + salt);
  const Bytes table{0x00, 0x10, 0x00, 0x20, 0x01, 0x01, 0x00, 0x08};
  std::copy(table.begin(), table.end(), image.begin());
  return image;
}

// A unit fresh from the shelf: it runs an older firmware.
sim::SimConfig running_unit(int serialNumber) {
  sim::SimConfig config;
  config.bootloader.flashSize = 32 * 1024;
  config.image = line_image(4 * 1024, 3);
  config.normal.serialNumber = serialNumber;
  return config;
}

// A unit fresh from assembly: empty flash, the chip sits in its boot loader.
sim::SimConfig blank_unit() {
  sim::SimConfig config;
  config.bootloader.flashSize = 32 * 1024;
  config.startMode = sim::Mode::Bootloader;
  return config;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class LineMode : public testing::Test {
 protected:
  void SetUp() override {
    _dir =
        fs::temp_directory_path() / ("tarvex-line-test-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(_dir);
    fs::create_directories(_dir);
    imagePath = (_dir / "firmware.bin").string();
    const Bytes image = line_image();
    std::ofstream(imagePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    dbPath = (_dir / "updates.sqlite").string();
  }
  void TearDown() override { fs::remove_all(_dir); }

  // The fixture's port name; the unit is plugged once the link is made.
  std::string port(const std::string& name) const { return (_dir / name).string(); }
  void plug(const std::string& name, sim::SimDevice& unit) {
    fs::create_symlink(unit.port(), _dir / name);
  }
  void pull(const std::string& name) { fs::remove(_dir / name); }

  std::vector<record::UpdateRecord> rows() {
    if (!fs::exists(dbPath)) return {};
    record::SqliteRecord store(dbPath);
    auto all = store.history();
    std::reverse(all.begin(), all.end());  // oldest first
    return all;
  }
  std::vector<std::string> line_args(const std::vector<std::string>& ports,
                                     const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--line", "--record", dbPath};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(imagePath);
    args.insert(args.end(), ports.begin(), ports.end());
    return args;
  }
  // Waits until the program's output holds the text at least count times.
  static bool wait_count(Program& program, const std::string& text, std::size_t count,
                         std::chrono::milliseconds within = 30s) {
    return testsupport::wait_until([&] { return count_of(program.out(), text) >= count; }, within);
  }

  std::string imagePath;
  std::string dbPath;

 private:
  fs::path _dir;
};

// A port named as it is and one found by a quoted pattern: absent at start,
// a unit plugged later is updated and told to be removed; once the port was
// seen empty, the next unit on it is updated too.
TEST_F(LineMode, UnitsPluggedOneAfterAnotherOnAPortAbsentAtStart) {
  struct Case {
    const char* what;
    const char* given;  // as on the command line
    const char* link;   // the name the port appears under
  };
  for (const Case& c : {Case{"plain name", "fixture-a", "fixture-a"},
                        Case{"pattern", "usb-FT232R_*-port0", "usb-FT232R_A1B2-port0"}}) {
    SCOPED_TRACE(c.what);
    fs::remove(dbPath);
    sim::SimDevice first(running_unit(4711)), second(running_unit(4712));
    first.start();
    second.start();
    const std::string shown = port(c.link);
    Program program(line_args({port(c.given)}));
    if (std::string(c.given) == c.link) {
      ASSERT_TRUE(program.wait_for_out(shown + "  waiting for a unit")) << program.out();
    }

    plug(c.link, first);
    ASSERT_TRUE(program.wait_for_out(shown + "  SN 4711: OK, remove the unit")) << program.out();
    pull(c.link);
    ASSERT_TRUE(wait_count(program, shown + "  waiting for a unit", 2)) << program.out();
    plug(c.link, second);
    ASSERT_TRUE(program.wait_for_out(shown + "  SN 4712: OK, remove the unit")) << program.out();

    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.out() << program.err();
    const auto all = rows();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].serial_number, 4711);
    EXPECT_EQ(all[1].serial_number, 4712);
    for (const auto& row : all) {
      EXPECT_EQ(row.outcome, "ok");
      EXPECT_EQ(row.port, shown);
    }
    EXPECT_NE(program.out().find("Total: 2 units, 2 ok, 0 failed, 0 interrupted"),
              std::string::npos)
        << program.out();
    pull(c.link);
  }
}

// Three places of a fixture, seven units plugged one after another at
// random moments, two of them falling silent in the middle of their write:
// each unit is updated once, gets its row, and each port's lines follow its
// units in the order they were plugged.
TEST_F(LineMode, SevenUnitsOnThreePortsEachUpdatedOnce) {
  const std::vector<std::string> places{"a", "b", "c"};
  std::vector<std::unique_ptr<sim::SimDevice>> units;
  for (int i = 0; i < 7; ++i) {
    auto config = running_unit(5001 + i);
    // Past the identification, the boot loader's opening and the erase, well
    // inside the 8 KiB of writing.
    if (i == 2 || i == 5) config.faults.silenceAfter = 5000;
    units.push_back(std::make_unique<sim::SimDevice>(config));
    units.back()->start();
  }
  Program program(line_args({port("a"), port("b"), port("c")}));
  std::mt19937 random(30);
  std::map<std::string, std::vector<int>> pluggedOn;
  const auto verdict = [](int serial) {
    const bool fails = serial == 5003 || serial == 5006;
    return "SN " + std::to_string(serial) +
           (fails ? ": FAILED: the unit stopped answering while writing: it was unplugged or "
                    "lost power, or its line is disturbed; it holds no complete firmware now, "
                    "plug it in again"
                  : ": OK, remove the unit");
  };
  for (int i = 0; i < 7; ++i) {
    const std::string& place = places[random() % places.size()];
    if (!pluggedOn[place].empty()) {
      // The place is free once its last unit had its verdict and was pulled.
      ASSERT_TRUE(program.wait_for_out(port(place) + "  " + verdict(pluggedOn[place].back())))
          << program.out();
      pull(place);
      // One "waiting" line after each unit: a silent unit may count as gone
      // before it is pulled.
      ASSERT_TRUE(
          wait_count(program, port(place) + "  waiting for a unit", pluggedOn[place].size() + 1))
          << program.out();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 700));
    plug(place, *units[i]);
    pluggedOn[place].push_back(5001 + i);
  }
  for (const auto& [place, serials] : pluggedOn)
    ASSERT_TRUE(program.wait_for_out(port(place) + "  " + verdict(serials.back()), 60s))
        << program.out();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 1) << program.out() << program.err();

  std::map<int, std::string> outcomes;
  for (const auto& row : rows()) {
    ASSERT_TRUE(row.serial_number);
    EXPECT_TRUE(outcomes.emplace(*row.serial_number, row.outcome).second)
        << "SN " << *row.serial_number << " twice";
  }
  ASSERT_EQ(outcomes.size(), 7u);
  for (const auto& [serial, outcome] : outcomes)
    EXPECT_EQ(outcome, serial == 5003 || serial == 5006 ? "failed" : "ok") << serial;
  const std::string out = program.out();
  for (const auto& [place, serials] : pluggedOn) {
    std::size_t at = 0;
    for (const int serial : serials) {
      const auto found = out.find(port(place) + "  " + verdict(serial), at);
      ASSERT_NE(found, std::string::npos) << place << " SN " << serial << "\n" << out;
      at = found;
    }
  }
  for (const auto& place : places) std::filesystem::remove(port(place));
}

// A unit that stays plugged after its update is never updated (or reset)
// again; pulled and plugged again, it is "already updated" and gets no row,
// unless --again asks for it.
TEST_F(LineMode, AUnitThisRunUpdatedIsNotUpdatedAgain) {
  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "--again" : "default");
    fs::remove(dbPath);
    sim::SimDevice unit(running_unit(4711));
    unit.start();
    const std::string shown = port("fixture");
    Program program(line_args(
        {shown}, again ? std::vector<std::string>{"--again"} : std::vector<std::string>{}));
    plug("fixture", unit);
    ASSERT_TRUE(program.wait_for_out(shown + "  SN 4711: OK, remove the unit")) << program.out();
    // Left plugged: the port is asked whether the unit is still there, in
    // its normal mode, without a reset into its boot loader.
    unit.clear_record();
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          const auto got = unit.received();
          return count_of(std::string(got.begin(), got.end()), "\x1b") >= 3;
        },
        15s));
    EXPECT_EQ(unit.mode(), sim::Mode::Normal);
    EXPECT_EQ(rows().size(), 1u);

    pull("fixture");
    ASSERT_TRUE(wait_count(program, shown + "  waiting for a unit", 2)) << program.out();
    plug("fixture", unit);
    if (again) {
      ASSERT_TRUE(wait_count(program, shown + "  SN 4711: OK, remove the unit", 2))
          << program.out();
    } else {
      ASSERT_TRUE(program.wait_for_out(shown + "  SN 4711: already updated, remove the unit"))
          << program.out();
    }
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.out() << program.err();
    const auto all = rows();
    EXPECT_EQ(all.size(), again ? 2u : 1u);
    for (const auto& row : all) EXPECT_EQ(row.outcome, "ok");
    pull("fixture");
  }
}

// A unit whose every written block lands corrupted fails and stays in its
// boot loader: one row, no second attempt while it stays; once pulled and
// plugged again it is tried again.
TEST_F(LineMode, AFailedUnitInItsBootLoaderIsNotTriedAgainUntilRemoved) {
  auto config = running_unit(4712);
  config.faults.corruptRate = 1.0;
  sim::SimDevice unit(config);
  unit.start();
  const std::string shown = port("fixture");
  Program program(line_args({shown}));
  plug("fixture", unit);
  ASSERT_TRUE(program.wait_for_out(shown + "  SN 4712: FAILED while ")) << program.out();
  EXPECT_TRUE(program.wait_for_out("(see the log), remove the unit")) << program.out();
  ASSERT_EQ(unit.mode(), sim::Mode::Bootloader);
  // Asked with the boot loader's Get command, which it answers, a few times
  // over: still there, and left alone.
  unit.clear_record();
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const auto got = unit.received();
        return count_of(std::string(got.begin(), got.end()), std::string("\x00\xff", 2)) >= 3;
      },
      15s));
  EXPECT_EQ(rows().size(), 1u);
  const auto seen = unit.received();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 0x7F), 0) << "synchronised again";
  EXPECT_EQ(count_of(program.out(), shown + "  SN 4712: connecting"), 1u);

  pull("fixture");
  ASSERT_TRUE(wait_count(program, shown + "  waiting for a unit", 2)) << program.out();
  plug("fixture", unit);
  ASSERT_TRUE(testsupport::wait_until([&] { return rows().size() == 2u; }, 60s)) << program.out();

  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 1) << program.out() << program.err();
  for (const auto& row : rows()) EXPECT_EQ(row.outcome, "failed");
}

// Blank units cannot tell who they are: two that end up with the same serial
// number are both updated, on one port after another and on two at once;
// --json gives one object per unit as it ends.
TEST_F(LineMode, BlankUnitsAreAlwaysUpdated) {
  sim::SimDevice first(blank_unit()), second(blank_unit()), third(blank_unit());
  first.start();
  second.start();
  third.start();
  Program program(line_args({port("a"), port("b")}, {"--json"}));
  plug("a", first);
  ASSERT_TRUE(testsupport::wait_until([&] { return rows().size() == 1u; }, 30s)) << program.err();
  pull("a");
  // With --json the port lines go to standard error.
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return count_of(program.err(), port("a") + "  waiting for a unit") >= 2; }, 20s))
      << program.err();
  plug("a", second);
  plug("b", third);
  ASSERT_TRUE(testsupport::wait_until([&] { return rows().size() == 3u; }, 40s)) << program.err();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0) << program.out() << program.err();
  for (const auto& row : rows()) {
    EXPECT_EQ(row.outcome, "ok");
    EXPECT_EQ(row.serial_number, 4711);
  }
  EXPECT_EQ(count_of(program.out(), "{\""), 3u) << program.out();
  EXPECT_EQ(count_of(program.out(), "\"outcome\":\"ok\""), 3u) << program.out();
}

// A unit whose port goes away in the middle of its write fails; the port
// waits for the next unit, which is updated.
TEST_F(LineMode, APortThatVanishesMidWriteFailsItsUnitAndWaitsAgain) {
  auto config = running_unit(4711);
  config.baud = 19200;  // a write that lasts a few seconds
  auto vanishing = std::make_unique<sim::SimDevice>(config);
  sim::SimDevice next(running_unit(4712));
  vanishing->start();
  next.start();
  const std::string shown = port("fixture");
  Program program(line_args({shown}));
  plug("fixture", *vanishing);
  ASSERT_TRUE(program.wait_for_out(shown + "  SN 4711: writing")) << program.out();
  pull("fixture");
  vanishing->stop();  // the adapter is gone, and with it the line
  const std::string lost =
      "the port was lost while writing: the unit was unplugged or lost power; it holds no "
      "complete firmware now, plug it in again";
  ASSERT_TRUE(program.wait_for_out(shown + "  SN 4711: FAILED: " + lost)) << program.out();
  ASSERT_TRUE(wait_count(program, shown + "  waiting for a unit", 2)) << program.out();
  plug("fixture", next);
  ASSERT_TRUE(program.wait_for_out(shown + "  SN 4712: OK, remove the unit")) << program.out();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 1) << program.out() << program.err();
  EXPECT_NE(program.out().find(shown + "  FAILED  " + lost + "\n"), std::string::npos)
      << program.out();
  const auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].outcome, "failed");
  // The record keeps the error's kind and the system's words.
  EXPECT_EQ(all[0].message.rfind("while writing: Error: SerialError('", 0), 0u) << all[0].message;
  EXPECT_EQ(all[1].outcome, "ok");
  pull("fixture");
}

// Ctrl+C while one unit writes and two ports wait: the unit finishes its
// update, the waiting ports stop, the run ends with its summary.
TEST_F(LineMode, CtrlCLetsTheWritingUnitFinish) {
  auto config = running_unit(4711);
  config.baud = 19200;
  sim::SimDevice unit(config);
  unit.start();
  Program program(line_args({port("a"), port("b"), port("c")}));
  plug("b", unit);
  ASSERT_TRUE(program.wait_for_out(port("b") + "  SN 4711: writing")) << program.out();
  program.signal(SIGINT);
  EXPECT_EQ(program.wait(), 0) << program.out() << program.err();
  EXPECT_NE(program.err().find("Interrupted: "), std::string::npos) << program.err();
  EXPECT_NE(program.out().find(port("b") + "  SN 4711: OK, remove the unit"), std::string::npos)
      << program.out();
  EXPECT_NE(program.out().find("Total: 1 unit, 1 ok, 0 failed, 0 interrupted"), std::string::npos)
      << program.out();
  const auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].outcome, "ok");
  EXPECT_EQ(unit.mode(), sim::Mode::Normal);
  pull("b");
}

// On a terminal: one line per port redrawn in place and the count line.
TEST_F(LineMode, OnATerminalEachPortHasItsLineAndTheCountsFollow) {
  sim::SimDevice unit(running_unit(4711));
  unit.start();
  TerminalProgram program(line_args({port("a"), port("b")}));
  plug("a", unit);
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return program.out().find("SN 4711: OK, remove the unit") != std::string::npos; }, 30s))
      << program.out();
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        return program.out().find("Units: 1 ok, 0 failed, 1 in the last hour") != std::string::npos;
      },
      10s))
      << program.out();
  const std::string out = program.out();
  EXPECT_NE(out.find("\x1b[3A"), std::string::npos) << "redrawn in place";
  EXPECT_NE(out.find(port("b") + "  waiting for a unit"), std::string::npos);
  program.signal(SIGINT);
  EXPECT_EQ(program.wait(), 0) << program.out();
  pull("a");
}

bool device_type_option_present() {
  Program help({"--help"});
  help.wait();
  return help.out().find("--device-type") != std::string::npos;
}

// A blank unit with the type the run is for stated on the command line.
TEST_F(LineMode, ABlankUnitWithTheStatedDeviceTypeIsUpdated) {
  if (!device_type_option_present())
    GTEST_SKIP() << "this tarvex-update has no --device-type option";
  sim::SimDevice unit(blank_unit());
  unit.start();
  Program program(line_args({port("a")}, {"--device-type", "12"}));
  plug("a", unit);
  ASSERT_TRUE(testsupport::wait_until([&] { return rows().size() == 1u; }, 30s)) << program.out();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(), 0) << program.out() << program.err();
  EXPECT_EQ(rows().at(0).outcome, "ok");
  pull("a");
}

// Line-mode options where they do not belong: a usage error before any port
// is opened, with one line that says so.
TEST_F(LineMode, LineOptionsOutOfPlaceAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> cases{
      {{"--again", imagePath, port("a")}, "--again requires --line"},
      {{"--line", "--check", imagePath}, "--check excludes --line"},
      {{"--line", "--history"}, "--history excludes --line"},
      {{"--line", "--forward", "--record", "postgresql://station@db/tarvex"},
       "--forward excludes --line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    Program program(c.args);
    EXPECT_EQ(program.wait(), 2) << program.out() << program.err();
    EXPECT_NE(program.err().find(c.says), std::string::npos) << program.err();
    EXPECT_FALSE(fs::exists(dbPath));
  }
}

}  // namespace
