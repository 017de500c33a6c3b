// A main window on a port list that the test controls.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "window/gui_test_support.h"
#include "window/tarvex_flash_firmware.h"

// Each test gets its own window, whose port list comes from the vector below.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override { make_frame(); }

  // Destroy() only queues a top-level window for deletion; ProcessIdle() carries it out. The null
  // check lets a test call this early or close the window itself.
  void TearDown() override {
    if (frame) {
      frame->Destroy();
      wxTheApp->ProcessIdle();
      frame = nullptr;
    }
  }

  void make_frame() {
    frame = new window::Frame("Tarvex Firmware Update", wxSize(800, 600),
                              [ports = ports] { return *ports; });
  }

  // The window's callback copies this pointer, not the list, so editing *ports changes what it
  // returns next.
  std::shared_ptr<std::vector<std::string>> ports = std::make_shared<std::vector<std::string>>(
      std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyUSB0"});
  window::Frame* frame = nullptr;
};
