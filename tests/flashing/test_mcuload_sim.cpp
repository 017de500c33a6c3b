// The boot-loader client against the simulated STM32 boot loader on a real
// pseudo-terminal: identification of the chips it serves, and the memory
// operations end to end with the simulator's flash as the judge.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

#include "flashing/mcuload.h"
#include "sim/sim_device.h"
#include "support/wait.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using flashing::Mcuload;

std::unique_ptr<sim::SimDevice> start_bootloader(std::uint16_t chip, std::uint32_t flashSize,
                                                 bool extendedErase = false) {
  sim::SimConfig config;
  config.startMode = sim::Mode::Bootloader;
  config.bootloader.chipId = chip;
  config.bootloader.flashSize = flashSize;
  config.bootloader.extendedErase = extendedErase;
  auto device = std::make_unique<sim::SimDevice>(config);
  device->start();
  return device;
}

TEST(MculoadOnSimulator, IdentifiesTheChipsItServes) {
  struct Case {
    std::uint16_t chip;
    std::uint32_t flashSize;
    bool extendedErase;
    long long pageSize;
  };
  for (const Case& c : {Case{0x410, 128 * 1024, false, 1024}, Case{0x410, 256 * 1024, false, 2048},
                        Case{0x432, 64 * 1024, true, 2048}}) {
    SCOPED_TRACE(testing::Message() << std::hex << c.chip << std::dec << " " << c.flashSize);
    auto device = start_bootloader(c.chip, c.flashSize, c.extendedErase);
    Mcuload client(device->port(), 115200, 0);
    EXPECT_EQ(client.dev_id(), c.chip);
    EXPECT_EQ(client.get_flash_size(), c.flashSize);
    EXPECT_EQ(client.get_flash_page_size(), c.pageSize);
    EXPECT_EQ(client.boot_version(), "v2.2");
    const auto& codes = client.allowed_commands();
    EXPECT_EQ(std::count(codes.begin(), codes.end(), Mcuload::CMD_ERASE), c.extendedErase ? 0 : 1);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), Mcuload::CMD_EXTENDED_ERASE),
              c.extendedErase ? 1 : 0);
    client.disconnect();
  }
}

TEST(MculoadOnSimulator, ErasesWritesRepairsAndReadsBackWithEitherEraseCommand) {
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "EXTENDED_ERASE" : "ERASE");
    auto device = start_bootloader(extended ? 0x432 : 0x410, 32 * 1024, extended);
    Mcuload client(device->port(), 115200, 0);
    const auto page = static_cast<std::size_t>(client.get_flash_page_size());

    // An odd length: the last block goes out padded to a whole word.
    Bytes image(3 * page + 301);
    std::mt19937 rng(extended ? 3 : 4);
    for (auto& b : image) b = static_cast<std::uint8_t>(rng());
    client.erase_blocks({0, 1, 2, 3});
    client.write_memory(Mcuload::FLASH_START, image);
    EXPECT_EQ(client.read_memory(Mcuload::FLASH_START, static_cast<long long>(image.size())),
              image);

    // A page rewritten from the image after it was damaged by other data.
    client.erase_blocks({1});
    client.write_memory(Mcuload::FLASH_START + page, Bytes(page, 0x00));
    client.update_memory(Mcuload::FLASH_START, image, {1});
    auto flash = device->flash_contents();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_EQ(flash[image.size()], 0xFF);  // the padding is what erased flash holds
    EXPECT_TRUE(device->settings_intact());

    client.mass_erase();
    flash = device->flash_contents();
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
    client.disconnect();
  }
}

TEST(MculoadOnSimulator, GoStartsTheApplication) {
  auto device = start_bootloader(0x410, 32 * 1024);
  Mcuload client(device->port(), 115200, 0);
  client.cmd_go(Mcuload::FLASH_START);
  client.disconnect();
  // The boot loader jumps right after its acknowledgement has gone out.
  testsupport::wait_until([&] { return device->mode() == sim::Mode::Normal; });
  EXPECT_EQ(device->mode(), sim::Mode::Normal);
}

// Blocks of 0xFF are left out only inside the span the caller erased: the
// settings pages after it, which were kept and not erased, get every block
// sent, so flash that is not erased is never taken for erased.
TEST(MculoadOnSimulator, BlocksOfFFAreLeftOutOnlyInsideTheErasedSpan) {
  auto device = start_bootloader(0x410, 16 * 1024);
  Mcuload client(device->port(), 115200, 0);
  client.erase_blocks({0, 1, 2, 3, 4, 5, 6, 7});
  const std::uint32_t base = Mcuload::FLASH_START;
  // The whole flash as 0xFF, except one word in page 1.
  Bytes data(16 * 1024, 0xFF);
  data[1024 + 8] = 0x12;
  const auto report = client.write_memory(base, data, false, {base, base + 8 * 1024});
  // Pages 0 to 7: one block with data. Pages 8 to 15 (the settings): all 32
  // blocks, of which those over the settings pattern are refused.
  EXPECT_EQ(report.skippedBlocks, 31u);
  EXPECT_EQ(device->bootloader().write_commands(), 1u + 32);
  for (const auto& refused : report.refused) EXPECT_GE(refused.address, base + 8 * 1024);
  EXPECT_FALSE(report.refused.empty());
  EXPECT_TRUE(device->settings_intact());
  const Bytes contents = device->flash_contents();
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 8 * 1024, contents.begin()));

  // A short last block padded with 0xFF counts whole words of the span.
  const Bytes tail(6, 0xFF);
  const auto edge = client.write_memory(base + 8 * 1024 - 4, tail, false, {base, base + 8 * 1024});
  EXPECT_EQ(edge.skippedBlocks, 0u);
  client.disconnect();
}

}  // namespace
