/*
 * Checks the main window by setting its public fields or the fixture's port list, sending events
 * to its controls and reading the controls back. FrameTest supplies a new window for each test,
 * and PortRefresh runs one refresh sequence over a table of port lists. The tests at the end use
 * the logger and the port source directly, without a window. Events sent through click() are
 * handled before it returns, so most tests need no event loop; only the resizing test has to wait
 * for the window system.
 */
#include <gtest/gtest.h>

#include <wx/statline.h>

#include <algorithm>

#include "devicelink/comm.h"

#include "window/frame_fixture.h"

using window::Frame;

namespace {

// Sends the event straight to the control's handlers, which would run even on a disabled control,
// hence the check first. A failed ASSERT leaves only this function, so the calling test still
// continues. The event carries no selection index; for a choice control, set the selection before
// calling this.
void click(wxWindow* control, wxEventType type = wxEVT_BUTTON) {
  ASSERT_TRUE(control->IsEnabled()) << "a disabled control cannot be clicked";
  wxCommandEvent ev(type, control->GetId());
  ev.SetEventObject(control);
  control->ProcessWindowEvent(ev);
}

TEST_F(FrameTest, InitialStateOfEveryControl) {
  EXPECT_EQ(frame->GetTitle(), "Tarvex Firmware Update");
  EXPECT_EQ(frame->GetMinSize(), wxSize(600, 400));

  EXPECT_EQ(frame->portCaption->GetLabel(), "Serial port:");
  EXPECT_TRUE(frame->refreshButton->IsEnabled());
  EXPECT_TRUE(frame->refreshButton->GetBitmap().IsOk());
  EXPECT_TRUE(frame->portSelect->IsEnabled());
  // The first port in the fixture's list is selected without any action by the user.
  EXPECT_EQ(frame->portSelect->GetSelection(), 0);
  EXPECT_EQ(frame->portSelect->GetStringSelection(), "/dev/ttyACM0");
  EXPECT_EQ(frame->connectButton->GetLabel(), "Connect");
  EXPECT_FALSE(frame->connectButton->IsEnabled());  // no image yet
  EXPECT_FALSE(frame->connectedLed->GetState());

  const std::pair<wxStaticText*, const char*> identity[] = {
      {frame->driverType, "Device Type:"},
      {frame->driverSn, "Serial Number:"},
      {frame->driverSoftware, "Software Version:"}};
  // Before a device is known, each label is its bare caption, greyed out.
  for (const auto& [label, caption] : identity) {
    EXPECT_EQ(label->GetLabel(), caption);
    EXPECT_FALSE(label->IsEnabled()) << caption;
  }

  EXPECT_EQ(frame->fileName->GetLabel(), "File:");
  EXPECT_TRUE(frame->fileName->HasFlag(wxST_ELLIPSIZE_MIDDLE));
  EXPECT_EQ(frame->fileOpenButton->GetLabel(), "Open Firmware File...");
  EXPECT_TRUE(frame->fileOpenButton->IsEnabled());
  EXPECT_EQ(frame->keepSettings->GetLabel(), "Keep Device Settings");
  EXPECT_TRUE(frame->keepSettings->IsEnabled());
  EXPECT_FALSE(frame->keepSettings->GetValue());
  EXPECT_EQ(frame->updateButton->GetLabel(), "Update Firmware");
  EXPECT_FALSE(frame->updateButton->IsEnabled());
  EXPECT_EQ(frame->textDoing->GetLabel(), "...");
  EXPECT_TRUE(frame->textDoing->HasFlag(wxALIGN_CENTRE_HORIZONTAL));
  EXPECT_EQ(frame->progress->GetRange(), 100);
  EXPECT_EQ(frame->progress->GetValue(), 0);
  EXPECT_FALSE(frame->progress->IsVertical());
  EXPECT_TRUE(frame->log->IsMultiLine());
  EXPECT_FALSE(frame->log->IsEditable());

  EXPECT_FALSE(frame->firmware.has_value());
  EXPECT_EQ(frame->verificationErrors, 0);
  EXPECT_FALSE(frame->disconnectAfterConnect);
}

TEST_F(FrameTest, LogPaneHoldsIntroductionAndStdoutShowsIt) {
  // The fixture's window logged its introduction before capturing began, so it is destroyed and a
  // second one is built while stdout is captured.
  TearDown();
  ::testing::internal::CaptureStdout();
  make_frame();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(frame->log->GetValue(), wxString(window::INTRODUCTION_TEXT) + "\n");
  // Comparing the whole output also shows that building the window prints nothing else.
  EXPECT_EQ(out, std::string(window::INTRODUCTION_TEXT) + "\n");
  EXPECT_EQ(frame->logger.subscribers.count(frame->log), 1u);
}

TEST_F(FrameTest, TabOrderFollowsCreationOrder) {
  // wx keeps children in creation order and tabs through them in that order, so creating a control
  // earlier or later in the window breaks this list.
  const std::vector<wxWindow*> expected = {
      frame->portCaption,  frame->refreshButton,  frame->portSelect,   frame->connectButton,
      frame->connectedLed, frame->driverType,     frame->driverSn,     frame->driverSoftware,
      frame->fileName,     frame->fileOpenButton, frame->keepSettings, frame->updateButton,
      frame->textDoing,    frame->progress,       frame->log};
  std::vector<wxWindow*> children(frame->panel->GetChildren().begin(),
                                  frame->panel->GetChildren().end());
  // 15 controls and 3 lines make 18 children. This must be an ASSERT, since std::equal below would
  // read past the end of a shorter list.
  ASSERT_EQ(children.size(), expected.size() + 3);  // and the three separators, last
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), children.begin()));
  for (std::size_t i = expected.size(); i < children.size(); ++i) {
    EXPECT_TRUE(wxDynamicCast(children[i], wxStaticLine)) << "child " << i;
  }
}

TEST_F(FrameTest, LayoutRowsInScreenOrder) {
  ASSERT_EQ(frame->vbox->GetItemCount(), 10u);
  // Only the first and last rows take spare height, in the ratio 1 to 5; the other eight keep
  // their own height.
  const int proportions[] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  for (std::size_t i = 0; i < 10; ++i) {
    wxSizerItem* item = frame->vbox->GetItem(i);
    EXPECT_EQ(item->GetProportion(), proportions[i]) << "row " << i + 1;
    EXPECT_EQ(item->GetBorder(), 4) << "row " << i + 1;
  }
  // A plain 0 would be ambiguous, as it also converts to the window and sizer pointers that other
  // GetItem() overloads take.
  EXPECT_EQ(frame->vbox->GetItem(std::size_t{0})->GetSizer(), frame->fileBox);
  EXPECT_EQ(frame->vbox->GetItem(2)->GetSizer(), frame->connectBox);
  EXPECT_EQ(frame->vbox->GetItem(3)->GetSizer(), frame->driverBox);
  EXPECT_EQ(frame->vbox->GetItem(5)->GetSizer(), frame->updateBox);
  EXPECT_EQ(frame->vbox->GetItem(7)->GetWindow(), frame->textDoing);
  // Without wxEXPAND the text keeps its own width instead of being stretched across the row.
  EXPECT_FALSE(frame->vbox->GetItem(7)->GetFlag() & wxEXPAND);
  EXPECT_EQ(frame->vbox->GetItem(8)->GetWindow(), frame->progress);
  EXPECT_EQ(frame->vbox->GetItem(9)->GetWindow(), frame->log);

  // The port row: caption 1, refresh 0, choice 2, Connect 2, lamp 0 with side borders only.
  const std::pair<wxWindow*, int> portRow[] = {{frame->portCaption, 1},
                                               {frame->refreshButton, 0},
                                               {frame->portSelect, 2},
                                               {frame->connectButton, 2},
                                               {frame->connectedLed, 0}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(frame->connectBox->GetItem(i)->GetWindow(), portRow[i].first);
    EXPECT_EQ(frame->connectBox->GetItem(i)->GetProportion(), portRow[i].second);
  }
  // Masking with wxALL leaves just the border sides, so alignment flags do not affect the
  // comparison.
  EXPECT_EQ(frame->connectBox->GetItem(4)->GetFlag() & wxALL, wxLEFT | wxRIGHT);
  EXPECT_EQ(frame->fileBox->GetItem(std::size_t{0})->GetWindow(), frame->fileOpenButton);
  EXPECT_EQ(frame->fileBox->GetItem(1)->GetWindow(), frame->fileName);
  EXPECT_EQ(frame->fileBox->GetItem(1)->GetProportion(), 2);
}

// Of the 300 extra pixels, the six shares get 50 each: 50 for the file row and 5 * 50 = 250 for
// the log.
TEST_F(FrameTest, GrowingSharesHeightOneToFiveAndMinimumHolds) {
  frame->Show();
  frame->SetSize(wxSize(800, 600));
  frame->Layout();
  const int fileRow0 = frame->vbox->GetItem(std::size_t{0})->GetSize().y;
  const int log0 = frame->log->GetSize().y;

  frame->SetSize(wxSize(800, 900));
  // The window system may apply a new size later, so the row heights are read only once the size
  // has arrived.
  ASSERT_TRUE(guitest::pump_until([&] { return frame->GetSize().y == 900; }));
  frame->Layout();
  const int fileGrowth = frame->vbox->GetItem(std::size_t{0})->GetSize().y - fileRow0;
  const int logGrowth = frame->log->GetSize().y - log0;
  EXPECT_EQ(fileGrowth + logGrowth, 300);
  // One pixel of tolerance allows for rounding when the sizer divides the height.
  EXPECT_NEAR(fileGrowth, 50, 1);
  EXPECT_NEAR(logGrowth, 250, 1);

  frame->SetSize(wxSize(300, 200));
  // The result is ignored because the checks below report the actual size if the wait runs out.
  guitest::pump_until([&] { return frame->GetSize().x >= 600 && frame->GetSize().y >= 400; });
  EXPECT_GE(frame->GetSize().x, 600);
  EXPECT_GE(frame->GetSize().y, 400);
}

// One refresh: the ports listed before, the index selected among them, the ports listed after, and
// the selection that must result.
struct RefreshCase {
  const char* name;
  std::vector<std::string> before;
  int selectedBefore;
  std::vector<std::string> after;
  wxString expectedSelection;  // empty: nothing selected
};

class PortRefresh : public FrameTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(PortRefresh, KeepsOrReplacesTheSelection) {
  const RefreshCase& c = GetParam();
  *ports = c.before;
  // The control must hold the "before" list first, or the index selected below would refer to the
  // wrong entries.
  frame->portSelect->update_ports();
  // With an image in place, the state of Connect after the refresh depends on whether a port is
  // selected.
  frame->firmware = std::vector<std::uint8_t>{1, 2, 3};
  frame->portSelect->SetSelection(c.selectedBefore);
  frame->check_connect_button();
  // Enabled by hand, so that finding it disabled at the end proves the refresh did it.
  frame->updateButton->Enable();

  *ports = c.after;
  click(frame->refreshButton);

  std::vector<std::string> items;
  for (unsigned i = 0; i < frame->portSelect->GetCount(); ++i) {
    items.push_back(frame->portSelect->GetString(i).utf8_string());
  }
  // The control must show the ports in the order the source gave them.
  EXPECT_EQ(items, c.after);
  if (c.expectedSelection.empty()) {
    EXPECT_EQ(frame->portSelect->GetSelection(), wxNOT_FOUND);
  } else {
    EXPECT_EQ(frame->portSelect->GetStringSelection(), c.expectedSelection);
  }
  EXPECT_EQ(frame->connectButton->IsEnabled(), !c.expectedSelection.empty());
  EXPECT_FALSE(frame->updateButton->IsEnabled());  // every refresh disables it
}

// In the first case the selected port moves from index 1 to 2 and stays selected, so matching goes
// by name, not position. In the second, "COM4" matches "com4" and the new spelling is shown. In
// the third the port is gone and index 0 is taken; in the last nothing remains to select.
INSTANTIATE_TEST_SUITE_P(
    Window, PortRefresh,
    ::testing::Values(RefreshCase{"kept_at_new_position",
                                  {"/dev/ttyACM0", "/dev/ttyUSB0"},
                                  1,
                                  {"/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyUSB0"},
                                  "/dev/ttyUSB0"},
                      RefreshCase{
                          "found_ignoring_case", {"COM3", "COM4"}, 1, {"COM1", "com4"}, "com4"},
                      RefreshCase{"gone_selects_first",
                                  {"/dev/ttyACM0", "/dev/ttyUSB0"},
                                  1,
                                  {"/dev/ttyACM0", "/dev/ttyACM1"},
                                  "/dev/ttyACM0"},
                      RefreshCase{"none_left", {"/dev/ttyUSB0"}, 0, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FrameTest, NoPortsAtStartLeavesConnectDisabledWhateverTheImage) {
  // The window reads its ports while being built, so the list is emptied between destroying the
  // first window and making the second.
  TearDown();
  ports->clear();
  make_frame();
  EXPECT_EQ(frame->portSelect->GetSelection(), wxNOT_FOUND);
  frame->firmware = std::vector<std::uint8_t>{};
  frame->check_connect_button();
  EXPECT_FALSE(frame->connectButton->IsEnabled());
}

TEST_F(FrameTest, ChoosingAPortDisablesUpdateAndFollowsTheImage) {
  frame->updateButton->Enable();
  // check_connect_button() is not called here, so only the handler for the choice can enable
  // Connect.
  frame->firmware = std::vector<std::uint8_t>{0xFF};
  frame->portSelect->SetSelection(1);
  click(frame->portSelect, wxEVT_CHOICE);
  EXPECT_FALSE(frame->updateButton->IsEnabled());
  EXPECT_TRUE(frame->connectButton->IsEnabled());
}

TEST_F(FrameTest, DeviceInfosShownAndLoggedInOrder) {
  const wxString before = frame->log->GetValue();
  ::testing::internal::CaptureStdout();
  // Three missing values must leave both the log pane and stdout untouched.
  frame->set_device_infos(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(frame->log->GetValue(), before);

  ::testing::internal::CaptureStdout();
  // A value may be a number or a string. Zero is a real value here: it is shown and logged, not
  // treated as missing.
  frame->set_device_infos(window::DeviceInfo{std::int64_t{0}},
                          window::DeviceInfo{std::int64_t{1234}},
                          window::DeviceInfo{std::string("1.2.3")});
  const std::string lines = "Device Type: 0\nSerial Number: 1234\nSoftware Version: 1.2.3\n";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), lines);
  EXPECT_EQ(frame->log->GetValue(), before + lines);
  EXPECT_EQ(frame->driverType->GetLabel(), "Device Type: 0");
  EXPECT_EQ(frame->driverSn->GetLabel(), "Serial Number: 1234");
  EXPECT_EQ(frame->driverSoftware->GetLabel(), "Software Version: 1.2.3");
  EXPECT_TRUE(frame->driverType->IsEnabled());
  EXPECT_TRUE(frame->driverSoftware->IsEnabled());

  // An empty string still counts as given, leaving a space after the caption, while nullopt puts
  // back the bare caption and greys the label, even though a serial number was shown before.
  frame->set_device_infos(window::DeviceInfo{std::string()}, std::nullopt, std::nullopt);
  EXPECT_EQ(frame->driverType->GetLabel(), "Device Type: ");
  EXPECT_EQ(frame->driverSn->GetLabel(), "Serial Number:");
  EXPECT_FALSE(frame->driverSn->IsEnabled());
}

TEST_F(FrameTest, CloseRequestClosesTheWindow) {
  // Saved now because the frame must not be touched once it has been deleted.
  wxWindowID id = frame->GetId();
  EXPECT_TRUE(frame->Close());
  // Close() only schedules the deletion; idle processing performs it, after which the id no longer
  // finds a window.
  wxTheApp->ProcessIdle();
  EXPECT_EQ(wxWindow::FindWindowById(id), nullptr);
  // Keeps TearDown() from destroying the window a second time.
  frame = nullptr;
}

// Keeps each delivered text as it came, so tests can check both content and count.
class RecordingSubscriber : public window::LogSubscriber {
 public:
  void log(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

// The logger is given plain pointers to local objects, which therefore have to outlive their
// registration.
TEST(Logger, SubscribersThenStdoutUnchanged) {
  window::Logger logger;
  RecordingSubscriber a, b;
  logger.register_(&a);
  logger.register_(&a);  // a set: still one delivery
  logger.register_(&b);
  logger.unregister(&b);
  logger.unregister(&b);  // not registered: no error

  ::testing::internal::CaptureStdout();
  logger.log("  plain text, no prefix  ");
  // The newline is added for stdout only; subscribers get the text without it, and its spaces are
  // kept.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "  plain text, no prefix  \n");
  EXPECT_EQ(a.lines, std::vector<std::string>{"  plain text, no prefix  "});
  EXPECT_TRUE(b.lines.empty());

  logger.unregister(&a);
  ::testing::internal::CaptureStdout();
  logger.log("only stdout");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "only stdout\n");
  // Still 1: the second message went to stdout but not to the subscriber just removed.
  EXPECT_EQ(a.lines.size(), 1u);
}

TEST(Window, CommandLinePortsJoinTheSortedList) {
  // The ports found depend on the machine, so the sizes below are relative to this list. The sum
  // of +2 holds when discovery reports neither of the two named ports.
  const auto discovered = devicelink::enumerate_serial_ports();
  // port_source_with() returns a function, and the second pair of parentheses calls it to get the
  // list.
  auto ports = window::port_source_with({"/dev/ttyS0", "/dev/pts/7"})();
  EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end()));
  EXPECT_EQ(ports.size(), discovered.size() + 2);
  EXPECT_EQ(std::count(ports.begin(), ports.end(), "/dev/ttyS0"), 1);
  EXPECT_EQ(std::count(ports.begin(), ports.end(), "/dev/pts/7"), 1);

  // A port that discovery finds as well, or that is named twice, is listed once.
  std::vector<std::string> named{"/dev/pts/7", "/dev/pts/7"};
  // Adds a duplicate of a discovered port, where the machine has one.
  if (!discovered.empty()) named.push_back(discovered.front());
  ports = window::port_source_with(named)();
  // Up to three names add one entry: the repeated name counts once, and the discovered port is
  // already in the total.
  EXPECT_EQ(ports.size(), discovered.size() + 1);
  EXPECT_EQ(std::count(ports.begin(), ports.end(), "/dev/pts/7"), 1);
  if (!discovered.empty()) {
    EXPECT_EQ(std::count(ports.begin(), ports.end(), discovered.front()), 1);
  }
}

}  // namespace
