// The simulated application's life around its protocol: the build identifier
// that follows the flashed image, a device that is unplugged, the hand-over to
// the boot loader, and a fresh start after the boot loader ran.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "test_normal_host.h"

namespace {

using namespace normaltest;

constexpr std::uint8_t ESC = 0x1B;

// The host's build-identifier read: text mode, "DB" with its two lines, binary
// mode again. Returns both lines without their carriage returns.
std::pair<std::string, std::string> read_build_id(Host& host) {
  host.binary_off();
  host.send("DB\r");
  EXPECT_EQ(host.read_line(), "DB\r");
  std::string id = host.read_line();
  std::string time = host.read_line();
  host.binary_on();
  EXPECT_TRUE(id.ends_with('\r')) << id;
  EXPECT_TRUE(time.ends_with('\r')) << time;
  if (!id.empty()) id.pop_back();
  if (!time.empty()) time.pop_back();
  return {id, time};
}

// What the build identifier must be for the flash as it is: the CRC-32 of all
// pages but the last eight (the settings), as eight hexadecimal digits.
std::string expected_build_id(const std::vector<std::uint8_t>& flash, std::size_t pageSize) {
  std::size_t appSize = flash.size() - 8 * pageSize;
  char id[16];
  std::snprintf(id, sizeof id, "%08X", static_cast<unsigned>(sim::crc32(flash.data(), appSize)));
  return id;
}

std::vector<std::uint8_t> counting_image(std::size_t size, unsigned step) {
  std::vector<std::uint8_t> image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * step);
  return image;
}

// After a reset the application may take a moment to run again, and a byte the
// boot loader swallowed in the meantime is gone: probe with escapes until the
// application echoes one, then let any late echo pass.
bool wait_for_application(Host& host) {
  auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    host.send("\x1b");
    auto got = host.listen(100ms);
    if (std::find(got.begin(), got.end(), ESC) != got.end()) {
      host.listen(100ms);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------

TEST(NormalModeBuildId, ChecksumIsTheCommonCrc32) {
  const std::string check = "123456789";
  EXPECT_EQ(sim::crc32(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()),
            0xCBF43926u);
  EXPECT_EQ(sim::crc32(nullptr, 0), 0u);
}

TEST(NormalModeBuildId, FollowsTheApplicationAreaOfTheFlash) {
  const std::size_t kib = 1024;
  auto base = counting_image(3000, 7);
  auto oneByteOff = base;
  oneByteOff[1000] ^= 0x01;
  // Whole-flash images that differ only inside the settings pages.
  auto full = counting_image(64 * kib, 3);
  auto fullOtherSettings = full;
  fullOtherSettings[64 * kib - 5] ^= 0xFF;
  fullOtherSettings[56 * kib] ^= 0xFF;

  struct Case {
    const char* label;
    std::uint16_t chip;
    std::uint32_t flashSize;
    std::size_t pageSize;
    std::vector<std::uint8_t> image;
  };
  const Case cases[] = {
      {"F1 image", 0x410, 64 * kib, 1 * kib, base},
      {"one bit changed", 0x410, 64 * kib, 1 * kib, oneByteOff},
      {"F3 with 2 KiB pages", 0x432, 256 * kib, 2 * kib, base},
      {"whole flash", 0x410, 64 * kib, 1 * kib, full},
      {"whole flash, other settings", 0x410, 64 * kib, 1 * kib, fullOtherSettings},
  };
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim::SimConfig config;
    config.bootloader.chipId = c.chip;
    config.bootloader.flashSize = c.flashSize;
    config.image = c.image;
    config.normal.buildTime = "Jan  2 2025 08:09:10";
    Rig rig(config);
    auto [id, time] = read_build_id(rig.host);
    EXPECT_EQ(id, expected_build_id(rig.device.flash_contents(), c.pageSize));
    EXPECT_EQ(time, "Jan  2 2025 08:09:10");
    ids.push_back(id);
  }
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[0], ids[2]);  // the erased rest of a larger flash counts as well
  EXPECT_EQ(ids[3], ids[4]);
}

// ---------------------------------------------------------------------------

TEST(NormalModeUnplugged, SilentDeviceAnswersNothingAndComesBack) {
  Rig rig;
  rig.host.send("\x1b");
  ASSERT_EQ(rig.host.read(1), Bytes{ESC});

  ASSERT_TRUE(rig.settled());
  rig.device.set_silent(true);
  auto sentBefore = rig.device.sent().size();
  auto receivedBefore = rig.device.received().size();
  rig.host.send("\x1bGVN\rGMS8\r");
  // The bytes reached the device's end of the line, and no answer comes.
  ASSERT_TRUE(wait_until([&] { return rig.device.received().size() >= receivedBefore + 10; }));
  EXPECT_TRUE(rig.host.listen(kQuiet).empty());
  EXPECT_EQ(rig.device.sent().size(), sentBefore);

  // Plugged in again: nothing of the silent time comes late, the mode is
  // unchanged (still text) and the probe works.
  rig.device.set_silent(false);
  rig.host.send("\x1b");
  EXPECT_EQ(rig.host.read(1), Bytes{ESC});
  auto [echo, answer] = rig.host.text_exchange("GVN\r");
  EXPECT_EQ(echo, "GVN\r");
  EXPECT_EQ(answer, "4711\r");
}

// ---------------------------------------------------------------------------

TEST(NormalModeProgramming, GprogEchoesAndHandsOverToTheBootLoader) {
  struct Case {
    const char* frame;
    bool binary;
  };
  const Case cases[] = {{"GPROG\r", false}, {"gprog\r", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    Rig rig;
    if (c.binary) rig.host.binary_on();
    ASSERT_TRUE(rig.settled());
    rig.device.clear_record();
    rig.host.send(c.frame);
    ASSERT_TRUE(wait_until([&] { return rig.device.mode() == sim::Mode::Bootloader; }));
    EXPECT_EQ(rig.host.read(6), bytes("GPROG\r"));
    // The application said nothing beyond its echo before it left.
    EXPECT_EQ(rig.device.sent(), bytes("GPROG\r"));
  }
}

TEST(NormalModeProgramming, RestartedApplicationBeginsAFreshSession) {
  struct Case {
    const char* label;
    bool viaGprog;
  };
  const Case cases[] = {{"reset from outside", false}, {"programming mode, then GO", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim::SimConfig config;
    config.normal.serialNumber = 1234;
    config.image = counting_image(5000, 13);
    Rig rig(config);
    auto [idBefore, timeBefore] = read_build_id(rig.host);

    // Leave the application in binary mode with the laser switched on.
    EXPECT_EQ(rig.host.exchange("LR\r", 1), (bytes("LR\r") + Bytes{0xAA}));
    if (c.viaGprog) {
      rig.host.send("GPROG\r");
      ASSERT_TRUE(wait_until([&] { return rig.device.mode() == sim::Mode::Bootloader; }));
      EXPECT_EQ(rig.host.read(6), bytes("GPROG\r"));
    } else {
      rig.device.set_mode(sim::Mode::Bootloader);
    }
    rig.device.set_mode(sim::Mode::Normal);
    ASSERT_TRUE(wait_for_application(rig.host));

    // Power-on state: text answers, the laser off, the same build.
    auto [echo, answer] = rig.host.text_exchange("GVN\r");
    EXPECT_EQ(echo, "GVN\r");
    EXPECT_EQ(answer, "1234\r");
    auto [laserEcho, laser] = rig.host.text_exchange("L\r");
    EXPECT_EQ(laser, "0\r");
    auto [idAfter, timeAfter] = read_build_id(rig.host);
    EXPECT_EQ(idAfter, idBefore);
    EXPECT_EQ(idAfter, expected_build_id(rig.device.flash_contents(), 1024));
  }
}

TEST(NormalModeProgramming, FirmwareWrittenByTheBootLoaderRunsWithItsOwnBuildId) {
  sim::SimConfig config;
  config.image = counting_image(5000, 13);
  Rig rig(config);
  auto [idBefore, timeBefore] = read_build_id(rig.host);

  rig.host.send("GPROG\r");
  ASSERT_TRUE(wait_until([&] { return rig.device.mode() == sim::Mode::Bootloader; }));
  ASSERT_EQ(rig.host.read(6), bytes("GPROG\r"));
  // The boot loader's own protocol: synchronise, erase page 0, write one word
  // at the start of flash, and start the application.
  const std::uint8_t ACK = 0x79;
  struct Step {
    const char* label;
    Bytes request;
  };
  const Step steps[] = {
      {"sync", {0x7F}},
      {"erase", {0x43, 0xBC}},
      {"page 0", {0x00, 0x00, 0x00}},
      {"write", {0x31, 0xCE}},
      {"address", {0x08, 0x00, 0x00, 0x00, 0x08}},
      {"data", {0x03, 0xDE, 0xAD, 0xBE, 0xEF, 0x03 ^ 0xDE ^ 0xAD ^ 0xBE ^ 0xEF}},
      {"go", {0x21, 0xDE}},
      {"go address", {0x08, 0x00, 0x00, 0x00, 0x08}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    rig.host.send(s.request);
    ASSERT_EQ(rig.host.read(1), Bytes{ACK});
  }
  ASSERT_TRUE(wait_for_application(rig.host));

  auto flash = rig.device.flash_contents();
  ASSERT_EQ((Bytes(flash.begin(), flash.begin() + 4)), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  auto [idAfter, timeAfter] = read_build_id(rig.host);
  EXPECT_NE(idAfter, idBefore);
  EXPECT_EQ(idAfter, expected_build_id(flash, 1024));
}

}  // namespace
