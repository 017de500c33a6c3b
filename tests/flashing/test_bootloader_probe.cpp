// The look for the boot loader after a device did not answer in its normal
// mode: what counts as a boot loader, that it changes nothing on the chip,
// and how long it may take.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "flashing/bootloader_probe.h"
#include "flashing/mcuload.h"
#include "sim/firmware.h"
#include "sim/sim_device.h"
#include "support/pty_pair.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using flashing::bootloader_answers;
using flashing::Mcuload;

// The probe's own waits come to 1.3 s; this leaves room for a loaded machine
// while still catching a probe that tries as long as the flash worker does.
constexpr auto kProbeLimit = std::chrono::seconds(2);

struct SimCase {
  const char* name;
  std::function<void(sim::SimConfig&)> configure;
  // Run on the started device before the probe.
  std::function<void(sim::SimDevice&)> prepare;
  bool answers;
  sim::Mode modeAfter;
};

class ProbeOnSimulator : public ::testing::TestWithParam<SimCase> {};

TEST_P(ProbeOnSimulator, TellsABootLoaderFromAnythingElse) {
  const auto& c = GetParam();
  sim::SimConfig config;
  config.bootloader.flashSize = 16 * 1024;
  config.image = sim::sample_firmware(4096, config.bootloader.sramSize);
  config.bootFromFlash = true;
  if (c.configure) c.configure(config);
  sim::SimDevice device(config);
  device.start();
  if (c.prepare) c.prepare(device);
  const Bytes flashBefore = device.flash_contents();
  device.clear_record();

  const auto began = Clock::now();
  EXPECT_EQ(bootloader_answers(device.port()), c.answers);
  EXPECT_LT(Clock::now() - began, kProbeLimit);

  // Only synchronisation bytes went out: nothing that reads, erases or writes.
  const Bytes received = device.received();
  EXPECT_FALSE(received.empty());
  EXPECT_TRUE(std::all_of(received.begin(), received.end(),
                          [](std::uint8_t b) { return b == Mcuload::CMD_INIT; }));
  EXPECT_EQ(device.flash_contents(), flashBefore);
  EXPECT_EQ(device.mode(), c.modeAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Flashing, ProbeOnSimulator,
    ::testing::Values(
        SimCase{"ErasedChipInItsBootLoader", [](sim::SimConfig& c) { c.image.clear(); }, nullptr,
                true, sim::Mode::Bootloader},
        SimCase{"BootLoaderAlreadySynchronised", [](sim::SimConfig& c) { c.image.clear(); },
                [](sim::SimDevice& d) { Mcuload(d.port(), 38400, 0).disconnect(); }, true,
                sim::Mode::Bootloader},
        SimCase{"BrokenProgramResetIntoItsBootLoader",
                [](sim::SimConfig& c) { c.brokenApplication = true; }, nullptr, true,
                sim::Mode::Bootloader},
        // The application echoes the byte: an answer, but not the boot loader's.
        SimCase{"DeviceRunningItsApplication", nullptr, nullptr, false, sim::Mode::Normal},
        SimCase{"SilentLine", [](sim::SimConfig& c) { c.image.clear(); },
                [](sim::SimDevice& d) { d.set_silent(true); }, false, sim::Mode::Bootloader}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BootloaderProbe, GarbageOrNoPortIsNoBootLoader) {
  testsupport::PtyPair pty;
  std::atomic<bool> done{false};
  // Answers every byte with one that is neither ACK nor NACK.
  std::thread peer([&] {
    while (!done) {
      if (!pty.wait_master_readable(std::chrono::milliseconds(20))) continue;
      pty.read_master(1, std::chrono::milliseconds(20));
      pty.write_master({0x55});
    }
  });
  EXPECT_FALSE(bootloader_answers(pty.slave_name()));
  done = true;
  peer.join();

  const auto began = Clock::now();
  EXPECT_FALSE(bootloader_answers(::testing::TempDir() + "/no-such-port"));
  EXPECT_LT(Clock::now() - began, kProbeLimit);
}

// A port whose output stalls (nobody takes the bytes): the probe gives up
// within 3 s, as no boot loader, instead of waiting for the output to drain.
TEST(BootloaderProbe, StalledOutputIsNoBootLoaderWithinThreeSeconds) {
  testsupport::PtyPair pty;
  // The line is full: the master side never reads what the slave side sends.
  const int writer = ::open(pty.slave_name().c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
  ASSERT_GE(writer, 0);
  const std::vector<std::uint8_t> block(4096, 0x00);
  std::size_t filled = 0;
  for (ssize_t n; (n = ::write(writer, block.data(), block.size())) > 0;) filled += n;
  ASSERT_GT(filled, 0u);

  std::atomic<bool> done{false};
  bool answers = true;
  std::thread probe([&] {
    answers = bootloader_answers(pty.slave_name());
    done = true;
  });
  const auto began = Clock::now();
  while (!done && Clock::now() - began < std::chrono::seconds(3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool inTime = done;
  // Let a probe that would wait for ever go, so the test ends either way.
  while (!done) pty.read_master(1 << 16, std::chrono::milliseconds(20));
  probe.join();
  ::close(writer);
  EXPECT_TRUE(inTime);
  EXPECT_FALSE(answers);
}

}  // namespace
