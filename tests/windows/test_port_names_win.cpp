// Whether a COM name is there now, as line mode asks it each second, against
// real COM names under Wine (scripts/test-windows.sh):
//   TARVEX_TEST_PORT          a COM name mapped to a pseudo-terminal
//   TARVEX_TEST_COMING_PORT   a COM name that the script maps and takes away
//                             while PortNamesComeAndGo runs: it prints PLUG
//                             and waits for the name, then PULL and waits
//                             for it to go
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/port_names.h"
#include "platform/serial_port.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Names = std::vector<std::string>;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool becomes(bool present, const std::string& name, std::chrono::seconds within) {
  const auto deadline = Clock::now() + within;
  while (platform::port_present(name) != present) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// One COM number is one port, however it is spelled.
TEST(PortNamesWin, SpellingsOfOneComNumberAreOnePort) {
  const auto key = platform::port_device_key("COM3");
  ASSERT_TRUE(key);
  for (const char* name : {"com3", "\\\\.\\COM3", "\\\\.\\com3", "COM03"})
    EXPECT_EQ(platform::port_device_key(name), key) << name;
  EXPECT_NE(platform::port_device_key("COM4"), key);
  EXPECT_NE(platform::port_device_key("COM30"), key);
}

TEST(PortNamesWin, ANameIsThereWhenItOpensOrIsHeld) {
  const std::string name = env("TARVEX_TEST_PORT");
  if (name.empty()) GTEST_SKIP() << "TARVEX_TEST_PORT names no COM port";

  EXPECT_TRUE(platform::port_present(name));
  EXPECT_TRUE(platform::port_present("\\\\.\\" + name));
  EXPECT_EQ(platform::matching_ports(name), Names{name});
  EXPECT_FALSE(platform::port_present("COM47"));
  EXPECT_TRUE(platform::matching_ports("COM47").empty());
  // Windows has no patterns of port names: a '*' is part of the name.
  EXPECT_FALSE(platform::is_port_pattern("COM*"));
  EXPECT_TRUE(platform::matching_ports("COM*").empty());

  // Held by this program (a unit is being updated on it) or by another: the
  // port is still there, and looking does not take it from its holder.
  {
    platform::SerialSettings settings;
    settings.readTimeout = 0.2;
    platform::SerialPort held(name, settings);
    ASSERT_TRUE(held.is_open());
    EXPECT_TRUE(platform::port_present(name));
    EXPECT_TRUE(held.is_open());
  }
  const std::wstring path = L"\\\\.\\" + std::wstring(name.begin(), name.end());
  const HANDLE other = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE) << ::GetLastError();
  EXPECT_TRUE(platform::port_present(name));
  ::CloseHandle(other);
  // And free again once let go.
  EXPECT_TRUE(platform::port_present(name));
}

TEST(PortNamesComeAndGo, ANameThatAppearsAndVanishesIsSeenEachTime) {
  const std::string name = env("TARVEX_TEST_COMING_PORT");
  if (name.empty()) GTEST_SKIP() << "TARVEX_TEST_COMING_PORT names no COM port";
  ASSERT_FALSE(platform::port_present(name)) << name << " is there before it was plugged";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::printf("PLUG\n");
    std::fflush(stdout);
    ASSERT_TRUE(becomes(true, name, 20s)) << name << " never appeared";
    EXPECT_EQ(platform::matching_ports(name), Names{name});
    std::printf("PULL\n");
    std::fflush(stdout);
    ASSERT_TRUE(becomes(false, name, 20s)) << name << " never went";
    EXPECT_TRUE(platform::matching_ports(name).empty());
  }
}

}  // namespace
