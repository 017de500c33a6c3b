// The firmware update through the real window: its handlers driven as an
// operator would press the buttons, the simulated device on a real
// pseudo-terminal, real worker threads. What the log says, which controls
// are enabled in each phase, what ends up in flash, and what closing asks.
#include <gtest/gtest.h>
#include <wx/msgdlg.h>
#include <wx/testing.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "devicelink/driver.h"
#include "flashing/image_check.h"
#include "flashing/mcuload.h"
#include "flashing/update_sequence.h"
#include "platform/serial_port.h"
#ifdef TARVEX_WINDOW_RECORD
#include "production/sha256.h"
#include "record/open_record.h"
#include "record/server_record.h"
#include "record/update_record.h"

#include <sqlite3.h>
#endif
#ifdef TARVEX_TEST_PG_SERVER
#include <libpq-fe.h>

#include "support/pg_server.h"
#endif
#ifdef TARVEX_STALLED_SERVER
#include "support/stalled_server.h"
#endif
#include "sim/firmware.h"
#include "sim/sim_device.h"
#include "support/minisign_peer.h"
#include "window/command_line.h"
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

// Random bytes behind a program's vector table: stack pointer 0x20005000,
// reset vector 0x08000101. The window refuses an image without one.
Bytes random_image(std::size_t size, unsigned seed = 11) {
  Bytes image(size);
  std::mt19937 rng(seed);
  for (auto& b : image) b = static_cast<std::uint8_t>(rng());
  const Bytes table = {0x00, 0x50, 0x00, 0x20, 0x01, 0x01, 0x00, 0x08};
  std::copy_n(table.begin(), std::min(table.size(), image.size()), image.begin());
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
// The device's boot loader answered after a failed Connect.
const Phase kRecovery = {true, true, true, true, true, true, true, false};
// The flash sequence of a recovery update: no normal-mode link, so no LED.
const Phase kRecoveryFlashing = {false, false, false, false, false, false, false, false};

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
    // The firmware running before the update; a device started from erased
    // flash has none.
    if (!startErased) config.image = Bytes(3000, 0x5A);
    device = std::make_unique<sim::SimDevice>(config);
    port = device->start();
    frame = new Frame(
        "Tarvex Firmware Update", wxSize(800, 600),
        [p = port, extra = extraPorts] {
          auto ports = extra;
          ports.push_back(p);
          std::sort(ports.begin(), ports.end());
          return ports;
        },
        places);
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
  bool startErased = false;
  // Where the window keeps its session log and record: nowhere by default.
  window::JournalPlaces places;
  // Listed beside the device's port.
  std::vector<std::string> extraPorts;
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
  // Neither the firmware nor the boot loader answers: the operator gets a hint.
  EXPECT_EQ(from_connect(), (std::vector<std::string>{
                                connecting(), "Could not connect to device on port " + port + ".",
                                "Check that the device is switched on, that its cable is "
                                "plugged in and that " +
                                    port + " is its port."}));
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
  // The worker's error, then what the operator does next.
  ASSERT_TRUE(guitest::pump_until(
      [&] { return lines().back() == flashing::stopped_line(flashing::UpdateStep::Writing); },
      kPatience));
  ASSERT_EQ(lines()[lines().size() - 2].rfind("Error: ", 0), 0u);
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
  // Closed from the line itself, while the write surely runs.
  bool connected = false, closed = false, pending = false;
  hook.line = "Writing firmware into flash...";
  hook.action = [&] {
    connected = frame->flashConnection->connected;
    closed = frame->Close(true);
    pending = closing();
  };
  click(frame->updateButton);
  ASSERT_TRUE(guitest::pump_until([&] { return closed; }, kPatience));
  EXPECT_TRUE(connected);
  EXPECT_EQ(questions, 0);
  EXPECT_TRUE(pending);
  wxTheApp->ProcessIdle();  // the frame is deleted, if the pumping has not yet
  frame = nullptr;
}

TEST_F(UpdateTest, CloseAnsweredYesGoesAhead) {
  start();
  connect();
  answer = wxYES;
  // Closed from the line itself: waiting for the line first would let a fast
  // verification end the update before the close.
  bool closed = false;
  bool pending = false;
  hook.line = "Verifying firmware...";
  hook.action = [&] {
    closed = frame->Close();
    pending = closing();
  };
  click(frame->updateButton);
  ASSERT_TRUE(guitest::pump_until([&] { return closed; }, kPatience));
  EXPECT_EQ(questions, 1);
  EXPECT_TRUE(pending);
  wxTheApp->ProcessIdle();  // the frame is deleted, if the pumping has not yet
  frame = nullptr;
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

namespace {

// --- A device without working firmware: found in its boot loader ------------

std::vector<std::string> recovery_lines(const std::string& port) {
  return {"The boot loader of the device on port " + port +
              " answers: its firmware is missing or broken.",
          "Press Update Firmware to write the opened firmware image to it."};
}

class RecoveryTest : public UpdateTest {
 protected:
  // A device whose flash holds no program sits in its boot loader.
  void start_erased(sim::SimConfig config = {}) {
    startErased = true;
    config.bootFromFlash = true;
    start(config);
    ASSERT_EQ(device->mode(), sim::Mode::Bootloader);
  }

  std::string could_not_connect(const std::string& p) const {
    return "Could not connect to device on port " + p + ".";
  }

  // Connect, which fails in normal mode and finds the boot loader.
  void connect_to_recovery() {
    const long before = count(recovery_lines(port)[1]);
    click(frame->connectButton);
    ASSERT_TRUE(logged(recovery_lines(port)[1], before + 1));
  }

  std::vector<std::string> since(std::size_t mark) const {
    const auto all = lines();
    return {all.begin() + static_cast<long>(std::min(mark, all.size())), all.end()};
  }

  std::vector<std::string> recovery_attempt() const {
    return joined({{connecting(), could_not_connect(port)}, recovery_lines(port)});
  }

  // Update Firmware in Recovery up to the restarted device's identity.
  std::vector<std::string> recovery_update(const std::string& newId) const {
    return joined({{"Connecting to boot-loader...", "Connection to boot-loader established.",
                    window::UPDATE_WARNING_TEXT},
                   kEraseWriteVerify,
                   {"Verification OK.", kSuccess, connecting(), "Connection closed."},
                   identity(newId),
                   {"Connection closed."}});
  }

  static Bytes tail_pages(const Bytes& flash) { return Bytes(flash.end() - 8 * 1024, flash.end()); }
};

class RecoveryUpdateTest : public RecoveryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RecoveryUpdateTest, ErasedDeviceIsFoundInItsBootLoaderAndGetsItsFirmware) {
  const bool keep = GetParam();
  start_erased();
  const Bytes before = device->flash_contents();
  connect_to_recovery();
  EXPECT_EQ(from_connect(), recovery_attempt());
  EXPECT_EQ(phase(), kRecovery);
  EXPECT_EQ(frame->driverType->GetLabel(), "Device Type:");
  EXPECT_FALSE(frame->driverSn->IsEnabled());

  frame->keepSettings->SetValue(keep);
  // The close question guards the recovery update as any other.
  answer = wxNO;
  hook.line = "Erasing firmware flash...";
  hook.action = [this] { EXPECT_FALSE(frame->Close()); };
  const std::size_t mark = lines().size();
  click(frame->updateButton);
  EXPECT_EQ(phase(), kRecoveryFlashing);
  ASSERT_TRUE(logged("Connection closed.", 2));
  EXPECT_EQ(questions, 1);

  EXPECT_EQ(since(mark), recovery_update(running_build_id()));
  EXPECT_EQ(phase(), kIdle);
  const Bytes flash = device->flash_contents();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_EQ(tail_pages(flash) == tail_pages(before), keep);
  EXPECT_EQ(device->settings_intact(), keep);
  EXPECT_TRUE(frame->Close());
  EXPECT_EQ(questions, 1);
}

INSTANTIATE_TEST_SUITE_P(Window, RecoveryUpdateTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "KeepingSettings" : "WholeFlash");
});

// The line drops in a step: the worker's error, then what to do next, with
// the step named; the window is Idle and Connect finds the boot loader.
TEST_F(RecoveryTest, LineDroppedInAStepSaysWhatToDoNext) {
  struct Case {
    const char* stepLine;  // the silence starts when this line is logged
    flashing::UpdateStep step;
  };
  const Case cases[] = {
      {"Erasing firmware flash...", flashing::UpdateStep::Erasing},
      {"Writing firmware into flash...", flashing::UpdateStep::Writing},
      {"Verifying firmware...", flashing::UpdateStep::Verifying},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stepLine);
    device->set_silent(false);
    if (device->mode() == sim::Mode::Bootloader) {
      connect_to_recovery();
    } else {
      connect();
    }
    hook.line = c.stepLine;
    hook.action = [this] { device->set_silent(true); };
    click(frame->updateButton);
    const std::string next = flashing::stopped_line(c.step);
    ASSERT_TRUE(guitest::pump_until([&] { return lines().back() == next; }, kPatience));
    EXPECT_EQ(lines()[lines().size() - 2].rfind("Error: ", 0), 0u);
    EXPECT_EQ(phase(), kIdle);
    hook.action = nullptr;
  }
}

TEST_F(RecoveryTest, UpdateCutOffInTheWriteIsFinishedFromRecovery) {
  start();
  connect();
  hook.line = "Writing firmware into flash...";
  hook.action = [this] { device->set_silent(true); };  // the line drops
  click(frame->updateButton);
  // The worker's error, then what the operator does next.
  ASSERT_TRUE(guitest::pump_until(
      [&] { return lines().back() == flashing::stopped_line(flashing::UpdateStep::Writing); },
      kPatience));
  ASSERT_EQ(lines()[lines().size() - 2].rfind("Error: ", 0), 0u);
  EXPECT_EQ(phase(), kIdle);
  EXPECT_EQ(device->mode(), sim::Mode::Bootloader);

  device->set_silent(false);
  std::size_t mark = lines().size();
  connect_to_recovery();
  EXPECT_EQ(since(mark), recovery_attempt());
  EXPECT_EQ(phase(), kRecovery);

  mark = lines().size();
  const long closed = count("Connection closed.");
  click(frame->updateButton);
  ASSERT_TRUE(logged("Connection closed.", closed + 2));
  EXPECT_EQ(since(mark), recovery_update(running_build_id()));
  const Bytes flash = device->flash_contents();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

TEST_F(RecoveryTest, RecoveryTakesAnotherImageAndAnotherAttempt) {
  start_erased();
  connect_to_recovery();
  ASSERT_EQ(phase(), kRecovery);

  const std::string good = ::testing::TempDir() + "/recovery_good.bin";
  const std::string bad = ::testing::TempDir() + "/recovery_bad.hex";
  const Bytes goodBytes = random_image(2048, 5);
  std::ofstream(good, std::ios::binary)
      .write(reinterpret_cast<const char*>(goodBytes.data()),
             static_cast<std::streamsize>(goodBytes.size()));
  std::ofstream(bad) << "this is no Intel HEX\n";
  std::string chosen;
  frame->chooseFile = [&](wxWindow*) {
    return std::optional<wxString>(wxString::FromUTF8(chosen));
  };

  chosen = good;
  click(frame->fileOpenButton);
  EXPECT_EQ(phase(), kRecovery);
  EXPECT_EQ(frame->firmware, goodBytes);
  // Without an image there is nothing to connect with nor to write.
  chosen = bad;
  click(frame->fileOpenButton);
  EXPECT_EQ(phase(), (Phase{true, true, true, false, true, true, false, false}));
  chosen = good;
  click(frame->fileOpenButton);
  EXPECT_EQ(phase(), kRecovery);

  // Connect is a new attempt, as from Idle, and finds the boot loader again.
  click(frame->connectButton);
  EXPECT_EQ(phase(), kConnecting);
  ASSERT_TRUE(logged(recovery_lines(port)[1], 2));
  EXPECT_EQ(phase(), kRecovery);

  // A new port list may not hold the device found: back to Idle.
  click(frame->refreshButton);
  EXPECT_EQ(phase(), kIdle);
  EXPECT_TRUE(frame->Close());
  EXPECT_EQ(questions, 0);
  std::remove(good.c_str());
  std::remove(bad.c_str());
}

TEST_F(RecoveryTest, AnsweringDeviceIsNotProbed) {
  start();
  connect();
  const Bytes received = device->received();
  EXPECT_EQ(std::count(received.begin(), received.end(), flashing::Mcuload::CMD_INIT), 0);
  EXPECT_EQ(count(recovery_lines(port)[0]), 0);
  EXPECT_EQ(phase(), kConnected);
}

TEST_F(RecoveryTest, ChipThatHidesItsFlashSizeEndsTheBootLoaderConnection) {
  start_erased();
  {
    // Read protection makes the boot loader refuse every read.
    flashing::Mcuload client(port, 38400, 0);
    client.cmd_readout_protect();
  }
  connect_to_recovery();
  const std::size_t mark = lines().size();
  click(frame->updateButton);
  const std::string failed =
      "Could not connect to the bootloader: FlashSizeUnknownException('The flash size is "
      "unknown: the chip refused to read it (it may be read-protected).',)";
  ASSERT_TRUE(logged(failed));
  EXPECT_EQ(since(mark), (std::vector<std::string>{"Connecting to boot-loader...", failed}));
  EXPECT_EQ(phase(), kIdle);
  EXPECT_FALSE(frame->flashConnection->connected);
  EXPECT_TRUE(frame->Close());
  EXPECT_EQ(questions, 0);
}

// An image longer than its space: refused right after the boot loader
// answered, before anything is erased, when a byte of the program would be
// lost. The device is started again and the window is Idle. A tail of 0xFF
// only goes on.
struct CutCase {
  const char* name;
  std::size_t size;
  bool keep;
  bool erasedTail;  // the part past the flash end holds only 0xFF
  std::optional<std::string> line;
};

class CutTest : public RecoveryTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutTest, CutProgramIsRefusedBeforeErasing) {
  const auto& c = GetParam();
  image = random_image(c.size, 3);
  if (c.erasedTail) std::fill(image.begin() + 16 * 1024, image.end(), 0xFF);
  start();  // 16 KiB of flash in 1 KiB pages
  const Bytes flashBefore = device->flash_contents();
  connect();
  frame->keepSettings->SetValue(c.keep);
  click(frame->updateButton);
  // Once after a refusal (the boot-loader link), twice after an update.
  ASSERT_TRUE(logged("Connection closed.", c.line ? 1 : 2));
  const auto all = lines();
  auto established = std::find(all.begin(), all.end(), "Connection to boot-loader established.");
  ASSERT_NE(established, all.end());
  if (c.line) {
    EXPECT_EQ(std::vector<std::string>(established + 1, all.end()),
              (std::vector<std::string>{*c.line, "Connection closed."}));
    EXPECT_EQ(phase(), kIdle);
    EXPECT_EQ(device->flash_contents(), flashBefore);
    // Go started the old firmware: it answers in normal mode.
    EXPECT_TRUE(guitest::pump_until([&] { return device->mode() == sim::Mode::Normal; }));
    EXPECT_TRUE(frame->Close());
    return;
  }
  EXPECT_EQ(std::vector<std::string>(established + 1, established + 3),
            (std::vector<std::string>{window::UPDATE_WARNING_TEXT, "Erasing firmware flash..."}));
  const std::size_t space = c.keep ? 8 * 1024 : 16 * 1024;
  const Bytes flash = device->flash_contents();
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + static_cast<long>(space), flash.begin()));
  EXPECT_EQ(device->settings_intact(), c.keep);
}

INSTANTIATE_TEST_SUITE_P(
    Window, CutTest,
    ::testing::Values(
        CutCase{"LongerThanTheFlash", 20 * 1024, false, false,
                "The firmware image is longer than the space for it on this device: the last "
                "4096 bytes would not be written. Nothing was erased; the device keeps its "
                "firmware."},
        CutCase{"ReachingIntoKeptSettings", 16 * 1024, true, false,
                "The firmware image is longer than the space for it on this device: the last "
                "8192 bytes would not be written. Nothing was erased; the device keeps its "
                "firmware."},
        CutCase{"ErasedBytesPastTheEnd", 20 * 1024, false, true, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A port that cannot be opened: the reason after the failure line, and no
// boot-loader probe on a port that is not there to ask.
TEST_F(RecoveryTest, PortThatCannotBeOpenedSaysWhy) {
  start();
  struct Case {
    std::string port;
    std::string reason;
  };
  platform::SerialPort holder(port, platform::SerialSettings{});  // holds the port's lock
  const std::vector<Case> cases = {
      {::testing::TempDir() + "/no-such-port", "No such file or directory"},
      {port, "port is busy (already opened by another program)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    if (frame->portSelect->FindString(c.port) == wxNOT_FOUND) frame->portSelect->Append(c.port);
    frame->portSelect->SetSelection(frame->portSelect->FindString(c.port));
    frame->choose_port();
    const std::size_t mark = lines().size();
    click(frame->connectButton);
    const std::string because = "The port could not be opened: " + c.reason + ".";
    ASSERT_TRUE(logged(because));
    EXPECT_EQ(since(mark), (std::vector<std::string>{"Connecting to port " + c.port + "...",
                                                     could_not_connect(c.port), because}));
    EXPECT_EQ(phase(), kIdle);
  }
}

TEST_F(RecoveryTest, ImageThatCannotRunIsRefusedInConnected) {
  start();
  connect();
  const Bytes flashBefore = device->flash_contents();
  const Bytes text = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'r', 'o', 'g', 'r', 'a', 'm'};
  frame->firmware = text;
  click(frame->updateButton);
  const auto problem = flashing::image_problem(text);
  ASSERT_TRUE(problem);
  EXPECT_EQ(lines().back(), flashing::image_refusal_line(*problem));
  // Connected as before, with Open to pick another file.
  EXPECT_EQ(phase(), (Phase{false, false, false, false, true, true, true, true}));
  EXPECT_FALSE(frame->flashConnection);
  EXPECT_TRUE(frame->connection->is_connected());
  const Bytes received = device->received();
  EXPECT_EQ(
      std::search(received.begin(), received.end(), std::begin("GPROG"), std::end("GPROG") - 1),
      received.end());
  EXPECT_EQ(device->mode(), sim::Mode::Normal);
  EXPECT_EQ(device->flash_contents(), flashBefore);

  // Another file while the link stays: Update Firmware writes it.
  const std::string good = ::testing::TempDir() + "/refused_then_good.bin";
  std::ofstream(good, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  frame->chooseFile = [&](wxWindow*) { return std::optional<wxString>(wxString::FromUTF8(good)); };
  click(frame->fileOpenButton);
  EXPECT_EQ(phase(), (Phase{false, false, false, false, true, true, true, true}));
  EXPECT_TRUE(frame->Close());
  EXPECT_EQ(questions, 0);
  std::remove(good.c_str());
}

TEST_F(RecoveryTest, ImageThatCannotRunIsRefusedInRecovery) {
  start_erased();
  connect_to_recovery();
  device->clear_record();
  frame->firmware = Bytes(7, 0x00);
  click(frame->updateButton);
  EXPECT_EQ(lines().back(), flashing::image_refusal_line(*flashing::image_problem(Bytes(7, 0))));
  EXPECT_EQ(phase(), kRecovery);
  EXPECT_FALSE(frame->flashConnection);
  EXPECT_TRUE(device->received().empty());
  EXPECT_TRUE(frame->Close());
  EXPECT_EQ(questions, 0);
}

// --- What the window leaves behind: the record and the session log ----------

namespace fs = std::filesystem;

std::vector<std::string> file_lines(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The folder of one test: its log folder, its record, and the folders that
// must stay empty.
class JournalTest : public RecoveryTest {
 protected:
  void SetUp() override {
    std::string made = (fs::temp_directory_path() / "tarvex-journal-XXXXXX").string();
    ASSERT_NE(mkdtemp(made.data()), nullptr);
    home = made;
  }
  void TearDown() override {
    RecoveryTest::TearDown();
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }

  fs::path log_dir() const { return home / "station" / "logs"; }
  fs::path record_file() const { return home / "updates.sqlite"; }
  void keep_both() {
    places.logDir = log_dir();
    places.recordFile = record_file();
  }

  std::vector<fs::path> session_logs() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(log_dir(), ec)) found.push_back(entry);
    return found;
  }

  // Closes the window as the program's end does: its journal writes what is
  // queued before the frame is gone. Returns the pane's last lines.
  std::vector<std::string> close_window() {
    const auto shown = lines();
    frame->logger.unregister(&hook);
    frame->Destroy();
    wxTheApp->ProcessIdle();
    frame = nullptr;
    return shown;
  }

  bool logged_starting(const std::string& prefix) {
    return guitest::pump_until([&] { return count_starting(prefix) >= 1; }, kPatience);
  }

  // Lines starting with prefix.
  long count_starting(const std::string& prefix) const {
    const auto all = lines();
    return std::count_if(all.begin(), all.end(),
                         [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

#ifdef TARVEX_WINDOW_RECORD
  // Newest first.
  std::vector<record::UpdateRecord> rows() const {
    return record::SqliteRecord(record_file().string()).history();
  }
#endif

  fs::path home;
};

// Three updates in one window: one repaired, one cut off in the write, and
// its finish from Recovery. Each leaves its row; the session's file holds
// the log pane line for line.
TEST_F(JournalTest, EveryUpdateAddsItsRowAndTheSessionFileHoldsEveryLine) {
  keep_both();
  sim::SimConfig config;
  config.faults.corruptBlocks = {9};  // once: the first verification fails
  start(config);
  connect();
  const std::string oldId = frame->connection->get_driver()->buildId.value_or("");
  frame->keepSettings->SetValue(true);
  click(frame->updateButton);
  ASSERT_TRUE(logged("Connection closed.", 2));
  ASSERT_EQ(count("Trying to repair errors..."), 1);
  const std::string newId = running_build_id();

  // Cut off in the write: the device stays in its boot loader.
  connect();
  hook.line = "Writing firmware into flash...";
  hook.action = [this] { device->set_silent(true); };
  click(frame->updateButton);
  // The worker's error, then what the operator does next.
  ASSERT_TRUE(guitest::pump_until(
      [&] { return lines().back() == flashing::stopped_line(flashing::UpdateStep::Writing); },
      kPatience));
  ASSERT_EQ(lines()[lines().size() - 2].rfind("Error: ", 0), 0u);
  const std::string cutOff = lines()[lines().size() - 2];

  device->set_silent(false);
  connect_to_recovery();
  const long closed = count("Connection closed.");
  click(frame->updateButton);
  ASSERT_TRUE(logged("Connection closed.", closed + 2));

  const auto shown = close_window();
  const auto logs = session_logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(file_lines(logs[0]), shown);
  EXPECT_EQ(logs[0].extension(), ".log");
  // The window's lines are the operator's only: nothing about the files.
  EXPECT_EQ(shown[0], window::INTRODUCTION_TEXT);
  EXPECT_EQ(shown[1], connecting());

#ifdef TARVEX_WINDOW_RECORD
  const auto all = rows();
  ASSERT_EQ(all.size(), 3u);
  const auto& repaired = all[2];
  EXPECT_EQ(repaired.outcome, "ok");
  EXPECT_EQ(repaired.message, "");
  EXPECT_EQ(repaired.port, port);
  EXPECT_EQ(repaired.device_type, 12);
  EXPECT_EQ(repaired.serial_number, 4711);
  EXPECT_EQ(repaired.software_version, 103);
  EXPECT_EQ(repaired.software_version_before, 103);
  EXPECT_EQ(repaired.software_version_after, 103);
  EXPECT_EQ(repaired.firmware_id_before, oldId);
  EXPECT_EQ(repaired.firmware_id_after, newId);
  EXPECT_EQ(repaired.build_time_before, "Mar 18 2024 14:05:33");
  EXPECT_EQ(repaired.build_time_after, "Mar 18 2024 14:05:33");
  EXPECT_EQ(repaired.image_size, static_cast<long long>(image.size()));
  EXPECT_EQ(repaired.image_sha256, production::sha256_hex(image));
  // Given to the window without a file: none to name.
  EXPECT_FALSE(repaired.image_file_sha256);
  EXPECT_TRUE(repaired.keep_settings);
  EXPECT_EQ(repaired.verifications, 2);
  EXPECT_EQ(repaired.repairs, 1);
  EXPECT_FALSE(repaired.settings_sha256_before);
  EXPECT_FALSE(repaired.settings_sha256_after);
  EXPECT_FALSE(repaired.station.empty());
  EXPECT_LE(repaired.started_at, repaired.finished_at);

  const auto& failed = all[1];
  EXPECT_EQ(failed.outcome, "failed");
  EXPECT_EQ(failed.message, cutOff);
  EXPECT_EQ(failed.firmware_id_before, newId);
  EXPECT_FALSE(failed.firmware_id_after);
  EXPECT_EQ(failed.verifications, 0);

  const auto& recovered = all[0];
  EXPECT_EQ(recovered.outcome, "ok");
  EXPECT_FALSE(recovered.firmware_id_before);
  EXPECT_EQ(recovered.firmware_id_after, running_build_id());
  EXPECT_EQ(recovered.serial_number, 4711);  // told only after the update
  EXPECT_EQ(recovered.verifications, 1);
  EXPECT_LE(failed.finished_at, recovered.started_at);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), window::NO_RECORD_TEXT), 0);
#else
  EXPECT_EQ(std::count(shown.begin(), shown.end(), window::NO_RECORD_TEXT), 1);
#endif
}

// Update Firmware refused for an image that cannot run: a failed row with
// the line the operator saw; the update that follows has its own row, with
// the boot loader's rate.
TEST_F(JournalTest, RefusedImageLeavesAFailedRowAndTheNextUpdateItsOwn) {
  places.recordFile = record_file();
  start();
  connect();
  const Bytes text = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'r', 'o', 'g', 'r', 'a', 'm'};
  const Bytes good = image;
  frame->firmware = text;
  click(frame->updateButton);
  const std::string refusal = flashing::image_refusal_line(*flashing::image_problem(text));
  ASSERT_EQ(lines().back(), refusal);
  frame->firmware = good;
  click(frame->updateButton);
  ASSERT_TRUE(logged("Connection closed.", 2));
  close_window();
#ifdef TARVEX_WINDOW_RECORD
  const auto all = rows();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].outcome, "failed");
  EXPECT_EQ(all[1].message, refusal);
  EXPECT_EQ(all[1].image_size, static_cast<long long>(text.size()));
  EXPECT_EQ(all[1].baud, std::nullopt);
  EXPECT_EQ(all[0].outcome, "ok");
  EXPECT_EQ(all[0].baud, 38400);
  EXPECT_LT(all[1].id, all[0].id);
#endif
}

#ifdef TARVEX_WINDOW_RECORD
// Two updates and a refused image in one session: each row is in the record
// within 2 s of the update's last line, while the window stays open; none
// waits behind another update, a reconnection or the close.
TEST_F(JournalTest, EachRowIsWrittenWhenItsUpdateEnds) {
  places.recordFile = record_file();
  start();
  const auto row_within_2s = [&](std::size_t rows) {
    const auto start = std::chrono::steady_clock::now();
    const bool there = guitest::pump_until(
        [&] {
          std::error_code ec;
          return fs::exists(record_file(), ec) && this->rows().size() >= rows;
        },
        std::chrono::seconds(2));
    std::printf("row %zu in the record %.2f s after its update's last line\n", rows,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return there;
  };
  connect();
  click(frame->updateButton);
  ASSERT_TRUE(logged("Connection closed.", 2));
  EXPECT_TRUE(row_within_2s(1));

  const Bytes good = image;
  connect();
  frame->firmware = Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'r', 'o', 'g', 'r', 'a', 'm'};
  click(frame->updateButton);
  EXPECT_TRUE(row_within_2s(2));
  frame->firmware = good;
  click(frame->updateButton);
  ASSERT_TRUE(logged("Connection closed.", 4));
  EXPECT_TRUE(row_within_2s(3));
  const auto all = rows();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].outcome, "ok");
  EXPECT_EQ(all[1].outcome, "failed");
  EXPECT_EQ(all[2].outcome, "ok");
  close_window();
  EXPECT_EQ(rows().size(), 3u);
}
#endif

// Started without --log-dir and --record, the window reads no folder from
// the environment and writes no file: not in the home folder, not in the
// data folder, not in the working folder.
TEST_F(JournalTest, ByDefaultAWholeUpdateLeavesNoFileAnywhere) {
  const fs::path fakeHome = home / "home", data = home / "data", work = home / "work";
  for (const auto& folder : {fakeHome, data, work}) fs::create_directories(folder);
  const auto setting = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  const auto oldHome = setting("HOME"), oldData = setting("XDG_DATA_HOME");
  const fs::path oldWork = fs::current_path();
  setenv("HOME", fakeHome.c_str(), 1);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  fs::current_path(work);
  const auto restore = [&] {
    fs::current_path(oldWork);
    for (const auto& [name, value] : {std::pair{"HOME", oldHome}, {"XDG_DATA_HOME", oldData}}) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  };

  start();
  connect();
  click(frame->updateButton);
  const bool ended = logged("Connection closed.", 2);
  close_window();
  restore();
  ASSERT_TRUE(ended);
  const Bytes flash = device->flash_contents();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  for (const auto& folder : {fakeHome, data, work}) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      found.push_back(entry.path().string());
    }
    EXPECT_EQ(found, std::vector<std::string>{}) << "in " << folder;
  }
}

// Places that cannot be used: the window says so in one line, and the
// update runs as ever.
struct BadPlaceCase {
  const char* name;
  std::function<void(const fs::path& home, window::JournalPlaces& places)> make;
  // The start of the one line that tells, with <home> for the test's folder.
  std::string said;
};

class BadPlaceTest : public JournalTest, public ::testing::WithParamInterface<BadPlaceCase> {};

TEST_P(BadPlaceTest, IsSaidInOneLineAndTheUpdateGoesOn) {
  GetParam().make(home, places);
  std::string said = GetParam().said;
  if (const auto at = said.find("<home>"); at != std::string::npos) {
    said.replace(at, 6, home.string());
  }
  start();
  ASSERT_TRUE(guitest::pump_until([&] { return count_starting(said) == 1; }, kPatience))
      << "no line starting with: " << said;
  connect();
  click(frame->updateButton);
  ASSERT_TRUE(logged("Connection closed.", 2));
  const Bytes flash = device->flash_contents();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_EQ(phase(), kIdle);
  // Nothing more about the files after the update has ended: one line in all.
  const auto shown = close_window();
  EXPECT_EQ(std::count_if(shown.begin(), shown.end(),
                          [](const std::string& l) {
                            return l.rfind("The session log", 0) == 0 ||
                                   l.rfind("The update record", 0) == 0 ||
                                   l.rfind("The update could not", 0) == 0;
                          }),
            1);
}

INSTANTIATE_TEST_SUITE_P(
    Window, BadPlaceTest,
    ::testing::Values(BadPlaceCase{"LogFolderIsAFile",
                                   [](const fs::path& home, window::JournalPlaces& places) {
                                     std::ofstream(home / "a-file") << "not a folder\n";
                                     places.logDir = home / "a-file";
                                   },
                                   "The session log cannot be kept in <home>/a-file: "},
                      BadPlaceCase{
                          "LogFolderBelowAFile",
                          [](const fs::path& home, window::JournalPlaces& places) {
                            std::ofstream(home / "a-file") << "not a folder\n";
                            places.logDir = home / "a-file" / "logs";
                          },
                          "The session log cannot be kept in <home>/a-file/logs: Not a directory."},
                      // Root may write into any folder of a disk; none may add a file here.
                      BadPlaceCase{"LogFolderThatTakesNoFile",
                                   [](const fs::path&, window::JournalPlaces& places) {
                                     places.logDir = "/proc/self";
                                   },
                                   "The session log cannot be written to /proc/self/"}
#ifdef TARVEX_WINDOW_RECORD
                      ,
                      BadPlaceCase{"RecordIsNoDatabase",
                                   [](const fs::path& home, window::JournalPlaces& places) {
                                     std::ofstream(home / "notes.sqlite") << "a text, not SQLite\n";
                                     places.recordFile = home / "notes.sqlite";
                                   },
                                   "The update record cannot be kept: Cannot use the record file "
                                   "'<home>/notes.sqlite': file is not a database."}
#endif
                      ),
    [](const auto& info) { return std::string(info.param.name); });

#ifdef TARVEX_WINDOW_RECORD
// Closed with the operator's yes: the unit's row says the update was cut
// short, and where.
struct InterruptedCase {
  const char* name;
  std::string closeAt;  // the log line during whose handling the window closes
  std::string message;
};

class InterruptedTest : public JournalTest,
                        public ::testing::WithParamInterface<InterruptedCase> {};

TEST_P(InterruptedTest, LeavesAnInterruptedRow) {
  places.recordFile = record_file();
  start();
  connect();
  answer = wxYES;
  hook.line = GetParam().closeAt;
  bool closed = false;
  hook.action = [&] { closed = frame->Close(); };
  click(frame->updateButton);
  ASSERT_TRUE(guitest::pump_until([&] { return closed; }, kPatience));
  wxTheApp->ProcessIdle();  // the frame is deleted, if the pumping has not yet
  frame = nullptr;
  const auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].outcome, "interrupted");
  EXPECT_EQ(all[0].message, GetParam().message);
  EXPECT_EQ(all[0].serial_number, 4711);
  EXPECT_FALSE(all[0].firmware_id_after);
}

INSTANTIATE_TEST_SUITE_P(
    Window, InterruptedTest,
    ::testing::Values(InterruptedCase{"WhileWriting", "Writing firmware into flash...",
                                      "The window was closed during the update."},
                      InterruptedCase{
                          "AfterTheVerification", "Verification OK.",
                          "The window was closed after the verification, before the device "
                          "answered with its new firmware."}),
    [](const auto& info) { return std::string(info.param.name); });

// The operator picks another device and presses Connect while the flashed
// one is being reconnected: the row holds the flashed unit's new identity,
// and the other device's connection is shown as any other.
TEST_F(JournalTest, ConnectingElsewhereDuringTheReconnectionKeepsTheRowTrue) {
  sim::SimConfig otherConfig;
  otherConfig.normal.serialNumber = 815;
  otherConfig.normal.deviceType = 14;
  sim::SimDevice other(otherConfig);
  const std::string otherPort = other.start();
  extraPorts = {otherPort};
  places.recordFile = record_file();
  start();
  frame->portSelect->SetSelection(frame->portSelect->FindString(port));
  frame->choose_port();
  connect();

  // The boot-loader link's close brings the Idle look while the
  // reconnection runs: the operator's next click lands there.
  bool clicked = false;
  hook.line = "Connection closed.";
  hook.action = [&] {
    frame->CallAfter([&] {
      frame->portSelect->SetSelection(frame->portSelect->FindString(otherPort));
      frame->choose_port();
      click(frame->connectButton);
      clicked = true;
    });
  };
  click(frame->updateButton);
  const std::string otherEstablished =
      "Connection established to device on port " + otherPort + ".";
  ASSERT_TRUE(logged(otherEstablished));
  ASSERT_TRUE(clicked);
  ASSERT_TRUE(guitest::pump_until(
      [&] { return frame->sequence->outcome() != flashing::UpdateOutcome::Running; }, kPatience));
  ASSERT_TRUE(logged("Firmware Build Time: Mar 18 2024 14:05:33", 2));
  // The flashed unit's report came after the click: it was never shown.
  EXPECT_EQ(count(established()), 1);
  EXPECT_EQ(frame->sequence->outcome(), flashing::UpdateOutcome::Succeeded);

  // The operator's connection goes on as usual.
  EXPECT_EQ(phase(), kConnected);
  EXPECT_EQ(frame->connection->port, otherPort);
  EXPECT_TRUE(frame->connection->is_connected());
  EXPECT_EQ(frame->driverSn->GetLabel(), "Serial Number: 815");
  EXPECT_EQ(lines().back(), "Firmware Build Time: Mar 18 2024 14:05:33");
  EXPECT_EQ(count("Serial Number: 815"), 1);

  const std::string newId = running_build_id();
  close_window();
  other.stop();
  const auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].outcome, "ok");
  EXPECT_EQ(all[0].port, port);
  EXPECT_EQ(all[0].serial_number, 4711);
  EXPECT_EQ(all[0].device_type, 12);
  EXPECT_EQ(all[0].firmware_id_after, newId);
}

// The flashed unit stays silent after its update, and before its
// reconnection gives up the operator has connected another device, and in
// one case started its update too: the failure is said in the pane, and each
// update keeps its own row, the earlier first.
class SilentAfterUpdateTest : public JournalTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SilentAfterUpdateTest, FailedReconnectionIsSaidAndEveryRowKept) {
  const bool updateElsewhere = GetParam();
  sim::SimConfig otherConfig;
  otherConfig.normal.serialNumber = 815;
  sim::SimDevice other(otherConfig);
  const std::string otherPort = other.start();
  extraPorts = {otherPort};
  places.recordFile = record_file();
  start();
  frame->portSelect->SetSelection(frame->portSelect->FindString(port));
  frame->choose_port();
  connect();

  const std::string otherEstablished =
      "Connection established to device on port " + otherPort + ".";
  bool otherUpdateBegun = false;
  bool begunBeforeTheFailure = false;
  // The boot-loader link is closed: the flashed unit goes silent, and the
  // operator connects the other device (and presses Update Firmware on it).
  hook.line = "Connection closed.";
  hook.action = [&] {
    device->set_silent(true);
    frame->CallAfter([&] {
      frame->portSelect->SetSelection(frame->portSelect->FindString(otherPort));
      frame->choose_port();
      click(frame->connectButton);
      if (!updateElsewhere) return;
      hook.line = otherEstablished;
      hook.action = [&] {
        frame->CallAfter([&] {
          click(frame->updateButton);
          otherUpdateBegun = true;
          hook.line = could_not_connect(port);
          hook.action = [&] { begunBeforeTheFailure = otherUpdateBegun; };
        });
      };
    });
  };
  click(frame->updateButton);
  ASSERT_TRUE(logged(could_not_connect(port)));
  ASSERT_TRUE(logged(otherEstablished));
  if (updateElsewhere) {
    ASSERT_TRUE(begunBeforeTheFailure)
        << "the reconnection gave up before the other update began: nothing was tried";
    ASSERT_TRUE(logged(kSuccess, 2));
    ASSERT_TRUE(guitest::pump_until(
        [&] { return frame->sequence->outcome() != flashing::UpdateOutcome::Running; }, kPatience));
    EXPECT_EQ(frame->sequence->outcome(), flashing::UpdateOutcome::Succeeded);
  } else {
    // The operator's connection goes on as usual.
    EXPECT_EQ(phase(), kConnected);
    EXPECT_EQ(frame->connection->port, otherPort);
  }
  close_window();
  other.stop();

  const auto all = rows();
  ASSERT_EQ(all.size(), updateElsewhere ? 2u : 1u);
  const auto& flashed = all[0].port == port ? all[0] : all[1];
  EXPECT_EQ(flashed.port, port);
  EXPECT_EQ(flashed.outcome, "failed");
  EXPECT_EQ(flashed.message, could_not_connect(port));
  EXPECT_EQ(flashed.serial_number, 4711);
  if (updateElsewhere) {
    const auto& next = all[0].port == port ? all[1] : all[0];
    EXPECT_EQ(next.port, otherPort);
    EXPECT_EQ(next.outcome, "ok");
    EXPECT_EQ(next.serial_number, 815);
    // Written as the updates ended: neither waited for the other.
    EXPECT_EQ(flashed.id < next.id, flashed.finished_at <= next.finished_at);
  }
}

INSTANTIATE_TEST_SUITE_P(Window, SilentAfterUpdateTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "UpdateStartedElsewhere" : "ConnectedElsewhere");
});

// The boot-loader link reports its close only after the new firmware has
// answered and the window has closed that link too: nothing changes.
TEST_F(JournalTest, LateCloseOfTheBootLoaderLinkChangesNothing) {
  places.recordFile = record_file();
  start();
  connect();
  click(frame->updateButton);
  ASSERT_TRUE(logged("Connection closed.", 2));
  ASSERT_EQ(frame->sequence->outcome(), flashing::UpdateOutcome::Succeeded);
  connect();  // the operator's next connection
  const auto before = lines().size();
  wxQueueEvent(frame, new flashing::FlashConnectionStateEvent(false, "Connection closed."));
  ASSERT_TRUE(guitest::pump_until([&] { return lines().size() > before; }));
  EXPECT_EQ(lines().back(), "Connection closed.");
  EXPECT_EQ(frame->sequence->outcome(), flashing::UpdateOutcome::Succeeded);
  EXPECT_EQ(phase(), kConnected);
  EXPECT_TRUE(frame->connection->is_connected());
  close_window();
  const auto all = rows();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].outcome, "ok");
}

// Another program holds a write transaction on the record when an update
// ends: the window goes on answering, and the row arrives once the lock is gone.
class RecordHolder {
 public:
  explicit RecordHolder(const fs::path& file) {
    const std::string command = "sqlite3 '" + file.string() + "'";
    _pipe = popen(command.c_str(), "w");
    if (!_pipe) return;
    std::fputs(
        "BEGIN IMMEDIATE;\nINSERT INTO updates (started_at, finished_at, keep_settings, "
        "outcome) VALUES ('x', 'x', 0, 'failed');\n",
        _pipe);
    std::fflush(_pipe);
  }
  ~RecordHolder() { release(); }
  void release() {
    if (!_pipe) return;
    std::fputs("ROLLBACK;\n.quit\n", _pipe);
    pclose(_pipe);
    _pipe = nullptr;
  }
  // Whether a writer here would have to wait.
  static bool held(const fs::path& file) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    const bool busy = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_BUSY;
    if (!busy) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return busy;
  }

 private:
  FILE* _pipe = nullptr;
};

// Notes the longest gap between its ticks on the GUI thread.
class GuiProbe : public wxTimer {
 public:
  // Counted from now: a stall right after this call is a gap too.
  void begin() {
    _last = std::chrono::steady_clock::now();
    Start(50);
  }
  void Notify() override {
    const auto now = std::chrono::steady_clock::now();
    if (_last) longest = std::max(longest, now - *_last);
    _last = now;
  }
  std::chrono::steady_clock::duration longest{};

 private:
  std::optional<std::chrono::steady_clock::time_point> _last;
};

TEST_F(JournalTest, RecordHeldByAnotherProgramNeverStallsTheWindow) {
  places.recordFile = record_file();
  record::SqliteRecord(record_file().string());  // the table exists
  start();
  connect();
  RecordHolder holder(record_file());
  ASSERT_TRUE(guitest::pump_until([&] { return RecordHolder::held(record_file()); }))
      << "the helper took no lock";

  // From the restarted device's identity on: the row is due right after it.
  GuiProbe probe;
  hook.line = "Firmware Build Time: Mar 18 2024 14:05:33";
  hook.action = [&] { probe.begin(); };
  click(frame->updateButton);
  ASSERT_TRUE(logged("Connection closed.", 2));
  ASSERT_TRUE(probe.IsRunning());
  // The operator goes on while the row waits for the record.
  const auto holdUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  guitest::pump_until([&] { return std::chrono::steady_clock::now() > holdUntil; },
                      milliseconds(3000));
  click(frame->refreshButton);
  EXPECT_EQ(phase(), kIdle);
  EXPECT_TRUE(RecordHolder::held(record_file()));
  holder.release();
  const auto written = [&] {
    for (const auto& row : rows()) {
      if (row.outcome == "ok") return true;
    }
    return false;
  };
  EXPECT_TRUE(guitest::pump_until(written, kPatience));
  probe.Stop();
  EXPECT_LT(probe.longest, std::chrono::milliseconds(500))
      << "the GUI thread stalled for "
      << std::chrono::duration_cast<milliseconds>(probe.longest).count() << " ms";
  EXPECT_EQ(count_starting("The update could not be added"), 0);
  close_window();
  EXPECT_EQ(rows().size(), 1u);
}
#endif

// The log folder keeps the newest sessions; a new session never removes
// its own file.
#ifdef TARVEX_TEST_PG_SERVER
// With a server address the row goes to the plant's record through the spool,
// and the password in the address shows nowhere: not in the pane, not in the
// spool file.
TEST_F(JournalTest, ServerAddressSendsTheRowThroughTheSpool) {
  auto& server = testsupport::PgServer::shared();
  const std::string database = server.create_database("window");
  const std::string uri = server.uri(database);
  places.recordFile = fs::path(uri);
  places.spoolFile = home / "spool.sqlite";
  start();
  connect();
  click(frame->updateButton);
  ASSERT_TRUE(logged("Connection closed.", 2));
  const auto server_rows = [&] {
    try {
      return server.query(database, "SELECT count(*) FROM updates");
    } catch (const std::exception&) {
      return std::string();  // the table is made when the window's store first connects
    }
  };
  ASSERT_TRUE(guitest::pump_until([&] { return server_rows() == "1"; }, kPatience))
      << server_rows();
  EXPECT_EQ(server.query(database,
                         "SELECT outcome || ' ' || serial_number || ' ' || port "
                         "FROM updates"),
            "ok 4711 " + port);
  EXPECT_EQ(server.query(database, "SELECT firmware_id_after FROM updates"), running_build_id());
  const auto shown = close_window();
  for (const auto& line : shown) {
    EXPECT_EQ(line.find(testsupport::PgServer::PASSWORD), std::string::npos) << line;
    EXPECT_EQ(line.find(testsupport::PgServer::PASSWORD_IN_URI), std::string::npos) << line;
  }
  std::ifstream spool(places.spoolFile->string(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(spool)),
                          std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find(testsupport::PgServer::PASSWORD), std::string::npos);
  EXPECT_EQ(bytes.find(testsupport::PgServer::PASSWORD_IN_URI), std::string::npos);
}
#endif

#ifdef TARVEX_TEST_PG_SERVER
// The window with a server address, and what reaches the server and the spool.
class ServerJournalTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    database = server.create_database("window");
    places.recordFile = fs::path(server.uri(database));
    places.spoolFile = spool();
  }
  void TearDown() override {
    JournalTest::TearDown();
    // The server is the whole binary's: it runs again for the next test.
    server.start();
  }

  fs::path spool() const { return home / "spool.sqlite"; }
  std::size_t spooled() const { return record::SqliteRecord(spool().string()).count(); }
  // Rows on the server; -1 before the table exists.
  long on_server() const {
    try {
      return std::stol(server.query(database, "SELECT count(*) FROM updates"));
    } catch (const std::exception&) {
      return -1;
    }
  }
  void update_once() {
    const long closed = count("Connection closed.");
    connect();
    click(frame->updateButton);
    ASSERT_TRUE(logged("Connection closed.", closed + 2));
  }
  // Every line the window showed holds no password.
  void expect_no_password(const std::vector<std::string>& shown) const {
    for (const auto& line : shown) {
      EXPECT_EQ(line.find(testsupport::PgServer::PASSWORD), std::string::npos) << line;
      EXPECT_EQ(line.find(testsupport::PgServer::PASSWORD_IN_URI), std::string::npos) << line;
    }
  }

  testsupport::PgServer& server = testsupport::PgServer::shared();
  std::string database;
};

const std::string kUnreachable = "The record server cannot be reached (";

// The server is stopped: the window says that rows wait, keeps the row in the
// spool, and sends it once the server is back, at the next update or the
// next start.
class ServerAwayTest : public ServerJournalTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ServerAwayTest, RowWaitsInTheSpoolAndIsSentWhenTheServerIsBack) {
  const bool atNextStart = GetParam();
  server.stop();
  start();
  update_once();
  ASSERT_TRUE(logged_starting(kUnreachable)) << "no line says that rows wait";
  const auto all = lines();
  const auto waiting = std::find_if(
      all.begin(), all.end(), [](const std::string& l) { return l.rfind(kUnreachable, 0) == 0; });
  EXPECT_NE(waiting->find(spool().string()), std::string::npos) << *waiting;
  EXPECT_EQ(count_starting(kUnreachable), 1);
  EXPECT_EQ(spooled(), 1u);
  if (atNextStart) {
    expect_no_password(close_window());
    EXPECT_EQ(spooled(), 1u) << "the row left the spool though the server was stopped";
    server.start();
    device->stop();
    start();
  } else {
    server.start();
    update_once();
  }
  const long expected = atNextStart ? 1 : 2;
  EXPECT_TRUE(guitest::pump_until([&] { return on_server() == expected; }, kPatience))
      << on_server();
  EXPECT_TRUE(guitest::pump_until([&] { return spooled() == 0; }, kPatience));
  expect_no_password(close_window());
  EXPECT_EQ(server.query(database, "SELECT min(outcome) || ' ' || min(serial_number) FROM updates"),
            "ok 4711");
}

INSTANTIATE_TEST_SUITE_P(Window, ServerAwayTest, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "AtTheNextStart" : "AtTheNextUpdate");
});

// A server that refuses the station (a wrong password, a missing database):
// the window says so, and every row stays in the spool.
struct RefusingServerCase {
  const char* name;
  bool wrongPassword;  // else a database that does not exist
};

class RefusingServerTest : public ServerJournalTest,
                           public ::testing::WithParamInterface<RefusingServerCase> {};

TEST_P(RefusingServerTest, KeepsEveryRowInTheSpool) {
  places.recordFile = GetParam().wrongPassword ? fs::path(server.uri(database, "Wrong%25Pw"))
                                               : fs::path(server.uri(database + "_missing"));
  start();
  update_once();
  const std::string said = " The rows wait in " + spool().string() + ".";
  const auto told = [&] {
    const auto all = lines();
    return std::count_if(all.begin(), all.end(), [&](const std::string& l) {
      return l.size() > said.size() && l.compare(l.size() - said.size(), said.size(), said) == 0;
    });
  };
  ASSERT_TRUE(guitest::pump_until([&] { return told() >= 1; }, kPatience)) << lines().back();
  ASSERT_TRUE(guitest::pump_until([&] { return spooled() == 1; }, kPatience));
  update_once();
  ASSERT_TRUE(guitest::pump_until([&] { return spooled() == 2; }, kPatience));
  const auto shown = close_window();
  expect_no_password(shown);
  for (const auto& line : shown) EXPECT_EQ(line.find("Wrong"), std::string::npos) << line;
  EXPECT_EQ(spooled(), 2u);
  const auto rows = record::SqliteRecord(spool().string()).history();
  for (const auto& row : rows) EXPECT_FALSE(row.update_uuid.empty());
  EXPECT_LE(on_server(), 0);
}

INSTANTIATE_TEST_SUITE_P(Window, RefusingServerTest,
                         ::testing::Values(RefusingServerCase{"WrongPassword", true},
                                           RefusingServerCase{"MissingDatabase", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another session holds the table locked for two minutes (a migration, an
// open transaction). The window closes within 2 s of the operator's
// confirmation, its row waits in the spool, and arrives once the lock is gone.
class TableLock {
 public:
  explicit TableLock(const std::string& uri) : _conn(PQconnectdb(uri.c_str())) {
    PGresult* r = PQexec(_conn, "BEGIN; LOCK TABLE updates IN ACCESS EXCLUSIVE MODE");
    _held = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
  }
  ~TableLock() { PQfinish(_conn); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  bool held() const { return _held; }
  std::string error() const { return PQerrorMessage(_conn); }

 private:
  PGconn* _conn;
  bool _held = false;
};

// Another program holds the spool locked when an update ends: the row waits
// in a file beside the spool, named in the pane, and once the lock is gone
// it is taken in and reaches the server, once; nothing is left beside.
TEST_F(ServerJournalTest, ALockedSpoolKeepsTheRowBesideItUntilTheLockIsGone) {
  start();
  update_once();
  ASSERT_TRUE(guitest::pump_until([&] { return on_server() == 1; }, kPatience));
  RecordHolder holder(spool());
  ASSERT_TRUE(guitest::pump_until([&] { return RecordHolder::held(spool()); }));
  update_once();
  const std::string said = "The spool " + spool().string() +
                           " is locked by another program; the "
                           "row waits in " +
                           spool().string() + ".";
  ASSERT_TRUE(logged_starting(said)) << lines().back();
  holder.release();
  EXPECT_TRUE(guitest::pump_until([&] { return on_server() == 2; }, kPatience));
  close_window();
  EXPECT_EQ(on_server(), 2);
  EXPECT_EQ(spooled(), 0u);
  for (const auto& entry : fs::directory_iterator(home))
    EXPECT_EQ(entry.path().string().find(".row"), std::string::npos) << entry.path();
}

TEST_F(ServerJournalTest, LockedTableNeverHoldsUpTheClose) {
  const std::string uri = server.uri(database);
  { const record::ServerRecord tables(uri); }  // the tables exist
  auto lock = std::make_unique<TableLock>(uri);
  ASSERT_TRUE(lock->held()) << lock->error();
  start();
  update_once();
  ASSERT_TRUE(guitest::pump_until([&] { return spooled() == 1; }, kPatience));
  // The operator closes the window; nothing asks, as no update runs.
  const auto confirmed = std::chrono::steady_clock::now();
  ASSERT_TRUE(frame->Close());
  wxTheApp->ProcessIdle();
  const auto closedAfter = std::chrono::steady_clock::now() - confirmed;
  frame = nullptr;
  EXPECT_LT(closedAfter, std::chrono::seconds(2))
      << std::chrono::duration_cast<milliseconds>(closedAfter).count() << " ms";
  EXPECT_EQ(spooled(), 1u);
  lock.reset();
  // What --forward does, as a station would run it later.
  EXPECT_EQ(record::open_record(uri, spool().string())->forward(kPatience).waiting, 0u);
  EXPECT_EQ(on_server(), 1);
}

#ifdef TARVEX_STALLED_SERVER
// A record server that completes the handshake and then never answers: the
// update's row waits in the spool, the pane says so once the server has not
// answered for 10 s, and the window still closes at once.
TEST_F(ServerJournalTest, AServerThatNeverAnswersIsToldAndTheRowWaits) {
  testsupport::StalledServer stalled(TARVEX_STALLED_SERVER);
  places.recordFile = fs::path(stalled.uri());
  start();
  update_once();
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(guitest::pump_until([&] { return spooled() == 1; }, std::chrono::seconds(5)));
  EXPECT_TRUE(guitest::pump_until(
      [&] { return count_starting("The record server cannot be reached (no answer within") > 0; },
      std::chrono::seconds(20)));
  const double told =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
  std::printf("the window told the stall %.1f s after the update's end\n", told);
  EXPECT_LT(told, 16.0);
  const auto start = std::chrono::steady_clock::now();
  close_window();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(spooled(), 1u);
}
#endif

// A password in the address given on the command line is said once.
TEST_F(ServerJournalTest, PasswordInTheAddressIsSaidOnce) {
  const struct {
    std::string address;
    long said;
  } cases[] = {{server.uri(database), 1}, {server.uri(database, ""), 0}};
  for (const auto& c : cases) {
    places.recordFile = fs::path(c.address);
    start();
    update_once();
    EXPECT_EQ(count(record::PASSWORD_ON_COMMAND_LINE_TEXT), c.said) << c.address;
    const auto shown = close_window();
    expect_no_password(shown);
    device->stop();
  }
}
#endif

TEST_F(JournalTest, SessionLogsBeyondTheNewestHundredAreRemoved) {
  const fs::path logs = log_dir();
  fs::create_directories(logs);
  const std::size_t old = window::KEPT_SESSION_LOGS + 5;
  for (std::size_t i = 0; i < old; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "2001-01-01T00-00-00.%03zuZ.log", i);
    std::ofstream(logs / name) << i << "\n";
  }
  std::ofstream(logs / "notes.txt") << "not a session log\n";
  // Another program's logs in the same folder, sorting before and after ours.
  const std::vector<std::string> foreign = {"0-support.log", "2000-01-01.log",
                                            "2001-01-01T00-00-00.000Z.log.bak", "zz-scanner.log"};
  for (const auto& name : foreign) std::ofstream(logs / name) << "another program's\n";

  std::vector<std::string> reported;
  {
    window::UpdateJournal journal({logs, std::nullopt, std::nullopt},
                                  [&](const std::string& line) { reported.push_back(line); });
    journal.log("first line");
    journal.flush();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(logs)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    for (const auto& name : foreign) EXPECT_TRUE(fs::exists(logs / name)) << name;
    std::vector<std::string> ours;
    std::copy_if(left.begin(), left.end(), std::back_inserter(ours),
                 [&](const std::string& name) { return window::is_session_log_name(name); });
    ASSERT_EQ(ours.size(), window::KEPT_SESSION_LOGS);
    ASSERT_EQ(left.size(), window::KEPT_SESSION_LOGS + 1 + foreign.size());  // and notes.txt
    EXPECT_EQ(ours.front(), "2001-01-01T00-00-00.006Z.log");  // the six oldest are gone
    EXPECT_EQ(ours.back(), journal.log_path().filename());
    EXPECT_EQ(file_lines(journal.log_path()), std::vector<std::string>{"first line"});
  }
  EXPECT_EQ(reported, std::vector<std::string>{});
  // A folder that cannot be listed is left alone, without a word.
  window::drop_old_session_logs(logs / "notes.txt");
  window::drop_old_session_logs(home / "missing");
  EXPECT_TRUE(fs::exists(logs / "notes.txt"));
}

TEST(SessionLogName, OnlyTheWindowsOwnShape) {
  const struct {
    const char* name;
    bool ours;
  } cases[] = {
      {"2026-12-14T15-02-34.123Z.log", true},
      {"2026-12-14T15-02-34.123Z-2.log", true},
      {"2026-12-14T15-02-34.123Z-17.log", true},
      {"2026-12-14T15-02-34.123Z-.log", false},
      {"2026-12-14T15-02-34.123Z-x.log", false},
      {"2026-12-14T15:02:34.123Z.log", false},
      {"2026-12-14T15-02-34.123Z.log.1", false},
      {"2026-12-14T15-02-34Z.log", false},
      {"x2026-12-14T15-02-34.123Z.log", false},
      {"support.log", false},
      {".log", false},
  };
  for (const auto& c : cases) EXPECT_EQ(window::is_session_log_name(c.name), c.ours) << c.name;
}

// --- Signed images ------------------------------------------------------------

// The window trusting a key made by minisign; the image is opened from a file
// signed by minisign, as an operator would open a release.
class SignedReleaseTest : public RecoveryTest {
 protected:
  void SetUp() override {
    maker = test_support::make_minisign_key(scratch, "maker");
    test_support::write_text(imageFile, std::string(image.begin(), image.end()));
  }
  void trust_and_open() {
    frame->trustedKeys = {flashing::read_public_key_file(maker.publicFile)};
    frame->chooseFile = [this](wxWindow*) {
      return std::optional<wxString>(wxString::FromUTF8(imageFile));
    };
    click(frame->fileOpenButton);
  }
  void sign(const std::string& comment) { test_support::minisign_sign(maker, imageFile, comment); }
  bool saw_gprog() const {
    const Bytes received = device->received();
    const std::string text(received.begin(), received.end());
    return text.find("GPROG") != std::string::npos;
  }

  test_support::ScratchDir scratch;
  test_support::MinisignKey maker;
  std::string imageFile = scratch.path("firmware-2.4.bin");
};

TEST_F(SignedReleaseTest, SignedImageSaysSoAtOpen) {
  start();
  frame->firmware.reset();
  sign("device-types=12,13 version=2.4.0");
  trust_and_open();
  EXPECT_EQ(lines().back(),
            "The firmware image is signed: version 2.4.0 for device types 12, "
            "13 (key " +
                maker.id + ").");
  ASSERT_TRUE(frame->firmware.has_value());
  EXPECT_EQ(*frame->firmware, image);
  EXPECT_EQ(frame->fileName->GetLabel(), "File: firmware-2.4.bin (6144)");
  EXPECT_EQ(phase(), kIdle);
}

TEST_F(SignedReleaseTest, TamperedFileIsRefusedAtOpen) {
  start();
  sign("device-types=12 version=2.4.0");
  Bytes tampered = image;
  tampered[3000] ^= 0x80;
  test_support::write_text(imageFile, std::string(tampered.begin(), tampered.end()));
  const std::size_t mark = lines().size();
  trust_and_open();
  // One line, and the load fails like any failed load: no image, no Connect.
  EXPECT_EQ(since(mark), (std::vector<std::string>{
                             "The firmware image's signature is not valid: it does not match "
                             "the file."}));
  EXPECT_FALSE(frame->firmware.has_value());
  EXPECT_EQ(frame->fileName->GetLabel(), "File:");
  EXPECT_FALSE(frame->connectButton->IsEnabled());
}

TEST_F(SignedReleaseTest, OtherDeviceTypeIsRefusedAtUpdateAndNothingIsSent) {
#ifdef TARVEX_WINDOW_RECORD
  const std::string recordFile = scratch.path("updates.sqlite");
  places.recordFile = fs::path(recordFile);
#endif
  start();
  const Bytes flashBefore = device->flash_contents();
  sign("device-types=13 version=2.4.0");
  trust_and_open();
  ASSERT_TRUE(frame->firmware.has_value());
  connect();
  click(frame->updateButton);
  const std::string refusal =
      "This firmware is for device type 13; the device on port " + port + " is of type 12.";
  EXPECT_EQ(lines().back(), refusal);
  // Connected as before, with Open to pick another file; the device heard no switch.
  EXPECT_EQ(phase(), (Phase{false, false, false, false, true, true, true, true}));
  EXPECT_FALSE(frame->flashConnection);
  EXPECT_TRUE(frame->connection->is_connected());
  EXPECT_FALSE(saw_gprog());
  EXPECT_EQ(device->mode(), sim::Mode::Normal);
  EXPECT_EQ(device->flash_contents(), flashBefore);
  EXPECT_TRUE(frame->Close());
  EXPECT_EQ(questions, 0);
#ifdef TARVEX_WINDOW_RECORD
  // The refused attempt is on the record, with the line the operator saw.
  wxTheApp->ProcessIdle();
  frame = nullptr;
  const auto rows = record::SqliteRecord(recordFile).history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].outcome, "failed");
  EXPECT_EQ(rows[0].message, refusal);
  EXPECT_EQ(rows[0].port, port);
  EXPECT_EQ(rows[0].serial_number, 4711);
  EXPECT_EQ(rows[0].image_version, "2.4.0");
  EXPECT_EQ(rows[0].image_name, "firmware-2.4.bin");
  // Of the file as opened: a raw image's file is its bytes.
  EXPECT_EQ(rows[0].image_file_sha256, production::sha256_hex(image));
  EXPECT_EQ(rows[0].baud, std::nullopt);  // no boot loader was asked
  EXPECT_EQ(rows[0].verifications, 0);
#endif
}

TEST_F(SignedReleaseTest, RecoveryCannotCheckTheTypeAndGoesOn) {
  start_erased();
  sign("device-types=13 version=2.4.0");
  trust_and_open();
  ASSERT_TRUE(frame->firmware.has_value());
  connect_to_recovery();
  const std::size_t mark = lines().size();
  click(frame->updateButton);
  ASSERT_TRUE(logged(kSuccess));
  const auto after = since(mark);
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[0], "The device type cannot be checked in the boot loader.");
  EXPECT_EQ(after[1], "Connecting to boot-loader...");
  const Bytes flash = device->flash_contents();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  // The new firmware answers, and the link to it is closed again.
  ASSERT_TRUE(guitest::pump_until(
      [&] {
        const auto now = since(mark);
        return std::count(now.begin(), now.end(), "Connection closed.") >= 2;
      },
      kPatience));
  // It answers as the type-12 unit it is: the type-13 image was the wrong one.
  EXPECT_TRUE(logged("The device on port " + port +
                     " reports type 12, but this firmware is for device type 13. Write the "
                     "firmware for type 12 to it."));
}

// The measured typo: a file: word without its tab swallows the types, and
// the window refuses the image at Open instead of taking it for any type;
// so does a software version out of the device's range.
TEST_F(SignedReleaseTest, MalformedTrustedCommentsAreRefusedAtOpen) {
  start();
  const std::string invalid = "The firmware image's signature is not valid: ";
  const struct {
    const char* comment;
    std::string line;
  } cases[] = {
      {"timestamp:1700000000 file:fw13.bin device-types=13 version=2.4.0",
       invalid + "its trusted comment has 'device-types=' inside its file: word, which runs to the "
                 "next tab (put a tab after the file name, or leave file: out)."},
      {"device-types=12 software-version=65536",
       invalid + "its software-version is not a decimal number from 0 to 65535 in "
                 "'software-version=65536'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    sign(c.comment);
    const std::size_t mark = lines().size();
    trust_and_open();
    EXPECT_EQ(since(mark), std::vector<std::string>{c.line});
    EXPECT_FALSE(frame->firmware.has_value());
    EXPECT_FALSE(frame->connectButton->IsEnabled());
  }
}

// Required signatures: an image without its signature file is refused at
// Open, and the log says which file is missing.
TEST_F(SignedReleaseTest, UnsignedImageIsRefusedWithTheMissingFileNamed) {
  start();
  frame->requireSigned = true;
  const std::size_t mark = lines().size();
  trust_and_open();
  EXPECT_EQ(since(mark), (std::vector<std::string>{
                             "Only signed firmware images are accepted.",
                             "There is no signature file 'firmware-2.4.bin.minisig' beside it."}));
  EXPECT_FALSE(frame->firmware.has_value());
  EXPECT_FALSE(frame->connectButton->IsEnabled());
}

// The chips a release names against the chip the boot loader reports (the
// simulated device is a 0x410), on the normal path and in Recovery: a chip
// it does not name gets nothing erased, the window returns to Idle and the
// row is failed.
TEST_F(SignedReleaseTest, ChipIdsAreCheckedInTheBootLoader) {
  struct Case {
    std::optional<std::string> chips;  // chip-ids=...; absent: none named
    bool recovery;
    bool refused;
  };
  const Case cases[] = {
      {std::nullopt, false, false}, {"0x410,0x432", false, false}, {"0x432", false, true},
      {std::nullopt, true, false},  {"0x410", true, false},        {"0x432", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("chip-ids " + c.chips.value_or("absent") +
                 (c.recovery ? ", in Recovery" : ", connected"));
    const std::string recordFile = scratch.path("updates.sqlite");
    fs::remove(recordFile);
#ifdef TARVEX_WINDOW_RECORD
    places.recordFile = fs::path(recordFile);
#endif
    if (c.recovery) {
      start_erased();
    } else {
      startErased = false;
      start();
    }
    const Bytes flashBefore = device->flash_contents();
    sign(c.chips ? "chip-ids=" + *c.chips + " version=3.1" : "version=3.1");
    trust_and_open();
    ASSERT_TRUE(frame->firmware.has_value());
    if (c.recovery) {
      connect_to_recovery();
    } else {
      connect();
    }
    const std::size_t mark = lines().size();
    click(frame->updateButton);
    const std::string refusal = "This firmware is for chips 0x432; the device on port " + port +
                                " has chip 0x410. Nothing was erased.";
    if (c.refused) {
      ASSERT_TRUE(logged("Connection closed.", count("Connection closed.") + 1));
      const auto after = since(mark);
      const auto established =
          std::find(after.begin(), after.end(), "Connection to boot-loader established.");
      ASSERT_NE(established, after.end());
      EXPECT_EQ(std::vector<std::string>(established + 1, after.end()),
                (std::vector<std::string>{refusal, "Connection closed."}));
      EXPECT_TRUE(guitest::pump_until([&] { return phase() == kIdle; }));
      EXPECT_EQ(device->flash_contents(), flashBefore);
      // The normal path starts the old firmware again; a blank unit stays in
      // its boot loader.
      const auto mode = c.recovery ? sim::Mode::Bootloader : sim::Mode::Normal;
      EXPECT_TRUE(guitest::pump_until([&] { return device->mode() == mode; }));
    } else {
      ASSERT_TRUE(logged(kSuccess));
      const Bytes flash = device->flash_contents();
      EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
      ASSERT_TRUE(guitest::pump_until(
          [&] {
            const auto now = since(mark);
            return std::count(now.begin(), now.end(), "Connection closed.") >= 2;
          },
          kPatience));
    }
    EXPECT_TRUE(frame->Close());
    wxTheApp->ProcessIdle();
    frame = nullptr;
    device->stop();
#ifdef TARVEX_WINDOW_RECORD
    const auto rows = record::SqliteRecord(recordFile).history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].outcome, c.refused ? "failed" : "ok") << rows[0].message;
    if (c.refused) {
      EXPECT_EQ(rows[0].message, refusal);
    }
#endif
  }
}

// The downgrade question as the operator gets it: the stock Yes/No box with
// the question's text, No as its default; answered as the test says.
class ExpectDowngradeQuestion : public wxExpectModalBase<wxMessageDialog, ExpectDowngradeQuestion> {
 public:
  ExpectDowngradeQuestion(std::string text, int answer) : _text(std::move(text)), _answer(answer) {}

 protected:
  int OnInvoked(wxMessageDialog* box) const override {
    EXPECT_EQ(box->GetMessage().utf8_string(), _text);
    EXPECT_EQ(box->GetCaption(), window::DOWNGRADE_QUESTION_CAPTION);
    const long style = box->GetMessageDialogStyle();
    EXPECT_TRUE(style & wxYES_NO);
    EXPECT_TRUE(style & wxNO_DEFAULT);
    EXPECT_TRUE(style & wxICON_QUESTION);
    return _answer;
  }

 private:
  std::string _text;
  int _answer;
};

// The device runs software version 104; the release names 103, and its
// image carries 103 as the simulated device reads it. Asked before anything
// is sent: No leaves the device as it is and Connected as after a refused
// image, with a failed row; Yes installs it, and the device then proves it
// runs 103.
TEST_F(SignedReleaseTest, OlderReleaseIsInstalledOnlyWhenTheOperatorSaysYes) {
  const std::string recordFile = scratch.path("updates.sqlite");
  const std::string question =
      "This firmware (software version 103) is older than the one on the device (104). Install "
      "it anyway?";
  const std::string refusal =
      "This firmware is older than the one on the unit: software version 103, the unit has 104.";
  sim::carry_software_version(image, 1000, 103);
  test_support::write_text(imageFile, std::string(image.begin(), image.end()));
  for (const int answered : {wxID_NO, wxID_YES}) {
    SCOPED_TRACE(answered == wxID_YES ? "Yes" : "No");
    fs::remove(recordFile);
#ifdef TARVEX_WINDOW_RECORD
    places.recordFile = fs::path(recordFile);
#endif
    sim::SimConfig config;
    config.normal.softwareVersion = 104;
    start(config);
    const Bytes flashBefore = device->flash_contents();
    sign("device-types=12 version=2.3.0 software-version=103");
    trust_and_open();
    ASSERT_TRUE(frame->firmware.has_value());
    connect();
    const std::size_t mark = lines().size();
    wxTEST_DIALOG(click(frame->updateButton), ExpectDowngradeQuestion(question, answered));
    if (answered == wxID_NO) {
      EXPECT_EQ(since(mark), std::vector<std::string>{refusal});
      EXPECT_EQ(phase(), (Phase{false, false, false, false, true, true, true, true}));
      EXPECT_FALSE(frame->flashConnection);
      EXPECT_TRUE(frame->connection->is_connected());
      EXPECT_FALSE(saw_gprog());
      EXPECT_EQ(device->mode(), sim::Mode::Normal);
      EXPECT_EQ(device->flash_contents(), flashBefore);
    } else {
      ASSERT_TRUE(logged(kSuccess));
      ASSERT_TRUE(guitest::pump_until(
          [&] {
            const auto now = since(mark);
            return std::count(now.begin(), now.end(), "Connection closed.") >= 2;
          },
          kPatience));
      const auto after = since(mark);
      ASSERT_FALSE(after.empty());
      EXPECT_EQ(after[0], "Installing older firmware as allowed: software version 103 over 104.");
      EXPECT_EQ(std::count(after.begin(), after.end(), flashing::NOT_THE_RELEASE_TEXT), 0);
      const Bytes flash = device->flash_contents();
      EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
      // The new firmware's identity proves the release runs.
      EXPECT_EQ(std::count(after.begin(), after.end(), "Software Version: 103"), 1);
    }
    EXPECT_TRUE(frame->Close());
    wxTheApp->ProcessIdle();
    frame = nullptr;
    device->stop();
#ifdef TARVEX_WINDOW_RECORD
    const auto rows = record::SqliteRecord(recordFile).history();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].image_software_version, 103);
    EXPECT_EQ(rows[0].software_version_before, 104);
    EXPECT_EQ(rows[0].software_version, 104);
    if (answered == wxID_NO) {
      EXPECT_EQ(rows[0].outcome, "failed");
      EXPECT_EQ(rows[0].message, refusal);
      EXPECT_EQ(rows[0].software_version_after, std::nullopt);
    } else {
      EXPECT_EQ(rows[0].outcome, "ok") << rows[0].message;
      EXPECT_EQ(rows[0].software_version_after, 103);
    }
#endif
  }
}

// The question's box runs the event loop: a device lost while it is open
// gets nothing, whatever the answer.
TEST_F(SignedReleaseTest, DeviceLostWhileTheQuestionIsOpenGetsNothing) {
  sim::SimConfig config;
  config.normal.softwareVersion = 104;
  start(config);
  sign("device-types=12 version=2.3.0 software-version=103");
  trust_and_open();
  connect();
  const std::string lost = "Connection to device on port " + port + " was lost.";
  int asked = 0;
  frame->askDowngrade = [&](wxWindow*, const std::string&) {
    ++asked;
    device->stop();
    EXPECT_TRUE(logged(lost));
    return true;
  };
  click(frame->updateButton);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(lines().back(), lost);
  EXPECT_FALSE(frame->flashConnection);
  EXPECT_FALSE(frame->sequence.has_value());
  EXPECT_FALSE(saw_gprog());
  EXPECT_FALSE(frame->connectedLed->GetState());
  EXPECT_FALSE(frame->updateButton->IsEnabled());
}

// A release whose image reports another software version than the release
// names (built from the old sources under the new name): written and
// verified, yet the update fails, with the line and a word that it failed.
TEST_F(SignedReleaseTest, DeviceThatReportsAnotherVersionAfterTheUpdateFails) {
#ifdef TARVEX_WINDOW_RECORD
  const std::string recordFile = scratch.path("updates.sqlite");
  places.recordFile = fs::path(recordFile);
#endif
  sim::carry_software_version(image, 1000, 104);
  test_support::write_text(imageFile, std::string(image.begin(), image.end()));
  sim::SimConfig config;
  config.normal.softwareVersion = 104;
  start(config);
  // Newer than the device's: nothing is asked.
  sign("device-types=12 version=2.5.0 software-version=105");
  trust_and_open();
  connect();
  const std::size_t mark = lines().size();
  click(frame->updateButton);
  const std::string mismatch =
      "The unit reports software version 104 after the update; the release says 105.";
  ASSERT_TRUE(logged(flashing::NOT_THE_RELEASE_TEXT));
  ASSERT_TRUE(guitest::pump_until(
      [&] {
        const auto now = since(mark);
        return std::count(now.begin(), now.end(), "Connection closed.") >= 2;
      },
      kPatience));
  const auto after = since(mark);
  const auto at = std::find(after.begin(), after.end(), mismatch);
  ASSERT_NE(at, after.end());
  ASSERT_NE(at + 1, after.end());
  EXPECT_EQ(*(at + 1), flashing::NOT_THE_RELEASE_TEXT);
  // Where the type after the update is said: before the identity is shown,
  // which then shows what the device reports.
  EXPECT_NE(std::find(at, after.end(), "Software Version: 104"), after.end());
  EXPECT_NE(std::find(at, after.end(), "Firmware ID: " + running_build_id()), after.end());
  const Bytes flash = device->flash_contents();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  EXPECT_TRUE(frame->Close());
  wxTheApp->ProcessIdle();
  frame = nullptr;
  device->stop();
#ifdef TARVEX_WINDOW_RECORD
  const auto rows = record::SqliteRecord(recordFile).history();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].outcome, "failed");
  EXPECT_EQ(rows[0].message, mismatch);
  EXPECT_EQ(rows[0].image_software_version, 105);
  EXPECT_EQ(rows[0].software_version_before, 104);
  EXPECT_EQ(rows[0].software_version_after, 104);
#endif
}

// The options of signed releases on the window's command line: the key files
// are read before any window exists, and the rest are port names.
TEST(WindowReleaseOptions, KeyFilesAndPorts) {
  test_support::ScratchDir dir;
  const auto key = test_support::make_minisign_key(dir, "maker");
  const std::vector<std::string> args = {
      "--trust-key", key.publicFile, "/dev/ttyS0", "--require-signed",
      "--trust-key", key.publicFile, "P2"};
  std::ostringstream out, err;
  const auto line = window::parse_command_line(args, out, err);
  EXPECT_EQ(line.exitCode, std::nullopt) << err.str();
  const auto& options = line.options;
  EXPECT_EQ(options.trustKeys, (std::vector<std::string>{key.publicFile, key.publicFile}));
  EXPECT_TRUE(options.requireSigned);
  EXPECT_EQ(options.ports, (std::vector<std::string>{"/dev/ttyS0", "P2"}));

  test_support::write_text(dir.path("bad.pub"), "untrusted comment: x\nnot a key\n");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refused[] = {
      {{"--trust-key"},
       "tarvex-flash-firmware: option '--trust-key' needs an argument\n"
       "Try 'tarvex-flash-firmware --help' for more information.\n"},
      {{"--trust-key", dir.path("none.pub")},
       "tarvex-flash-firmware: The key file '" + dir.path("none.pub") +
           "' cannot be used: the key file cannot be read (No such file or directory).\n"},
      {{"--trust-key", dir.path("bad.pub")},
       "tarvex-flash-firmware: The key file '" + dir.path("bad.pub") +
           "' cannot be used: its key line is not base64.\n"},
  };
  for (const auto& c : refused) {
    std::ostringstream o, e;
    EXPECT_EQ(window::answer_command_line(c.args, o, e), 2);
    EXPECT_EQ(e.str(), c.err);
  }
}

// The refusal of a command line as the operator sees it without a terminal:
// the text written to standard error, in a box that says it is an error.
class ExpectRefusalBox : public wxExpectModalBase<wxMessageDialog, ExpectRefusalBox> {
 public:
  explicit ExpectRefusalBox(std::string text) : _text(std::move(text)) {}

 protected:
  int OnInvoked(wxMessageDialog* box) const override {
    EXPECT_EQ(box->GetMessage().utf8_string(), _text);
    EXPECT_EQ(box->GetCaption(), "Tarvex Firmware Update");
    EXPECT_TRUE(box->GetMessageDialogStyle() & wxICON_ERROR);
    return wxID_OK;
  }

 private:
  std::string _text;
};

TEST(WindowStartRefusal, SecretKeyIsShownInABox) {
  test_support::ScratchDir dir;
  const auto key = test_support::make_minisign_key(dir, "maker");
  std::ostringstream out, err;
  const auto line = window::parse_command_line({"--trust-key", key.secretFile}, out, err);
  EXPECT_EQ(line.exitCode, 2);
  const std::string text = "tarvex-flash-firmware: The key file '" + key.secretFile +
                           "' cannot be used. This is a secret key; give its public key, the "
                           ".pub file.";
  EXPECT_EQ(err.str(), text + "\n");
  wxTEST_DIALOG(window::show_start_refusal(err.str()), ExpectRefusalBox(text));
}

// The key files are read with the command line, once: the window keeps the
// keys read then, whatever happens to the files afterwards.
TEST(WindowStartRefusal, KeysAreReadOnceAtStart) {
  test_support::ScratchDir dir;
  const auto key = test_support::make_minisign_key(dir, "maker");
  std::ostringstream out, err;
  const auto line = window::parse_command_line({"--trust-key", key.publicFile}, out, err);
  ASSERT_EQ(line.exitCode, std::nullopt) << err.str();
  const auto expected = flashing::trusted_keys(flashing::built_in_keys(), {key.publicFile});
  ASSERT_EQ(line.trustedKeys.size(), expected.size());
  std::filesystem::remove(key.publicFile);
  auto* frame = window::make_main_frame(line);
  ASSERT_EQ(frame->trustedKeys.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(frame->trustedKeys[i].id, expected[i].id);
    EXPECT_EQ(frame->trustedKeys[i].key, expected[i].key);
  }
  frame->Destroy();
  wxTheApp->ProcessIdle();
}

}  // namespace
