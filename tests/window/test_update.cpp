// The firmware update through the real window: its handlers driven as an
// operator would press the buttons, the simulated device on a real
// pseudo-terminal, real worker threads. What the log says, which controls
// are enabled in each phase, what ends up in flash, and what closing asks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "devicelink/driver.h"
#include "sim/sim_device.h"
#include "window/gui_test_support.h"
#include "window/tarvex_flash_firmware.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;
using window::Frame;

constexpr milliseconds kPatience{30000};
const std::string kSuccess =
    "The firmware was updated successfully. Please turn the device off and disconnect it from "
    "this computer.";
const std::string kGiveUp =
    "The firmware of your device still has errors. Please contact the manufacturer of your "
    "device.";

Bytes random_image(std::size_t size, unsigned seed = 11) {
  Bytes image(size);
  std::mt19937 rng(seed);
  for (auto& b : image) b = static_cast<std::uint8_t>(rng());
  return image;
}

// Runs a callback when a given line is logged, inside the handler that logs
// it: the place to pull the plug at an exact step.
class LogHook : public window::LogSubscriber {
 public:
  void log(const std::string& text) override {
    if (text == line && action) {
      auto run = std::move(action);
      action = nullptr;
      run();
    }
  }
  std::string line;
  std::function<void()> action;
};

// Enable states of the phases, in a fixed order of controls: port caption,
// refresh, port choice, Connect, Open, Keep Device Settings, Update, LED.
using Phase = std::vector<bool>;
const Phase kIdle = {true, true, true, true, true, true, false, false};
const Phase kConnecting = {true, true, true, false, false, true, false, false};
const Phase kConnected = {false, false, false, false, false, true, true, true};
const Phase kFlashing = {false, false, false, false, false, false, false, true};

class UpdateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (frame && closing()) {
      wxTheApp->ProcessIdle();
    } else if (frame) {
      frame->logger.unregister(&hook);
      frame->Destroy();
      wxTheApp->ProcessIdle();
    }
    if (device) device->stop();
  }

  void start(sim::SimConfig config = {}) {
    if (config.bootloader.flashSize == 64 * 1024) config.bootloader.flashSize = 16 * 1024;
    config.image = Bytes(3000, 0x5A);  // the firmware running before the update
    device = std::make_unique<sim::SimDevice>(config);
    port = device->start();
    frame = new Frame("Tarvex Firmware Update", wxSize(800, 600),
                      [p = port] { return std::vector<std::string>{p}; });
    frame->askExit = [this](wxWindow*) {
      ++questions;
      return answer;
    };
    frame->logger.register_(&hook);
    frame->firmware = image;
    frame->check_connect_button();
    frame->Show();
    frame->Raise();
    guitest::pump_until([&] { return frame->IsShownOnScreen(); });
  }

  // Close() went ahead: the frame waits for deletion.
  bool closing() const { return wxPendingDelete.Member(frame); }

  void click(wxWindow* control) {
    ASSERT_TRUE(control->IsEnabled()) << "a disabled control cannot be clicked";
    wxCommandEvent ev(wxEVT_BUTTON, control->GetId());
    ev.SetEventObject(control);
    control->ProcessWindowEvent(ev);
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string text = frame->log->GetValue().utf8_string();
    std::size_t from = 0;
    for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
      out.push_back(text.substr(from, nl - from));
    }
    return out;
  }

  // The log from the first "Connecting to port ..." on.
  std::vector<std::string> from_connect() const {
    auto all = lines();
    auto first = std::find(all.begin(), all.end(), connecting());
    return {first, all.end()};
  }

  long count(const std::string& line) const {
    const auto all = lines();
    return std::count(all.begin(), all.end(), line);
  }

  // Pumps the main loop until the line has been logged n times in all.
  bool logged(const std::string& line, long n = 1, milliseconds within = kPatience) {
    return guitest::pump_until([&] { return count(line) >= n; }, within);
  }

  Phase phase() const {
    return {frame->portCaption->IsEnabled(),    frame->refreshButton->IsEnabled(),
            frame->portSelect->IsEnabled(),     frame->connectButton->IsEnabled(),
            frame->fileOpenButton->IsEnabled(), frame->keepSettings->IsEnabled(),
            frame->updateButton->IsEnabled(),   frame->connectedLed->GetState()};
  }

  std::string connecting() const { return "Connecting to port " + port + "..."; }
  std::string established() const {
    return "Connection established to device on port " + port + ".";
  }

  void connect() {
    const long before = count(established());
    click(frame->connectButton);
    ASSERT_TRUE(logged(established(), before + 1));
  }

  std::vector<std::string> identity(const std::string& buildId) const {
    return {established(),
            "Device Type: 12",
            "Serial Number: 4711",
            "Software Version: 103",
            "Firmware ID: " + buildId,
            "Firmware Build Time: Mar 18 2024 14:05:33"};
  }

  std::string running_build_id() {
    devicelink::Driver driver(port);
    driver.readConfig();
    driver.readBuildId();
    return driver.buildId.value_or("");
  }

  Bytes image = random_image(6 * 1024);
  std::unique_ptr<sim::SimDevice> device;
  std::string port;
  Frame* frame = nullptr;
  LogHook hook;
  int questions = 0;
  int answer = wxYES;
};

const std::vector<std::string> kFlashStart = {
    "Switching to firmware flashing mode...",
    "Switched to firmware flashing mode.",
    "Connecting to boot-loader...",
    "Connection to boot-loader established.",
    window::UPDATE_WARNING_TEXT,
};
const std::vector<std::string> kEraseWriteVerify = {
    "Erasing firmware flash...",      "Erasing firmware flash finished.",
    "Writing firmware into flash...", "Writing firmware into flash finished.",
    "Verifying firmware...",
};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST_F(UpdateTest, WholeUpdateLogsEveryStepAndKeepsTheSettingsPages) {
  start();
  const Bytes settingsBefore = [&] {
    const Bytes flash = device->flash_contents();
    return Bytes(flash.end() - 8 * 1024, flash.end());
  }();
  EXPECT_EQ(phase(), kIdle);

  frame->refreshButton->SetFocus();
  ASSERT_TRUE(guitest::pump_until([&] { return wxWindow::FindFocus() == frame->refreshButton; }));
  click(frame->connectButton);
  EXPECT_EQ(lines().back(), connecting());
  EXPECT_TRUE(guitest::pump_until([&] { return wxWindow::FindFocus() == frame->keepSettings; },
                                  milliseconds(2000)))
      << "focus on " << (wxWindow::FindFocus() ? wxWindow::FindFocus()->GetLabel() : "nothing");
  EXPECT_FALSE(frame->fileOpenButton->IsEnabled());
  ASSERT_TRUE(logged("Firmware Build Time: Mar 18 2024 14:05:33"));
  const std::string oldId = frame->connection->get_driver()->buildId.value_or("");
  EXPECT_EQ(phase(), kConnected);
  EXPECT_EQ(frame->driverSn->GetLabel(), "Serial Number: 4711");

  frame->keepSettings->SetValue(true);
  click(frame->updateButton);
  EXPECT_EQ(phase(), (Phase{false, false, false, false, false, false, false, true}));
  ASSERT_TRUE(logged("Erasing firmware flash..."));
  EXPECT_EQ(phase(), kFlashing);
  ASSERT_TRUE(logged("Connection closed.", 2));

  const std::string newId = running_build_id();
  EXPECT_NE(newId, oldId);
  EXPECT_EQ(from_connect(),
            joined({{connecting()},
                    identity(oldId),
                    kFlashStart,
                    kEraseWriteVerify,
                    {"Verification OK.", kSuccess, connecting(), "Connection closed."},
                    identity(newId),
                    {"Connection closed."}}));
  EXPECT_EQ(phase(), kIdle);
  EXPECT_FALSE(frame->disconnectAfterConnect);
  EXPECT_EQ(frame->textDoing->GetLabel(), "Verifying finished.");
  EXPECT_EQ(frame->progress->GetRange(), static_cast<int>(image.size()));
  EXPECT_EQ(frame->progress->GetValue(), static_cast<int>(image.size()));

  const Bytes flash = device->flash_contents();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_EQ(Bytes(flash.end() - 8 * 1024, flash.end()), settingsBefore);

  frame->Close();
  EXPECT_EQ(questions, 0);  // the boot-loader link is closed
}

TEST_F(UpdateTest, WithoutKeepingSettingsTheWholeFlashIsErased) {
  start();
  image = random_image(16 * 1024 - 100);  // reaches into the settings pages
  frame->firmware = image;
  connect();
  click(frame->updateButton);
  ASSERT_TRUE(logged("Connection closed.", 2));
  const Bytes flash = device->flash_contents();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_TRUE(std::all_of(flash.begin() + image.size(), flash.end(),
                          [](std::uint8_t b) { return b == 0xFF; }));
  EXPECT_FALSE(device->settings_intact());
}

// Verification failures: a repair, a repeat, and the limit of five.
struct FailureCase {
  const char* name;
  std::set<std::size_t> corruptBlocks;
  std::vector<std::string> afterFirstVerify;
};

class FailureTest : public UpdateTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, VerificationFailureLeadsOnToSuccess) {
  sim::SimConfig config;
  config.faults.corruptBlocks = GetParam().corruptBlocks;
  start(config);
  connect();
  click(frame->updateButton);
  ASSERT_TRUE(logged("Connection closed.", 2));
  const auto all = from_connect();
  const auto verify = std::find(all.begin(), all.end(), "Verifying firmware...");
  ASSERT_NE(verify, all.end());
  const auto& expected = GetParam().afterFirstVerify;
  ASSERT_GE(all.end() - verify, static_cast<long>(expected.size()) + 1);
  EXPECT_EQ(std::vector<std::string>(verify + 1, verify + 1 + expected.size()), expected);
  EXPECT_EQ(frame->verificationErrors, 1);
  const Bytes flash = device->flash_contents();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Window, FailureTest,
    ::testing::Values(
        // One corrupted block: its page is rewritten.
        FailureCase{
            "Repair",
            {9},
            {"Verification ERROR.", "There were errors while updating the firmware.",
             "Trying to repair errors...", "Verifying firmware...", "Verification OK.", kSuccess}},
        // Three of six pages corrupted, more than a third: everything again.
        FailureCase{"Repeat",
                    {0, 4, 8},
                    joined({{"Verification ERROR.",
                             "There were errors while updating the firmware.", "Repeating..."},
                            kEraseWriteVerify,
                            {"Verification OK.", kSuccess}})}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateTest, FiveFailedVerificationsGiveUpAndLaterUpdatesGiveUpAtOnce) {
  sim::SimConfig config;
  config.faults.corruptRate = 1.0;  // every block lands wrong
  start(config);
  connect();
  click(frame->updateButton);
  ASSERT_TRUE(logged(kGiveUp));
  ASSERT_TRUE(logged("Connection closed."));
  EXPECT_EQ(count("Verification ERROR."), 5);
  EXPECT_EQ(count("Repeating..."), 4);
  EXPECT_EQ(frame->verificationErrors, 5);
  EXPECT_EQ(phase(), kIdle);
  EXPECT_EQ(lines().back(), "Connection closed.");

  // The device is put back into its application; the count stays.
  device->set_mode(sim::Mode::Normal);
  connect();
  click(frame->updateButton);
  ASSERT_TRUE(logged(kGiveUp, 2));
  ASSERT_TRUE(logged("Connection closed.", 2));
  EXPECT_EQ(count("Verification ERROR."), 6);
  EXPECT_EQ(count("Repeating..."), 4);
  EXPECT_EQ(frame->verificationErrors, 6);
}

// A verdict of false leaves nothing to do: the window stays in Flashing and
// only closing is left, which asks.
TEST_F(UpdateTest, VerdictOfFalseStallsAndClosingAsks) {
  // The worker never judges false on its own: a verdict of false stands in
  // for its real one, which is kept from the window.
  struct DropRealVerdicts : wxEventFilter {
    int FilterEvent(wxEvent& event) override {
      if (event.GetEventType() != flashing::wxFLASH_VERIFY_FINISHED_EVENT) return Event_Skip;
      const auto& verdict = static_cast<flashing::FlashVerifyFinishedEvent&>(event);
      if (!verdict.ok.value_or(false)) return Event_Skip;
      ++dropped;
      return Event_Processed;
    }
    int dropped = 0;
  } filter;
  wxEvtHandler::AddFilter(&filter);
  start();
  connect();
  hook.line = "Verifying firmware...";
  hook.action = [this] {
    wxQueueEvent(frame,
                 new flashing::FlashVerifyFinishedEvent("Verification ERROR.", false, false));
  };
  click(frame->updateButton);
  const bool stalled = logged("There were errors while updating the firmware.");
  const bool dropped = guitest::pump_until([&] { return filter.dropped == 1; }, kPatience);
  wxEvtHandler::RemoveFilter(&filter);
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(frame->verificationErrors, 1);
  EXPECT_EQ(lines().back(), "There were errors while updating the firmware.");
  EXPECT_EQ(phase(), kFlashing);

  answer = wxNO;
  EXPECT_FALSE(frame->Close());
  EXPECT_EQ(questions, 1);
  EXPECT_FALSE(closing());
}

TEST_F(UpdateTest, SilentDeviceCannotBeConnected) {
  start();
  device->set_silent(true);
  click(frame->connectButton);
  EXPECT_EQ(phase(), kConnecting);
  ASSERT_TRUE(logged("Could not connect to device on port " + port + "."));
  EXPECT_EQ(from_connect(),
            (std::vector<std::string>{connecting(),
                                      "Could not connect to device on port " + port + "."}));
  EXPECT_EQ(phase(), kIdle);
  EXPECT_EQ(frame->driverType->GetLabel(), "Device Type:");
}

TEST_F(UpdateTest, DeviceUnpluggedWhileConnectedIsLost) {
  start();
  connect();
  device->stop();
  const std::string lost = "Connection to device on port " + port + " was lost.";
  ASSERT_TRUE(logged(lost));
  EXPECT_EQ(lines().back(), lost);
  EXPECT_FALSE(frame->connectedLed->GetState());
  EXPECT_FALSE(frame->updateButton->IsEnabled());
  EXPECT_TRUE(frame->fileOpenButton->IsEnabled());
  EXPECT_EQ(frame->driverSn->GetLabel(), "Serial Number:");
  EXPECT_EQ(count("Serial Number: 4711"), 1);  // the log keeps the identity
}

TEST_F(UpdateTest, SilentBootLoaderCannotBeConnected) {
  start();
  connect();
  hook.line = "Switched to firmware flashing mode.";
  hook.action = [this] { device->set_silent(true); };
  click(frame->updateButton);
  const std::string failed =
      "Could not connect to the bootloader: ConnectingException(\"Can't connect to MCU "
      "boot-loader.\",)";
  ASSERT_TRUE(logged(failed));
  EXPECT_EQ(lines().back(), failed);
  EXPECT_EQ(phase(), kIdle);
  EXPECT_FALSE(frame->flashConnection->connected);
  frame->Close();
  EXPECT_EQ(questions, 0);
}

TEST_F(UpdateTest, UnplugDuringTheWriteIsAnErrorAndClosingStillAsks) {
  start();
  connect();
  hook.line = "Writing firmware into flash...";
  hook.action = [this] { device->stop(); };
  click(frame->updateButton);
  ASSERT_TRUE(
      guitest::pump_until([&] { return lines().back().rfind("Error: ", 0) == 0; }, kPatience));
  EXPECT_EQ(phase(), kIdle);
  EXPECT_EQ(count("Verification OK."), 0);

  answer = wxNO;
  EXPECT_FALSE(frame->Close());
  EXPECT_EQ(questions, 1);
}

// Closing while the update runs: No lets it go on, a close that cannot be
// vetoed asks nothing.
TEST_F(UpdateTest, CloseQuestionDuringTheUpdate) {
  start();
  connect();
  answer = wxNO;
  hook.line = "Erasing firmware flash...";
  hook.action = [this] { EXPECT_FALSE(frame->Close()); };
  click(frame->updateButton);
  ASSERT_TRUE(logged("Verification OK."));
  EXPECT_EQ(questions, 1);
  ASSERT_TRUE(logged("Connection closed.", 2));
}

TEST_F(UpdateTest, CloseThatCannotBeVetoedAsksNothing) {
  start();
  connect();
  click(frame->updateButton);
  ASSERT_TRUE(logged("Writing firmware into flash..."));
  EXPECT_TRUE(frame->flashConnection->connected);
  EXPECT_TRUE(frame->Close(true));
  EXPECT_EQ(questions, 0);
  EXPECT_TRUE(closing());
}

TEST_F(UpdateTest, CloseAnsweredYesGoesAhead) {
  start();
  connect();
  click(frame->updateButton);
  ASSERT_TRUE(logged("Verifying firmware..."));
  answer = wxYES;
  EXPECT_TRUE(frame->Close());
  EXPECT_EQ(questions, 1);
  EXPECT_TRUE(closing());
}

// A second Connect while the first attempt runs: only the newest connection
// drives the window; the older one lets go of its port quietly.
TEST_F(UpdateTest, EventsOfAnOlderConnectionChangeNothing) {
  sim::SimDevice silent(sim::SimConfig{});
  const std::string silentPort = silent.start();
  silent.set_silent(true);
  start();
  frame->portSelect->Append(silentPort);
  frame->portSelect->SetSelection(frame->portSelect->FindString(silentPort));
  click(frame->connectButton);
  const auto first = frame->connection;
  EXPECT_EQ(first->port, silentPort);

  frame->portSelect->SetSelection(frame->portSelect->FindString(port));
  frame->choose_port();  // a port choice enables Connect again
  click(frame->connectButton);
  ASSERT_TRUE(logged("Firmware Build Time: Mar 18 2024 14:05:33"));
  const auto current = frame->connection;
  ASSERT_NE(current, first);

  // The first attempt fails later; handling its report only stops it.
  ASSERT_TRUE(guitest::pump_until([&] { return !first->driverThread->is_alive(); }, kPatience));
  EXPECT_EQ(count("Could not connect to device on port " + silentPort + "."), 0);
  EXPECT_EQ(lines().back(), "Firmware Build Time: Mar 18 2024 14:05:33");
  EXPECT_EQ(phase(), kConnected);
  EXPECT_EQ(frame->connection, current);
  EXPECT_TRUE(current->is_connected());
  silent.stop();
}

// A build identifier with a byte that is no UTF-8 still shows in the pane.
TEST_F(UpdateTest, StrayByteFromTheDeviceShowsInTheLog) {
  start();
  frame->logger.log("Firmware ID: 12\xff");
  EXPECT_EQ(lines().back(), "Firmware ID: 12\xEF\xBF\xBD");
  frame->set_device_infos(std::string("T\xff"), std::nullopt, std::nullopt);
  EXPECT_EQ(frame->driverType->GetLabel(), wxString::FromUTF8("Device Type: T\xEF\xBF\xBD"));
}

TEST(WindowText, StrayBytesShowAsReplacementCharacters) {
  EXPECT_EQ(window::to_wx("abc\xff"
                          "d"),
            wxString::FromUTF8("abc\xEF\xBF\xBD"
                               "d"));
  EXPECT_EQ(window::to_wx("K\xC3\xA4se"), wxString::FromUTF8("K\xC3\xA4se"));
}

}  // namespace
