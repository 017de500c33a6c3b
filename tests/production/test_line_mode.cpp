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
#include "sim/firmware.h"
#include "sim/sim_device.h"
#include "support/minisign_peer.h"
#include "support/sim_units.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;
using testsupport::blank_unit;
using testsupport::program_image;
using testsupport::shelf_unit;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class LineMode : public testing::Test {
 protected:
  void SetUp() override {
    imagePath = (_dir / "firmware.bin").string();
    testsupport::write_bytes(imagePath, program_image());
    dbPath = (_dir / "updates.sqlite").string();
  }

  // The fixture's port name; the unit is plugged once the link is made.
  std::string port(const std::string& name) const { return (_dir / name).string(); }
  void plug(const std::string& name, sim::SimDevice& unit) {
    fs::create_symlink(unit.port(), _dir / name);
  }
  void pull(const std::string& name) { fs::remove(_dir / name); }
  // Another unit behind the name at once, as when the fixture's adapter
  // stays plugged and the port never goes away.
  void swap(const std::string& name, sim::SimDevice& unit) {
    const fs::path staged = _dir / (name + ".next");
    fs::remove(staged);
    fs::create_symlink(unit.port(), staged);
    fs::rename(staged, _dir / name);
  }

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
  testsupport::TestFolder _folder{"tarvex-line-test-"};
  fs::path _dir = _folder.path();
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
    sim::SimDevice first(shelf_unit(4711)), second(shelf_unit(4712));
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
    auto config = shelf_unit(5001 + i);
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
    sim::SimDevice unit(shelf_unit(4711));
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
  auto config = shelf_unit(4712);
  config.faults.corruptRate = 1.0;
  sim::SimDevice unit(config);
  unit.start();
  const std::string shown = port("fixture");
  Program program(line_args({shown}));
  plug("fixture", unit);
  ASSERT_TRUE(program.wait_for_out(shown + "  SN 4712: FAILED while ")) << program.out();
  EXPECT_TRUE(program.wait_for_out("(see the log), remove the unit")) << program.out();
  ASSERT_EQ(unit.mode(), sim::Mode::Bootloader);
  // Asked with the synchronisation byte, which the boot loader synchronised
  // by the update refuses, a few times over: still there, and left alone.
  unit.clear_record();
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const auto got = unit.received();
        return std::count(got.begin(), got.end(), 0x7F) >= 3;
      },
      15s));
  EXPECT_EQ(rows().size(), 1u);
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
  auto config = shelf_unit(4711);
  config.baud = 19200;  // a write that lasts a few seconds
  auto vanishing = std::make_unique<sim::SimDevice>(config);
  sim::SimDevice next(shelf_unit(4712));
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
  auto config = shelf_unit(4711);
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
  sim::SimDevice unit(shelf_unit(4711));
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

// Line mode takes the downgrade rule of the batch run: a unit whose
// firmware is newer than the release is refused before its switch, with its
// failed row, unless --allow-downgrade is given; and the unit must report
// the release's version afterwards.
TEST_F(LineMode, OlderReleaseIsRefusedUnlessAllowed) {
  test_support::ScratchDir keys;
  const auto maker = test_support::make_minisign_key(keys, "maker");
  Bytes image = program_image();
  sim::carry_software_version(image, 3000, 103);
  std::ofstream(imagePath, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  test_support::minisign_sign(maker, imagePath, "device-types=12 software-version=103");
  for (const bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "--allow-downgrade" : "not allowed");
    fs::remove(dbPath);
    auto config = shelf_unit(4711);
    config.normal.softwareVersion = 104;
    sim::SimDevice unit(config);
    unit.start();
    const Bytes before = unit.flash_contents();
    std::vector<std::string> extra{"--trust-key", maker.publicFile};
    if (allow) extra.push_back("--allow-downgrade");
    Program program(line_args({port("fixture")}, extra));
    plug("fixture", unit);
    ASSERT_TRUE(testsupport::wait_until([&] { return rows().size() == 1; }, 30s))
        << program.out() << program.err();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), allow ? 0 : 1) << program.out() << program.err();
    const auto row = rows().at(0);
    EXPECT_EQ(row.image_software_version, 103);
    EXPECT_EQ(row.software_version_before, 104);
    if (allow) {
      EXPECT_EQ(row.outcome, "ok") << row.message;
      EXPECT_EQ(row.software_version_after, 103);
    } else {
      EXPECT_EQ(row.outcome, "failed");
      EXPECT_EQ(row.message,
                "This firmware is older than the one on the unit: software version 103, the "
                "unit has 104.");
      EXPECT_EQ(row.software_version_after, std::nullopt);
      EXPECT_EQ(unit.flash_contents(), before);
      EXPECT_EQ(unit.mode(), sim::Mode::Normal);
      const auto heard = unit.received();
      EXPECT_EQ(std::string(heard.begin(), heard.end()).find("GPROG"), std::string::npos);
    }
    pull("fixture");
  }
}

}  // namespace

namespace {

// An operator takes a finished unit off and puts the next one on at once,
// the port never missing: the next unit is updated, whatever the first one's
// verdict and whatever mode the next one is in. The first is never updated
// again. At 115200 baud, the unit left in its boot loader by a failure is
// asked at the rate it was synchronised at, so it is still known as itself.
TEST_F(LineMode, AUnitSwappedInWithNoGapIsUpdated) {
  struct Case {
    const char* what;
    bool firstFails;
    bool nextBlank;
  };
  for (const Case& c :
       {Case{"after OK, a running unit", false, false}, Case{"after OK, a blank unit", false, true},
        Case{"after FAILED, a running unit", true, false},
        Case{"after FAILED, a blank unit", true, true}}) {
    SCOPED_TRACE(c.what);
    fs::remove(dbPath);
    auto firstConfig = shelf_unit(4701);
    if (c.firstFails) firstConfig.faults.corruptRate = 1.0;
    auto nextConfig = c.nextBlank ? blank_unit() : shelf_unit(4702);
    nextConfig.normal.serialNumber = 4702;
    sim::SimDevice first(firstConfig), next(nextConfig);
    first.start();
    next.start();
    const std::string shown = port("fixture");
    Program program(line_args({shown}, {"--baud", "115200"}));
    plug("fixture", first);
    ASSERT_TRUE(program.wait_for_out(
        shown + (c.firstFails ? "  SN 4701: FAILED while " : "  SN 4701: OK, remove the unit")))
        << program.out();
    // Asked a few times whether it is still the same unit, and it is.
    first.clear_record();
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          const auto got = first.received();
          return std::count(got.begin(), got.end(), c.firstFails ? 0x7F : 0x1B) >= 3;
        },
        15s));
    EXPECT_EQ(rows().size(), 1u) << program.out();
    swap("fixture", next);
    ASSERT_TRUE(program.wait_for_out(shown + "  SN 4702: OK, remove the unit", 30s))
        << program.out();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), c.firstFails ? 1 : 0) << program.out() << program.err();
    const auto all = rows();
    ASSERT_EQ(all.size(), 2u) << program.out();
    EXPECT_EQ(all[0].serial_number, 4701);
    EXPECT_EQ(all[0].outcome, c.firstFails ? "failed" : "ok");
    EXPECT_EQ(all[1].serial_number, 4702);
    EXPECT_EQ(all[1].outcome, "ok");
    EXPECT_EQ(count_of(program.out(), "SN 4701: connecting"), 1u) << program.out();
    const Bytes image = program_image();
    const Bytes flash = next.flash_contents();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    pull("fixture");
  }
}

// Two names of one device, a name and a link to it or a name and a pattern
// that also matches it, count once: one update, one row, the first name
// shown. What a name reaches is looked at afresh: a link pointed at another
// unit is a port of its own again.
TEST_F(LineMode, APortNamedTwiceCountsOnce) {
  struct Case {
    const char* what;
    const char* second;  // as on the command line
    const char* link;    // the name that reaches the same unit
  };
  for (const Case& c : {Case{"a name and a link", "alias", "alias"},
                        Case{"a name and a pattern", "usb-*-port0", "usb-A1B2-port0"}}) {
    SCOPED_TRACE(c.what);
    fs::remove(dbPath);
    sim::SimDevice unit(shelf_unit(4711)), other(shelf_unit(4712));
    unit.start();
    other.start();
    const std::string shown = port("fixture");
    plug("fixture", unit);
    plug(c.link, unit);
    Program program(line_args({shown, port(c.second)}));
    ASSERT_TRUE(program.wait_for_out(shown + "  SN 4711: OK, remove the unit")) << program.out();
    // Asked as finished a few times over, under both names' looks.
    unit.clear_record();
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          const auto got = unit.received();
          return count_of(std::string(got.begin(), got.end()), "\x1b") >= 4;
        },
        15s));
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(count_of(program.out(), "SN 4711: connecting"), 1u) << program.out();
    EXPECT_EQ(program.out().find(port(c.link) + "  SN"), std::string::npos) << program.out();

    swap(c.link, other);
    ASSERT_TRUE(program.wait_for_out(port(c.link) + "  SN 4712: OK, remove the unit", 30s))
        << program.out();
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait(), 0) << program.out() << program.err();
    const auto all = rows();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].port, shown);
    EXPECT_EQ(all[1].port, port(c.link));
    pull("fixture");
    pull(c.link);
  }
}

// The batch run refuses two names of one port before it touches either.
TEST_F(LineMode, TwoNamesOfOnePortAreAUsageErrorInABatchRun) {
  sim::SimDevice unit(shelf_unit(4711));
  unit.start();
  plug("fixture", unit);
  plug("alias", unit);
  unit.clear_record();
  Program program({"--record", dbPath, imagePath, port("fixture"), port("alias")});
  EXPECT_EQ(program.wait(), 2) << program.out() << program.err();
  EXPECT_NE(program.err().find("are the same port"), std::string::npos) << program.err();
  EXPECT_TRUE(unit.received().empty());
  EXPECT_TRUE(rows().empty());
  pull("fixture");
  pull("alias");
}

}  // namespace

namespace {

// A shift: units plugged one after another on four fixtures, in an order, with
// gaps and holds drawn from a seed; good, blank, wrong-type and dying units,
// units left plugged long and units plugged again; SIGTERM while the last one
// writes. The invariants, for every seed: each good or blank unit has
// exactly one row, ok, and its flash holds the image, erased by that update
// alone; a wrong-type unit is never erased or written; a dying unit has no ok
// row; no serial number or chip ID has two ok rows; a unit plugged again is
// "already updated"; the program ends within 30 s of SIGTERM.
// TARVEX_STORM_SEED=N runs seed N instead of the fixed ones.
class LineStorm : public LineMode, public testing::WithParamInterface<unsigned> {};

enum class Kind { Good, Blank, WrongType, Dying, LeftLong, Again };

struct StormUnit {
  Kind kind;
  int serial;
  std::unique_ptr<sim::SimDevice> device;
  unsigned erasesAtVerdict = 0;  // written by its fixture's driver alone
};

TEST_P(LineStorm, EveryUnitOnceAndOnlyWhenUpdated) {
  unsigned seed = GetParam();
  if (const char* given = std::getenv("TARVEX_STORM_SEED")) seed = std::stoul(given);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (run it again: TARVEX_STORM_SEED=" +
               std::to_string(seed) + " production_line_tests --gtest_filter='*LineStorm*')");
  std::mt19937 random(seed);
  const std::vector<std::string> fixtures{"f0", "f1", "f2", "f3"};
  constexpr int kUnits = 22;

  // The units, each given to a fixture; a unit plugged again is one of the
  // good ones already done on the same fixture.
  std::vector<std::unique_ptr<StormUnit>> units;
  // Each fixture's units in order; true: plugged again after its update.
  std::map<std::string, std::vector<std::pair<StormUnit*, bool>>> queue;
  for (int i = 0; i < kUnits; ++i) {
    const std::string& fixture = fixtures[random() % fixtures.size()];
    const unsigned roll = random() % 100;
    Kind kind = roll < 40   ? Kind::Good
                : roll < 55 ? Kind::Blank
                : roll < 65 ? Kind::WrongType
                : roll < 75 ? Kind::Dying
                : roll < 88 ? Kind::LeftLong
                            : Kind::Again;
    if (kind == Kind::Again) {
      StormUnit* earlier = nullptr;
      for (const auto& [u, again] : queue[fixture])
        if (u->kind == Kind::Good && !again) earlier = u;
      if (!earlier) {
        kind = Kind::Good;
      } else {
        queue[fixture].emplace_back(earlier, true);
        continue;
      }
    }
    auto unit = std::make_unique<StormUnit>();
    unit->kind = kind;
    unit->serial = 6000 + i;
    auto config = kind == Kind::Blank ? blank_unit() : shelf_unit(unit->serial);
    config.normal.serialNumber = unit->serial;
    if (kind == Kind::WrongType) config.normal.deviceType = 13;
    // Past the identification, the boot loader's opening and the erase, well
    // inside the 8 KiB of writing.
    if (kind == Kind::Dying) config.faults.silenceAfter = 5000;
    unit->device = std::make_unique<sim::SimDevice>(config);
    unit->device->start();
    queue[fixture].emplace_back(unit.get(), false);
    units.push_back(std::move(unit));
  }
  std::vector<std::string> names;
  for (const auto& f : fixtures) names.push_back(port(f));
  Program program(line_args(names, {"--device-type", "12"}));

  const auto rows_of = [this](int serial) {
    std::vector<record::UpdateRecord> found;
    for (auto& row : rows())
      if (row.serial_number == serial) found.push_back(row);
    return found;
  };
  // One driver per fixture, as one operator each.
  std::vector<std::string> failures;
  std::mutex failuresLock;
  const auto fail = [&](const std::string& what) {
    std::lock_guard guard(failuresLock);
    failures.push_back(what);
  };
  std::vector<std::thread> drivers;
  for (const auto& fixture : fixtures) {
    const unsigned driverSeed = random();
    drivers.emplace_back([&, fixture, driverSeed] {
      std::mt19937 r(driverSeed);
      bool plugged = false;
      std::map<int, std::size_t> alreadyShown;
      for (const auto& [unit, again] : queue[fixture]) {
        // A unit plugged again is pulled for long enough to be seen gone: a
        // quick swap of a unit for itself is the same unit staying.
        const int gapMs = again ? 3000 : std::vector<int>{0, 300, 1000, 3000}[r() % 4];
        if (plugged && gapMs == 0) {
          swap(fixture, *unit->device);
        } else {
          if (plugged) pull(fixture);
          std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
          plug(fixture, *unit->device);
        }
        plugged = true;
        const std::string name = "SN " + std::to_string(unit->serial);
        const std::string line = port(fixture) + "  " + name;
        if (again) {
          if (!testsupport::wait_until(
                  [&] {
                    return count_of(program.out(), line + ": already updated, remove the unit") >
                           alreadyShown[unit->serial];
                  },
                  30s))
            fail(fixture + ": " + name + " plugged again was not told already updated");
          ++alreadyShown[unit->serial];
          if (unit->device->bootloader().erase_commands() != unit->erasesAtVerdict)
            fail(fixture + ": " + name + " erased again");
        } else if (!testsupport::wait_until([&] { return !rows_of(unit->serial).empty(); }, 60s)) {
          fail(fixture + ": no row for " + name + "\n" + program.out());
          return;
        } else {
          unit->erasesAtVerdict = unit->device->bootloader().erase_commands();
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(unit->kind == Kind::LeftLong ? 4000 : r() % 1000));
      }
    });
  }
  for (auto& driver : drivers) driver.join();
  for (const auto& failure : failures) ADD_FAILURE() << failure;

  // The last unit: SIGTERM while it writes; it finishes.
  auto lastConfig = shelf_unit(6999);
  lastConfig.baud = 19200;  // a write that lasts a few seconds
  sim::SimDevice last(lastConfig);
  last.start();
  swap("f0", last);
  EXPECT_TRUE(program.wait_for_out(port("f0") + "  SN 6999: writing", 30s)) << program.out();
  program.signal(SIGTERM);
  const auto signalled = std::chrono::steady_clock::now();
  const int status = program.wait(40s);
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 30s);
  EXPECT_EQ(status, 1) << program.out() << program.err();

  std::map<int, int> okRows;
  std::map<std::string, int> okChips;
  for (const auto& row : rows()) {
    if (row.outcome != "ok") continue;
    if (row.serial_number) ++okRows[*row.serial_number];
    if (row.chip_uid) ++okChips[*row.chip_uid];
  }
  for (const auto& [serial, count] : okRows) EXPECT_EQ(count, 1) << "SN " << serial;
  for (const auto& [chip, count] : okChips) EXPECT_EQ(count, 1) << "chip " << chip;
  EXPECT_EQ(okRows[6999], 1);
  const Bytes image = program_image();
  for (const auto& unit : units) {
    SCOPED_TRACE("SN " + std::to_string(unit->serial));
    const auto mine = rows_of(unit->serial);
    auto& device = *unit->device;
    switch (unit->kind) {
      case Kind::Good:
      case Kind::Blank:
      case Kind::LeftLong:
      case Kind::Again: {
        if (unit->kind != Kind::Again && mine.empty()) break;  // told by its driver
        ASSERT_EQ(mine.size(), 1u) << program.out();
        EXPECT_EQ(mine[0].outcome, "ok") << mine[0].message;
        const Bytes flash = device.flash_contents();
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
        // Erased by its one update, never after its verdict.
        EXPECT_EQ(device.bootloader().erase_commands(), unit->erasesAtVerdict);
        break;
      }
      case Kind::WrongType:
        ASSERT_EQ(mine.size(), 1u) << program.out();
        EXPECT_EQ(mine[0].outcome, "failed");
        EXPECT_EQ(device.bootloader().erase_commands(), 0u);
        EXPECT_EQ(device.bootloader().write_commands(), 0u);
        EXPECT_EQ(device.mode(), sim::Mode::Normal);
        break;
      case Kind::Dying:
        for (const auto& row : mine) EXPECT_NE(row.outcome, "ok");
        break;
    }
  }
  for (const auto& f : fixtures) pull(f);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LineStorm, testing::Values(1u, 2u, 3u));

}  // namespace
