// What a station's probes find on a real pseudo-terminal with a simulated
// unit behind it: who answers in the boot loader, by the chip's unique ID,
// and whether it is the boot loader already synchronised; and what a port's
// name reaches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/port_names.h"
#include "platform/serial_port.h"
#include "production/port_probe.h"
#include "sim/sim_device.h"

namespace {

namespace fs = std::filesystem;
using production::BootloaderAnswer;

sim::SimConfig blank(std::uint16_t chip) {
  sim::SimConfig config;
  config.bootloader.chipId = chip;
  config.bootloader.flashSize = 32 * 1024;
  config.startMode = sim::Mode::Bootloader;
  return config;
}

TEST(UniqueId, TextAndTheIdsNoChipHas) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> text;
  };
  for (const Case& c :
       {Case{{0x30, 0xFF, 0xD6, 0x05, 0x4E, 0x57, 0x38, 0x31, 0x27, 0x71, 0x15, 0x43},
             "30FFD6054E57383127711543"},
        Case{std::vector<std::uint8_t>(12, 0xFF), std::nullopt},
        Case{std::vector<std::uint8_t>(12, 0x00), std::nullopt},
        Case{std::vector<std::uint8_t>(11, 0x12), std::nullopt}})
    EXPECT_EQ(production::unique_id_text(c.bytes), c.text);
  EXPECT_EQ(production::unique_id_address(0x410), 0x1FFFF7E8u);
  EXPECT_EQ(production::unique_id_address(0x432), 0x1FFFF7ACu);
  EXPECT_FALSE(production::unique_id_address(0x414));
}

// The ID read after the reset, where the chip keeps it; a chip we do not
// know answers as a boot loader with no ID; units that were given none each
// have one of their own.
TEST(PortProbe, TheBootLoaderSaysWhoItIsByItsChipsId) {
  const std::array<std::uint8_t, 12> id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Case {
    std::uint16_t chip;
    std::optional<std::string> uid;
  };
  for (const Case& c : {Case{0x410, "0102030405060708090A0B0C"},
                        Case{0x432, "0102030405060708090A0B0C"}, Case{0x414, std::nullopt}}) {
    SCOPED_TRACE(c.chip);
    auto config = blank(c.chip);
    config.bootloader.uniqueId = id;
    sim::SimDevice unit(config);
    const auto found = production::bootloader_after_reset(unit.start());
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->bootloader);
    EXPECT_EQ(found->chipUid, c.uid);
  }
  sim::SimDevice first(blank(0x410)), second(blank(0x410));
  const auto a = production::bootloader_after_reset(first.start());
  const auto b = production::bootloader_after_reset(second.start());
  ASSERT_TRUE(a && b && a->chipUid && b->chipUid);
  EXPECT_NE(*a->chipUid, *b->chipUid);
}

// Under read protection the ID cannot be read: the unit is there, unknown.
TEST(PortProbe, AReadProtectedChipIsThereWithoutAnId) {
  sim::SimDevice unit(blank(0x410));
  const std::string port = unit.start();
  {
    platform::SerialPort host(port,
                              platform::SerialSettings{38400, platform::Parity::Even, 1.0, 1.0});
    host.write(std::vector<std::uint8_t>{0x7F});
    ASSERT_EQ(host.read(1), std::vector<std::uint8_t>{0x79});
    host.write(std::vector<std::uint8_t>{0x82, 0x7D});
    ASSERT_EQ(host.read(2), (std::vector<std::uint8_t>{0x79, 0x79}));
  }
  const auto found = production::bootloader_after_reset(port);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->chipUid);
}

// Without a reset: a boot loader nobody synchronised says so, with its ID;
// the one synchronised since refuses the byte; so does it at its own rate,
// and nothing answers on a port with nobody behind it.
TEST(PortProbe, TheSynchronisationByteTellsAFreshBootLoaderFromTheOneThere) {
  auto config = blank(0x410);
  config.bootloader.uniqueId = std::array<std::uint8_t, 12>{9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 1};
  sim::SimDevice unit(config);
  const std::string port = unit.start();
  const auto fresh = production::bootloader_sync_answer(port, 115200);
  EXPECT_EQ(fresh.answer, BootloaderAnswer::Fresh);
  EXPECT_EQ(fresh.chipUid, "090909090909090909090901");
  EXPECT_EQ(production::bootloader_sync_answer(port, 115200).answer,
            BootloaderAnswer::Synchronised);

  sim::SimConfig silentConfig = blank(0x410);
  silentConfig.faults.silenceAfter = 0;
  sim::SimDevice silent(silentConfig);
  EXPECT_EQ(production::bootloader_sync_answer(silent.start(), 115200).answer,
            BootloaderAnswer::Silent);
}

// Names that reach one device have one key, whatever the links; a link
// pointed at another device has that one's.
TEST(PortNames, TwoNamesOfOneDeviceHaveOneKey) {
  sim::SimDevice a(blank(0x410)), b(blank(0x410));
  const fs::path dir = fs::temp_directory_path() / ("tarvex-keys-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::create_symlink(a.start(), dir / "fixture");
  fs::create_symlink(dir / "fixture", dir / "alias");
  const auto key = platform::port_device_key(a.port());
  ASSERT_TRUE(key);
  EXPECT_EQ(platform::port_device_key((dir / "fixture").string()), key);
  EXPECT_EQ(platform::port_device_key((dir / "alias").string()), key);
  fs::remove(dir / "fixture");
  fs::create_symlink(b.start(), dir / "fixture");
  EXPECT_NE(platform::port_device_key((dir / "alias").string()), key);
  EXPECT_EQ(platform::port_device_key((dir / "alias").string()),
            platform::port_device_key(b.port()));
  EXPECT_FALSE(platform::port_device_key((dir / "missing").string()));
  fs::remove_all(dir);
}

}  // namespace
