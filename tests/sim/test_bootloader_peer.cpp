// Debian's stm32flash, an independent AN3155 host written for real chips,
// drives the simulated boot loader: if it reads, writes with verification,
// erases, protects and starts the application as on a real STM32F1 or F3,
// the simulator speaks the protocol as real tools expect.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "test_bootloader_host.h"

namespace {

using namespace bltest;
namespace fs = std::filesystem;

bool have_stm32flash() { return std::system("command -v stm32flash > /dev/null 2>&1") == 0; }

void write_file(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct PeerCase {
  const char* name;
  std::uint16_t chip;
  bool extendedErase;
  std::uint32_t flashKiB;
  std::size_t pageSize;
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class Stm32flashPeer : public testing::TestWithParam<PeerCase> {
 protected:
  void SetUp() override {
    if (!have_stm32flash())
      GTEST_SKIP() << "stm32flash is not installed (Debian package stm32flash): "
                      "the peer test against a real AN3155 host is skipped";
    char name[] = "/tmp/bootloader-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    _dir = name;
  }

  void TearDown() override {
    std::error_code ec;
    if (!_dir.empty()) fs::remove_all(_dir, ec);
  }

  // A device of the case's chip with an older image in its first pages.
  std::unique_ptr<sim::SimDevice> start_device(const Bytes& image) {
    const auto& c = GetParam();
    auto config = boot_config(c.chip, c.extendedErase, c.flashKiB);
    config.image = image;
    auto device = std::make_unique<sim::SimDevice>(config);
    device->start();
    return device;
  }

  // Runs stm32flash at 115200 baud on the device's port. A pseudo-terminal
  // drops the parity flag that stm32flash reads back, hence 8N1.
  int stm32flash(const sim::SimDevice& device, const std::string& args) {
    auto log = _dir / "stm32flash.log";
    std::string line = "cd " + _dir.string() + " && timeout 30 stm32flash -b 115200 -m 8n1 " +
                       args + " " + device.port() + " > " + log.string() + " 2>&1";
    int status = std::system(line.c_str());
    auto text = read_file(log);
    _log = "$ stm32flash " + args + "\n" + std::string(text.begin(), text.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::size_t flash_bytes() const { return GetParam().flashKiB * 1024; }
  std::string whole_flash() const { return "-S 0x08000000:" + std::to_string(flash_bytes()); }

  fs::path _dir;
  std::string _log;
};

TEST_P(Stm32flashPeer, WritesWithVerificationThenReadsTheWholeFlashBack) {
  const auto pageSize = GetParam().pageSize;
  auto device = start_device(pattern(6 * pageSize, 11));
  auto expected = device->flash_contents();
  // An odd length: stm32flash pads the last block to whole words itself.
  auto firmware = pattern(5003, 77);
  write_file(_dir / "firmware.bin", firmware);

  ASSERT_EQ(stm32flash(*device, "-w firmware.bin -v"), 0) << _log;
  // It erases just the pages the file covers, then writes and verifies.
  std::size_t erased = (firmware.size() + pageSize - 1) / pageSize * pageSize;
  std::fill_n(expected.begin(), erased, 0xFF);
  std::copy(firmware.begin(), firmware.end(), expected.begin());
  EXPECT_EQ(device->flash_contents(), expected);
  EXPECT_TRUE(device->settings_intact());

  ASSERT_EQ(stm32flash(*device, "-r readback.bin " + whole_flash()), 0) << _log;
  EXPECT_EQ(read_file(_dir / "readback.bin"), device->flash_contents());
}

TEST_P(Stm32flashPeer, ErasesPagesThenAllOfFlashThenStartsTheApplication) {
  const auto pageSize = GetParam().pageSize;
  auto device = start_device(pattern(4 * pageSize, 5));
  auto expected = device->flash_contents();

  ASSERT_EQ(stm32flash(*device, "-o -S 0x08000000:" + std::to_string(2 * pageSize)), 0) << _log;
  std::fill_n(expected.begin(), 2 * pageSize, 0xFF);
  EXPECT_EQ(device->flash_contents(), expected);
  EXPECT_TRUE(device->settings_intact());

  ASSERT_EQ(stm32flash(*device, "-o"), 0) << _log;
  EXPECT_EQ(device->flash_contents(), Bytes(flash_bytes(), 0xFF));

  ASSERT_EQ(stm32flash(*device, "-g 0x08000000"), 0) << _log;
  EXPECT_TRUE(wait_until([&] { return device->mode() == sim::Mode::Normal; }));
}

TEST_P(Stm32flashPeer, ReadProtectionBlocksReadingUntilLiftedWithAnErase) {
  auto image = pattern(3 * GetParam().pageSize, 9);
  auto device = start_device(image);

  ASSERT_EQ(stm32flash(*device, "-j"), 0) << _log;
  EXPECT_NE(stm32flash(*device, "-r locked.bin -S 0x08000000:256"), 0) << _log;
  EXPECT_TRUE(std::equal(image.begin(), image.end(), device->flash_contents().begin()));

  ASSERT_EQ(stm32flash(*device, "-k"), 0) << _log;
  ASSERT_EQ(stm32flash(*device, "-r open.bin " + whole_flash()), 0) << _log;
  EXPECT_EQ(read_file(_dir / "open.bin"), Bytes(flash_bytes(), 0xFF));
}

INSTANTIATE_TEST_SUITE_P(Chips, Stm32flashPeer,
                         testing::Values(PeerCase{"F1WithErase", 0x410, false, 16, 1024},
                                         PeerCase{"F3WithExtendedErase", 0x432, true, 32, 2048}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
