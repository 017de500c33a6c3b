// Where the simulated chip starts: its application when the flash holds a
// program, else its boot loader; and a program cut short by an interrupted
// update, which runs but answers nothing.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "sim/firmware.h"
#include "test_bootloader_host.h"

namespace {

using namespace bltest;

Bytes with_stack_pointer(std::uint32_t sp, std::size_t size = 1024) {
  Bytes image = pattern(size);
  for (int i = 0; i < 4; ++i) image[i] = static_cast<std::uint8_t>(sp >> (8 * i));
  return image;
}

struct StartCase {
  const char* name;
  std::optional<Bytes> image;  // none: erased flash
  bool bootFromFlash;
  sim::Mode mode;
};

class StartMode : public testing::TestWithParam<StartCase> {};

TEST_P(StartMode, FollowsTheProgramInFlash) {
  const auto& c = GetParam();
  sim::SimConfig config = boot_config();  // 4 KiB of RAM
  config.startMode = sim::Mode::Normal;
  config.bootFromFlash = c.bootFromFlash;
  if (c.image) config.image = *c.image;
  sim::SimDevice device(config);
  EXPECT_EQ(device.mode(), c.mode);
}

INSTANTIATE_TEST_SUITE_P(
    Sim, StartMode,
    testing::Values(
        StartCase{"ErasedFlash", std::nullopt, true, sim::Mode::Bootloader},
        StartCase{"StackAtTheTopOfRam", with_stack_pointer(0x20001000), true, sim::Mode::Normal},
        StartCase{"StackPastTheRam", with_stack_pointer(0x20001004), true, sim::Mode::Bootloader},
        StartCase{"StackAtTheRamStart", with_stack_pointer(0x20000000), true,
                  sim::Mode::Bootloader},
        StartCase{"StackInFlash", with_stack_pointer(0x08000400), true, sim::Mode::Bootloader},
        StartCase{"SampleProgram", sim::sample_firmware(2048, 4 * 1024), true, sim::Mode::Normal},
        // In-process devices start where they are told unless asked
        // to look at the flash.
        StartCase{"ToldToRunTheApplication", std::nullopt, false, sim::Mode::Normal}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BrokenProgram, AnswersNothingUntilTheHostSynchronisesWithTheBootLoader) {
  sim::SimConfig config = boot_config();
  config.startMode = sim::Mode::Normal;
  config.bootFromFlash = true;
  config.image = sim::sample_firmware(4096, config.bootloader.sramSize);
  std::fill(config.image.begin() + 2048, config.image.end(), 0xFF);
  config.brokenApplication = true;
  BootHost host(config);
  EXPECT_EQ(host.device.mode(), sim::Mode::Normal);
  // The escape byte a running application echoes.
  host.port.write(Bytes{0x1B});
  EXPECT_TRUE(host.read(1, 300ms).empty());  // the running one answers within microseconds
  host.synchronise();
  EXPECT_EQ(host.device.mode(), sim::Mode::Bootloader);

  // A host that goes away mid-update leaves the chip in its boot loader.
  host.port.write(command(0x31));
  ASSERT_EQ(host.read(1), Bytes{ACK});
  host.port.close();
  EXPECT_EQ(host.device.mode(), sim::Mode::Bootloader);

  // GO starts the application, which answers now.
  host.port.open(host.device.port(),
                 platform::SerialSettings{115200, platform::Parity::Even, 0.1, 3.0});
  // Still synchronised once it has dropped the broken command: NACK.
  EXPECT_TRUE(wait_until([&] { return host.device.bootloader().abandoned_commands() == 1; }));
  EXPECT_EQ(host.talk({0x7F}), Bytes{NACK});
  ASSERT_EQ(host.talk(command(0x21)), Bytes{ACK});
  ASSERT_EQ(host.talk(address(FLASH)), Bytes{ACK});
  EXPECT_TRUE(wait_until([&] { return host.device.mode() == sim::Mode::Normal; }));
  EXPECT_EQ(host.talk({0x1B}), Bytes{0x1B});
}

}  // namespace
