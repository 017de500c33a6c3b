// What the operator sees of the log pane once the window is on screen: the
// introduction, logged while the window is built, in view at the top; later
// lines that overflow the pane scroll it as usual.
#include <wx/textctrl.h>

#include <string>

#include "window/frame_fixture.h"

namespace {

// The pane's line at its top-left corner, as the view is scrolled now.
long top_visible_row(wxTextCtrl* pane) {
  long column = -1, row = -1;
  if (pane->HitTest(wxPoint(3, 3), &column, &row) == wxTE_HT_UNKNOWN) return -1;
  return row;
}

class LogPaneTest : public FrameTest {
 protected:
  void show_and_settle() {
    frame->Show(true);
    ASSERT_TRUE(guitest::pump_until([&] { return frame->log->IsShownOnScreen(); }));
    ASSERT_TRUE(guitest::pump_until(
        [&] { return frame->log->GetClientSize().y > 4 * frame->log->GetCharHeight(); }));
    // Idle time is when the pane settles its view.
    for (int i = 0; i < 5; ++i) {
      wxTheApp->ProcessIdle();
      wxYield();
    }
  }
};

TEST_F(LogPaneTest, IntroductionInViewOnceShown) {
  show_and_settle();
  EXPECT_EQ(frame->log->GetLineText(0), wxString(window::INTRODUCTION_TEXT));
  EXPECT_EQ(top_visible_row(frame->log), 0);
}

TEST_F(LogPaneTest, LinesBeyondThePaneScrollItPastTheIntroduction) {
  show_and_settle();
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 200; ++i) frame->logger.log("line " + std::to_string(i));
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(guitest::pump_until([&] { return top_visible_row(frame->log) > 0; }))
      << "the view stayed at the top: the newest lines are out of view";
}

}  // namespace
