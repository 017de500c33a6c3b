// The station window in process, as the program opens it: its command line
// read and checked, the real line run behind it on simulated units on real
// pseudo-terminals, plugged and pulled by making and removing the link that
// names the fixture's port. The tiles are read as drawn: their texts, and
// their colour from a screenshot.
#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/image.h>
#include <wx/tglbtn.h>
#include <wx/utils.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "record/update_record.h"
#include "sim/sim_device.h"
#include "station/station_app.h"
#include "station/station_frame.h"
#include "station/station_options.h"
#include "support/sim_units.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using production::PortState;
using production::PortView;
using station::TileColour;
using testsupport::blank_unit;
using testsupport::program_image;
using testsupport::shelf_unit;

// Pumps the window's events until the condition holds or the time is up.
bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds within = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    wxYield();
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : " | ") + line;
  return text;
}

// The screen as it is now, as the operator sees it, taken by ImageMagick's
// import from the X server: what the server shows, not what the program
// believes it drew.
wxImage screenshot() {
  static int taken = 0;
  const std::string file =
      (fs::temp_directory_path() /
       ("tarvex-station-shot-" + std::to_string(getpid()) + "-" + std::to_string(++taken) + ".png"))
          .string();
  wxImage image;
  if (std::system(("import -window root " + file + " 2>/dev/null").c_str()) == 0) {
    if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
    image.LoadFile(file, wxBITMAP_TYPE_PNG);
  }
  fs::remove(file);
  return image;
}

// The colour most of the tile's background strip has in the screenshot.
wxColour strip_colour(const wxImage& shot, const station::Tile& tile) {
  const wxRect strip = tile.background_strip();
  const wxPoint origin = tile.GetScreenPosition();
  std::map<unsigned long, int> votes;
  for (int y = strip.y; y < strip.y + strip.height; y += 2) {
    for (int x = strip.x; x < strip.x + strip.width; x += 3) {
      const int sx = origin.x + x, sy = origin.y + y;
      if (sx < 0 || sy < 0 || sx >= shot.GetWidth() || sy >= shot.GetHeight()) continue;
      const unsigned long rgb = (static_cast<unsigned long>(shot.GetRed(sx, sy)) << 16) |
                                (static_cast<unsigned long>(shot.GetGreen(sx, sy)) << 8) |
                                shot.GetBlue(sx, sy);
      ++votes[rgb];
    }
  }
  if (votes.empty()) return wxColour();
  const auto most = std::max_element(
      votes.begin(), votes.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return wxColour(static_cast<unsigned char>(most->first >> 16),
                  static_cast<unsigned char>(most->first >> 8 & 0xff),
                  static_cast<unsigned char>(most->first & 0xff));
}

bool near(const wxColour& a, const wxColour& b) {
  return std::abs(a.Red() - b.Red()) <= 12 && std::abs(a.Green() - b.Green()) <= 12 &&
         std::abs(a.Blue() - b.Blue()) <= 12;
}

std::string rgb_text(const wxColour& colour) {
  return "(" + std::to_string(colour.Red()) + "," + std::to_string(colour.Green()) + "," +
         std::to_string(colour.Blue()) + ")";
}

class StationShift : public testing::Test {
 protected:
  void SetUp() override {
    imagePath = (_dir / "firmware.bin").string();
    testsupport::write_bytes(imagePath, program_image());
    dbPath = (_dir / "line3.sqlite").string();
  }
  void TearDown() override {
    if (frame) {
      // Off the screen before the next test's screenshots.
      frame->Hide();
      frame->Destroy();
      pump_until([] { return false; }, 100ms);
      wxTheApp->ProcessIdle();
      frame = nullptr;
    }
  }

  std::string port(const std::string& name) const { return (_dir / name).string(); }
  void plug(const std::string& name, sim::SimDevice& unit) {
    fs::create_symlink(unit.port(), _dir / name);
  }
  void pull(const std::string& name) { fs::remove(_dir / name); }
  // Another unit on the fixture at once: the link changes in one step.
  void swap(const std::string& name, sim::SimDevice& unit) {
    fs::create_symlink(unit.port(), _dir / (name + ".new"));
    fs::rename(_dir / (name + ".new"), _dir / name);
  }

  std::vector<record::UpdateRecord> rows() {
    if (!fs::exists(dbPath)) return {};
    record::SqliteRecord store(dbPath);
    auto all = store.history();
    std::reverse(all.begin(), all.end());
    return all;
  }

  // Opens the station as the program does with these arguments.
  void open(const std::vector<std::string>& args) {
    station::StationStart start;
    std::ostringstream out, err;
    const auto status = station::prepare_station(args, out, err, start);
    if (status) throw std::runtime_error("refused: " + err.str());
    station::ShiftHooks hooks;
    hooks.ended = [this](const station::EndReport& end) { endStatus = end.status; };
    // A test never ends its own process.
    hooks.endProcess = [](int status) { ADD_FAILURE() << "ended at once with " << status; };
    hooks.askEndWhenDone = [this](wxWindow*) {
      ++questions;
      return answer;
    };
    frame = station::open_station(std::move(start), std::move(hooks));
    frame->Show();
    if (!pump_until([&] { return frame->IsShownOnScreen(); }, 10s))
      throw std::runtime_error("the window was never shown");
  }
  std::vector<std::string> args(const std::vector<std::string>& ports,
                                const std::vector<std::string>& extra = {}) {
    std::vector<std::string> all{"--record", dbPath};
    all.insert(all.end(), extra.begin(), extra.end());
    all.push_back(imagePath);
    all.insert(all.end(), ports.begin(), ports.end());
    return all;
  }

  // Pumps the window's events until the condition holds, and keeps what
  // each tile showed on the way: every set of texts, and the colour drawn for
  // each state, from a screenshot taken once the tile has drawn that state.
  bool follow_until(const std::function<bool()>& condition,
                    std::chrono::milliseconds within = 40s) {
    return pump_until(
        [&] {
          watch_tiles();
          return condition();
        },
        within);
  }
  void watch_tiles() {
    if (!frame) return;
    for (auto* each : frame->tiles()) {
      const std::string& name = each->view().port;
      auto& texts = seen[name];
      if (texts.empty() || texts.back() != each->texts()) texts.push_back(each->texts());
      const PortState state = each->view().state;
      if (drawn[name].count(state) > 0) continue;
      // Once the tile has painted its state: what the screen shows of it.
      if (each->painted_colour() == station::tile_look(each->view()).colour)
        drawn[name][state] = strip_colour(screenshot(), *each);
    }
  }
  bool ever_read(const std::string& name, const std::string& text) {
    for (const auto& texts : seen[port(name)])
      if (std::find(texts.begin(), texts.end(), text) != texts.end()) return true;
    return false;
  }
  // The colour the tile was seen drawn in while in this state.
  std::string drawn_check(const std::string& name, PortState state, TileColour colour) {
    const auto& colours = drawn[port(name)];
    const auto found = colours.find(state);
    if (found == colours.end()) {
      const auto& shown = tile(name);
      return name + ": never seen drawn in that state; now in state " +
             std::to_string(static_cast<int>(shown.view().state)) + ", painted " +
             std::to_string(shown.painted_colour() ? static_cast<int>(*shown.painted_colour())
                                                   : -1) +
             ", " + std::to_string(shown.paints()) + " paints";
    }
    if (near(found->second, station::background_of(colour))) return "";
    return name + ": " + rgb_text(found->second) + " drawn, expected " +
           rgb_text(station::background_of(colour));
  }

  station::Tile& tile(const std::string& name) {
    station::Tile* found = frame->tile(port(name));
    if (!found) throw std::runtime_error("no tile for " + name);
    return *found;
  }
  bool tile_reads(const std::string& name, PortState state, const std::string& text,
                  std::chrono::milliseconds within = 40s) {
    return follow_until(
        [&] {
          const auto* shown = frame->tile(port(name));
          if (!shown || shown->view().state != state) return false;
          const auto texts = shown->texts();
          return text.empty() || std::find(texts.begin(), texts.end(), text) != texts.end();
        },
        within);
  }
  std::string tiles_text() {
    std::string text;
    for (const auto* each : frame->tiles()) text += "\n  " + joined(each->texts());
    return text;
  }

  std::string imagePath;
  std::string dbPath;
  station::StationFrame* frame = nullptr;
  std::optional<int> endStatus;
  int questions = 0;
  bool answer = false;
  std::map<std::string, std::vector<std::vector<std::string>>> seen;
  std::map<std::string, std::map<PortState, wxColour>> drawn;

 private:
  testsupport::TestFolder _folder{"tarvex-station-test-"};
  fs::path _dir = _folder.path();
};

// What each state looks like: a colour of its own and the words that say it
// without colour.
TEST(StationTiles, EachStateHasItsColourAndWords) {
  struct Case {
    PortState state;
    TileColour colour;
    std::vector<std::string> lines;
  };
  PortView view;
  view.port = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K5X2Q-if00-port0";
  view.shortName = production::short_port_name(view.port);
  view.unitLabel = "SN 4711";
  view.step = "writing";
  view.percent = 42;
  view.seconds = 12.34;
  view.reason = "The device is of type 13; this image is for type 12.";
  const std::vector<Case> cases{
      {PortState::Waiting, TileColour::Grey, {"waiting for a unit", view.reason}},
      {PortState::Updating, TileColour::Blue, {"SN 4711", "writing 42 %"}},
      {PortState::Ok, TileColour::Green, {"OK, remove the unit", "SN 4711", "12.3 s"}},
      {PortState::Failed, TileColour::Red, {"FAILED, remove the unit", view.reason}},
      {PortState::AlreadyUpdated,
       TileColour::GreenOutline,
       {"already updated, remove the unit", "SN 4711"}},
      {PortState::Absent, TileColour::Dark, {"no adapter"}},
      {PortState::Interrupted, TileColour::Amber, {"interrupted, remove the unit", "SN 4711"}},
  };
  std::map<TileColour, int> colours;
  for (const auto& c : cases) {
    view.state = c.state;
    const auto look = station::tile_look(view);
    EXPECT_EQ(look.colour, c.colour) << static_cast<int>(c.state);
    EXPECT_EQ(look.lines, c.lines) << static_cast<int>(c.state);
    EXPECT_EQ(look.percent, c.state == PortState::Updating ? 42 : -1);
    ++colours[look.colour];
  }
  EXPECT_EQ(colours.size(), cases.size()) << "two states share a colour";
  for (const auto& [colour, count] : colours) {
    for (const auto& [other, more] : colours) {
      if (colour != other) {
        EXPECT_NE(station::background_of(colour), station::background_of(other));
      }
    }
  }
  view.state = PortState::Updating;
  view.unitLabel = "Blank unit";
  view.percent = -1;
  view.step = "boot loader";
  EXPECT_EQ(station::tile_look(view).lines,
            (std::vector<std::string>{"Blank unit", "boot loader"}));
}

// A storm of reports on the window's thread, as a line run of eight fixtures
// could send them: the tiles keep these invariants at every moment. A tile's
// colour is its state's; progress alone is drawn at most ten times a
// second; a change of state is drawn at once; the tile shows the last report.
TEST_F(StationShift, StormOfReportsKeepsTheTilesTrue) {
  // TARVEX_STORM_SEED repeats a run.
  const char* given = std::getenv("TARVEX_STORM_SEED");
  const unsigned seed = given ? static_cast<unsigned>(std::stoul(given))
                              : static_cast<unsigned>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Also before anything can go wrong, for a run that does not get to report.
  std::printf("storm seed %u\n", seed);
  std::mt19937 random(seed);
  std::vector<std::string> ports;
  for (int i = 0; i < 8; ++i) ports.push_back(port("fixture-" + std::to_string(i)));
  station::HeaderFacts facts;
  facts.imageName = "firmware.bin";
  frame = new station::StationFrame(facts, ports, {});
  frame->Show();
  ASSERT_TRUE(pump_until([&] { return frame->IsShownOnScreen(); }, 10s));
  ASSERT_EQ(frame->tiles().size(), 8u);
  const std::vector<PortState> states{PortState::Waiting, PortState::Updating,
                                      PortState::Ok,      PortState::Failed,
                                      PortState::Absent,  PortState::AlreadyUpdated};
  std::map<std::string, PortView> last;
  for (const auto& name : ports) {
    last[name].port = name;
    last[name].shortName = production::short_port_name(name);
  }
  const auto begin = std::chrono::steady_clock::now();
  std::map<std::string, int> paintsAtStart, stateChanges;
  pump_until([] { return false; }, 200ms);
  for (auto* each : frame->tiles()) paintsAtStart[each->view().port] = each->paints();
  while (std::chrono::steady_clock::now() - begin < 2s) {
    PortView view = last[ports[random() % ports.size()]];
    if (random() % 40 == 0) {
      view.state = states[random() % states.size()];
      ++stateChanges[view.port];
    }
    view.step = "writing";
    view.percent = static_cast<int>(random() % 101);
    view.unitLabel = "SN " + std::to_string(4000 + random() % 100);
    frame->take(station::PortReport{view});
    last[view.port] = view;
    const auto* shown = frame->tile(view.port);
    ASSERT_EQ(shown->colour(), station::tile_look(view).colour);
    if (random() % 8 == 0) wxYield();
  }
  // The last round of progress is drawn too.
  ASSERT_TRUE(pump_until(
      [&] {
        const auto tiles = frame->tiles();
        return std::all_of(tiles.begin(), tiles.end(), [&](const auto* each) {
          const PortView& view = last[each->view().port];
          std::vector<std::string> texts{view.shortName};
          const auto lines = station::tile_look(view).lines;
          texts.insert(texts.end(), lines.begin(), lines.end());
          return each->texts() == texts;
        });
      },
      2s));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  for (auto* each : frame->tiles()) {
    const int paints = each->paints() - paintsAtStart[each->view().port];
    // Ten progress rounds a second, one paint per change of state, and the
    // paints the toolkit asks for itself.
    EXPECT_LE(paints, static_cast<int>(seconds * 10) + stateChanges[each->view().port] + 4)
        << each->view().port;
  }
}

// The shift of the issue: a good unit, a blank unit, one of another type
// and one that dies in the middle of its write, one on each fixture.
TEST_F(StationShift, FourUnitsEachTileReachesItsState) {
  sim::SimDevice good(shelf_unit(4711));
  auto blankConfig = blank_unit();
  // What the new firmware answers once it runs.
  blankConfig.normal.serialNumber = 4712;
  sim::SimDevice blank(blankConfig);
  sim::SimDevice wrongType(shelf_unit(4713, 13));
  auto dyingConfig = shelf_unit(4714);
  // Past the identification, the boot loader's opening and the erase, well
  // inside the 8 KiB of writing.
  dyingConfig.faults.silenceAfter = 5000;
  sim::SimDevice dying(dyingConfig);
  for (auto* unit : {&good, &blank, &wrongType, &dying}) unit->start();
  open(args({port("a"), port("b"), port("c"), port("d")}, {"--device-type", "12"}));
  ASSERT_EQ(frame->tiles().size(), 4u);
  EXPECT_TRUE(frame->GetTitle().StartsWith("Tarvex Station"));
  EXPECT_NE(frame->GetTitle().Find("firmware.bin"), wxNOT_FOUND);
  EXPECT_EQ(frame->record_line(), "Record: " + fs::absolute(dbPath).lexically_normal().string());
  EXPECT_EQ(frame->image_line(), "firmware.bin (8192 bytes)");
  // No link yet: as a fixture whose adapter is unplugged.
  ASSERT_TRUE(tile_reads("a", PortState::Absent, "no adapter")) << tiles_text();

  plug("a", good);
  plug("b", blank);
  plug("c", wrongType);
  plug("d", dying);
  EXPECT_TRUE(tile_reads("a", PortState::Ok, "OK, remove the unit")) << tiles_text();
  EXPECT_TRUE(tile_reads("b", PortState::Ok, "OK, remove the unit")) << tiles_text();
  EXPECT_TRUE(tile_reads("c", PortState::Failed, "FAILED, remove the unit")) << tiles_text();
  // A unit that died is soon taken to be gone: its tile waits again.
  EXPECT_TRUE(follow_until([&] { return drawn[port("d")].count(PortState::Failed) > 0; }, 60s))
      << tiles_text();
  EXPECT_EQ(tile("a").texts()[2], "SN 4711");
  EXPECT_EQ(tile("b").texts()[2], "SN 4712");
  EXPECT_TRUE(ever_read("b", "Blank unit"));
  EXPECT_EQ(tile("a").texts()[0], "a");
  // The reasons, one line each.
  EXPECT_NE(tile("c").texts()[2].find("type 13"), std::string::npos) << tiles_text();
  EXPECT_TRUE(ever_read("d", "FAILED, remove the unit"));
  bool reasonShown = false;
  for (const auto& texts : seen[port("d")])
    reasonShown = reasonShown || (texts.size() >= 3 && texts[1] == "FAILED, remove the unit" &&
                                  texts[2].find("writing") != std::string::npos);
  EXPECT_TRUE(reasonShown) << tiles_text();
  ASSERT_TRUE(follow_until([&] { return frame->counts_line().rfind("OK 2   FAILED 2", 0) == 0; }))
      << frame->counts_line();
  EXPECT_NE(frame->counts_line().find("Yield 50 %"), std::string::npos) << frame->counts_line();
  EXPECT_NE(frame->counts_line().find("Last hour 4"), std::string::npos) << frame->counts_line();

  // The colour as drawn, in a strip of each tile away from its text, once
  // the last change has been drawn.
  const std::vector<std::tuple<std::string, PortState, TileColour>> colours{
      {"a", PortState::Absent, TileColour::Dark},
      {"a", PortState::Ok, TileColour::Green},
      {"b", PortState::Ok, TileColour::Green},
      {"c", PortState::Failed, TileColour::Red},
      {"d", PortState::Failed, TileColour::Red}};
  follow_until(
      [&] {
        return std::all_of(colours.begin(), colours.end(), [&](const auto& each) {
          return drawn[port(std::get<0>(each))].count(std::get<1>(each)) > 0;
        });
      },
      5s);
  for (const auto& [name, state, colour] : colours) EXPECT_EQ(drawn_check(name, state, colour), "");

  // The details: hidden at first, one summary line per unit.
  EXPECT_FALSE(frame->details_shown());
  frame->details_button()->SetValue(true);
  wxCommandEvent toggle(wxEVT_TOGGLEBUTTON, frame->details_button()->GetId());
  toggle.SetEventObject(frame->details_button());
  toggle.SetInt(1);
  frame->details_button()->ProcessWindowEvent(toggle);
  EXPECT_TRUE(frame->details_shown());
  int unitLines = 0;
  for (const auto& line : frame->log_lines())
    for (const auto& name : {"a", "b", "c", "d"})
      if (line.rfind(port(name) + "  ", 0) == 0) ++unitLines;
  EXPECT_EQ(unitLines, 4) << joined(frame->log_lines());

  const auto all = rows();
  ASSERT_EQ(all.size(), 4u);
  std::map<std::string, std::string> outcomes;
  for (const auto& row : all) outcomes[row.port] = row.outcome;
  EXPECT_EQ(outcomes[port("a")], "ok");
  EXPECT_EQ(outcomes[port("b")], "ok");
  EXPECT_EQ(outcomes[port("c")], "failed");
  EXPECT_EQ(outcomes[port("d")], "failed");

  frame->end_shift();
  ASSERT_TRUE(pump_until([&] { return endStatus.has_value(); }, 30s));
  EXPECT_EQ(*endStatus, 1);
}

// A unit taken off and the next put on in one move: the tile goes from the
// first unit's OK to the second unit's update.
TEST_F(StationShift, SwapWithNoGapShowsTheNextUnitUpdating) {
  sim::SimDevice first(shelf_unit(4801)), second(shelf_unit(4802));
  first.start();
  second.start();
  open(args({port("a")}));
  plug("a", first);
  ASSERT_TRUE(tile_reads("a", PortState::Ok, "SN 4801")) << tiles_text();
  swap("a", second);
  EXPECT_TRUE(tile_reads("a", PortState::Updating, "SN 4802", 20s)) << tiles_text();
  EXPECT_TRUE(tile_reads("a", PortState::Ok, "SN 4802")) << tiles_text();
  frame->end_shift();
  ASSERT_TRUE(pump_until([&] { return endStatus.has_value(); }, 30s));
  EXPECT_EQ(*endStatus, 0);
  EXPECT_EQ(rows().size(), 2u);
}

// End shift and closing while a unit writes: a close asks first, No goes
// on; End shift lets the unit finish, then the window's run ends with every
// row in the record.
TEST_F(StationShift, EndShiftWhileAUnitWritesLetsItFinish) {
  auto slowConfig = shelf_unit(4901);
  slowConfig.baud = 19200;  // some seconds of writing
  sim::SimDevice slow(slowConfig), quick(shelf_unit(4902));
  slow.start();
  quick.start();
  open(args({port("a"), port("b")}));
  plug("b", quick);
  ASSERT_TRUE(tile_reads("b", PortState::Ok, "SN 4902")) << tiles_text();
  plug("a", slow);
  ASSERT_TRUE(pump_until([&] { return station::being_written(tile("a").view()); }, 40s))
      << tiles_text();

  answer = false;
  EXPECT_FALSE(frame->Close());
  EXPECT_EQ(questions, 1);
  EXPECT_FALSE(frame->ending());
  EXPECT_TRUE(frame->end_shift_button()->IsEnabled());

  frame->end_shift();
  EXPECT_FALSE(frame->end_shift_button()->IsEnabled());
  EXPECT_TRUE(frame->ending());
  ASSERT_TRUE(pump_until([&] { return endStatus.has_value(); }, 60s)) << tiles_text();
  EXPECT_EQ(*endStatus, 0);
  const auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& row : all) EXPECT_EQ(row.outcome, "ok") << row.port;
  EXPECT_EQ(questions, 1);
}

// Yes to the close question ends the shift as End shift does.
TEST_F(StationShift, YesToTheCloseQuestionEndsTheShiftWhenTheUnitIsDone) {
  auto slowConfig = shelf_unit(4911);
  slowConfig.baud = 19200;
  sim::SimDevice slow(slowConfig);
  slow.start();
  open(args({port("a")}));
  plug("a", slow);
  ASSERT_TRUE(pump_until([&] { return station::being_written(tile("a").view()); }, 40s))
      << tiles_text();
  answer = true;
  EXPECT_FALSE(frame->Close());  // the window stays until the run has ended
  EXPECT_EQ(questions, 1);
  EXPECT_TRUE(frame->ending());
  ASSERT_TRUE(pump_until([&] { return endStatus.has_value(); }, 60s)) << tiles_text();
  EXPECT_EQ(*endStatus, 0);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].outcome, "ok");
}

// A shift in progress on four fixtures, as the manual shows it: one unit
// updating, one OK, one FAILED, one fixture waiting. TARVEX_STATION_SHOT
// names the file the picture is saved in.
TEST_F(StationShift, ShiftInProgressAsTheManualShowsIt) {
  auto slowConfig = shelf_unit(5103);
  slowConfig.baud = 9600;
  sim::SimDevice ok(shelf_unit(5101)), wrongType(shelf_unit(5102, 13)), slow(slowConfig);
  // An adapter with no unit on it: its line answers nothing.
  sim::SimDevice empty(shelf_unit(5104));
  for (auto* unit : {&ok, &wrongType, &slow, &empty}) unit->start();
  empty.set_silent(true);
  plug("fixture-4", empty);
  open(args({port("fixture-1"), port("fixture-2"), port("fixture-3"), port("fixture-4")},
            {"--device-type", "12"}));
  plug("fixture-1", ok);
  plug("fixture-2", wrongType);
  ASSERT_TRUE(tile_reads("fixture-1", PortState::Ok, "OK, remove the unit")) << tiles_text();
  ASSERT_TRUE(tile_reads("fixture-2", PortState::Failed, "FAILED, remove the unit"))
      << tiles_text();
  ASSERT_TRUE(tile_reads("fixture-4", PortState::Waiting, "waiting for a unit")) << tiles_text();
  plug("fixture-3", slow);
  ASSERT_TRUE(pump_until(
      [&] {
        const auto& view = tile("fixture-3").view();
        return view.step == "writing" && view.percent >= 30;
      },
      60s))
      << tiles_text();
  pump_until([] { return false; }, 300ms);
  const wxImage shot = screenshot();
  const std::map<std::string, TileColour> expected{{"fixture-1", TileColour::Green},
                                                   {"fixture-2", TileColour::Red},
                                                   {"fixture-3", TileColour::Blue},
                                                   {"fixture-4", TileColour::Grey}};
  for (const auto& [name, colour] : expected) {
    const wxColour seen = strip_colour(shot, tile(name));
    EXPECT_TRUE(near(seen, station::background_of(colour)))
        << name << ": " << rgb_text(seen) << " drawn, expected "
        << rgb_text(station::background_of(colour));
  }
  if (const char* file = std::getenv("TARVEX_STATION_SHOT")) {
    const wxRect rect = frame->GetScreenRect();
    EXPECT_TRUE(shot.GetSubImage(rect.Intersect(wxRect(0, 0, shot.GetWidth(), shot.GetHeight())))
                    .SaveFile(file, wxBITMAP_TYPE_PNG));
  }
  frame->end_shift();
  ASSERT_TRUE(pump_until([&] { return endStatus.has_value(); }, 60s)) << tiles_text();
  EXPECT_EQ(*endStatus, 1);
  EXPECT_EQ(rows().size(), 3u);
}

}  // namespace
