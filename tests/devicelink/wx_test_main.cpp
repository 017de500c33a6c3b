// The connection worker posts its events through wxWidgets, which queues them
// only while an application object exists: the tests run inside wxBase's
// console application, without a display.
#include <gtest/gtest.h>
#include <wx/init.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  wxInitializer wx;
  if (!wx.IsOk()) {
    std::fprintf(stderr, "wxWidgets could not be initialised\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
