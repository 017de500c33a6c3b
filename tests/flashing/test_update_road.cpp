// One firmware update at library level, through one pseudo-terminal: the
// device model identifies the running firmware and sends the device into its
// boot loader, the boot-loader client erases, writes, verifies and starts the
// new image, and the device model then sees the new firmware running with
// the settings pages untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "devicelink/driver.h"
#include "flashing/mcuload.h"
#include "sim/sim_device.h"
#include "support/wait.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using flashing::Mcuload;

std::string identify(const std::string& port) {
  devicelink::Driver driver(port);
  EXPECT_TRUE(driver.is_connected());
  driver.readConfig();
  driver.readBuildId();
  std::string id = driver.buildId.value_or("");
  driver.disconnect();
  return id;
}

TEST(UpdateRoad, NewImageRunsAfterTheUpdateAndTheSettingsStay) {
  sim::SimConfig config;
  config.bootloader.flashSize = 32 * 1024;
  config.image = Bytes(5000, 0x11);  // the firmware running before the update
  sim::SimDevice device(config);
  const std::string port = device.start();

  const std::string before = identify(port);
  ASSERT_FALSE(before.empty());

  {
    devicelink::Driver driver(port);
    ASSERT_TRUE(driver.is_connected());
    driver._comm.setProgrammingMode();  // closes and releases the port
  }
  ASSERT_EQ(device.mode(), sim::Mode::Bootloader);

  Bytes image(7001);
  std::mt19937 rng(5);
  for (auto& b : image) b = static_cast<std::uint8_t>(rng());
  {
    Mcuload client(port, 38400, 0);
    const auto page = client.get_flash_page_size();
    const auto keep = client.get_flash_size() / page - 8;  // the settings pages stay
    std::vector<int> pages;
    for (int p = 0; p < keep; ++p) pages.push_back(p);
    for (int p : pages) client.erase_blocks({p});
    client.write_memory(Mcuload::FLASH_START, image);
    ASSERT_EQ(client.read_memory(Mcuload::FLASH_START, static_cast<long long>(image.size())),
              image);
    client.cmd_go(Mcuload::FLASH_START);
    client.disconnect();
  }
  // The boot loader jumps right after its acknowledgement has gone out.
  testsupport::wait_until([&] { return device.mode() == sim::Mode::Normal; });
  ASSERT_EQ(device.mode(), sim::Mode::Normal);

  const std::string after = identify(port);
  EXPECT_FALSE(after.empty());
  EXPECT_NE(after, before);
  EXPECT_TRUE(device.settings_intact());
  const auto flash = device.flash_contents();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

// The device's type is set when the unit is made, not by its firmware: it
// survives an update, also one that erases the settings pages, so a type
// check after the update sees the unit's own type whatever was written.
TEST(UpdateRoad, DeviceTypeSurvivesTheUpdateWithOrWithoutTheSettings) {
  for (const bool keepSettings : {true, false}) {
    SCOPED_TRACE(keepSettings ? "settings kept" : "settings erased");
    sim::SimConfig config;
    config.bootloader.flashSize = 16 * 1024;
    config.normal.deviceType = 13;
    config.image = Bytes(3000, 0x11);
    sim::SimDevice device(config);
    const std::string port = device.start();
    {
      devicelink::Driver driver(port);
      ASSERT_TRUE(driver.is_connected());
      driver.readConfig();
      ASSERT_EQ(driver.deviceType, 13);
      driver._comm.setProgrammingMode();
    }
    ASSERT_EQ(device.mode(), sim::Mode::Bootloader);
    const Bytes image(4000, 0x5A);
    {
      Mcuload client(port, 38400, 0);
      const auto pages = client.get_flash_size() / client.get_flash_page_size();
      for (int p = 0; p < pages - (keepSettings ? 8 : 0); ++p) client.erase_blocks({p});
      client.write_memory(Mcuload::FLASH_START, image);
      client.cmd_go(Mcuload::FLASH_START);
      client.disconnect();
    }
    ASSERT_TRUE(testsupport::wait_until([&] { return device.mode() == sim::Mode::Normal; }));
    EXPECT_EQ(device.settings_intact(), keepSettings);
    devicelink::Driver driver(port);
    ASSERT_TRUE(driver.is_connected());
    driver.readConfig();
    EXPECT_EQ(driver.deviceType, 13);
    driver.disconnect();
  }
}

}  // namespace
