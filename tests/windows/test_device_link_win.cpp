// The device link on a COM port under Wine, against tarvex-sim in the
// device's normal mode (scripts/test-windows.sh):
//   TARVEX_TEST_DEVICE_PORT   the COM name of the simulated device
//   TARVEX_TEST_DEVICE_SERIAL, TARVEX_TEST_DEVICE_BUILD_TIME   what it was told to answer
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "devicelink/driver.h"
#include "devicelink/errors.h"

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

TEST(DeviceLinkWin, IdentifiesTheDeviceAndKeepsItsPortToItself) {
  const std::string port = env("TARVEX_TEST_DEVICE_PORT");
  if (port.empty()) GTEST_SKIP() << "TARVEX_TEST_DEVICE_PORT names no COM port";

  devicelink::Driver driver(port);
  ASSERT_TRUE(driver.is_connected()) << "no echo from the device on " << port;
  driver.readConfig();
  driver.readBuildId();
  EXPECT_EQ(driver.serialNumber, std::stoi(env("TARVEX_TEST_DEVICE_SERIAL")));
  EXPECT_EQ(driver.buildTime, env("TARVEX_TEST_DEVICE_BUILD_TIME"));
  EXPECT_TRUE(driver.buildId.has_value());
  EXPECT_EQ(driver.getPortName(), port);

  EXPECT_THROW(devicelink::Driver second(port), devicelink::TarvexPortInUseError);

  driver.disconnect();
  EXPECT_FALSE(driver.is_connected());
  // Released: the port can be had again, and the device still answers.
  devicelink::Driver again(port);
  EXPECT_TRUE(again.is_connected());
}

}  // namespace
