// The test's side of the simulated boot loader: the device runs in this
// process and the test talks to it through the pseudo-terminal with the
// serial layer, frame by frame as AN3155 lays them out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial_port.h"
#include "sim/sim_device.h"
#include "support/wait.h"

namespace bltest {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t ACK = 0x79;
constexpr std::uint8_t NACK = 0x1F;
constexpr std::uint32_t FLASH = 0x08000000;

// A boot loader in a small flash, waiting for its synchronisation byte.
inline sim::SimConfig boot_config(std::uint16_t chip = 0x410, bool extendedErase = false,
                                  std::uint32_t flashKiB = 16) {
  sim::SimConfig config;
  config.startMode = sim::Mode::Bootloader;
  config.bootloader.chipId = chip;
  config.bootloader.extendedErase = extendedErase;
  config.bootloader.flashSize = flashKiB * 1024;
  config.bootloader.sramSize = 4 * 1024;
  return config;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A command frame: the code and its complement.
inline Bytes command(std::uint8_t code) { return {code, static_cast<std::uint8_t>(code ^ 0xFF)}; }

// A data frame: the bytes and their XOR.
inline Bytes checked(Bytes bytes) {
  std::uint8_t x = 0;
  for (auto b : bytes) x ^= b;
  bytes.push_back(x);
  return bytes;
}

inline Bytes address(std::uint32_t a) {
  return checked({static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                  static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)});
}

inline std::string hex(const Bytes& bytes) {
  std::string text;
  char part[4];
  for (auto b : bytes) {
    std::snprintf(part, sizeof part, "%02X ", b);
    text += part;
  }
  return text;
}

// Bytes of a recognisable image that differ from one position to the next.
inline Bytes pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return bytes;
}

using testsupport::wait_until;

class BootHost {
 public:
  explicit BootHost(sim::SimConfig config) : device(std::move(config)) {
    platform::SerialSettings settings;
    settings.baudrate = 115200;
    settings.parity = platform::Parity::Even;
    // Short reads, so each exchange decides itself how long to wait.
    settings.readTimeout = 0.1;
    settings.writeTimeout = 3.0;
    port.open(device.start(), settings);
  }

  // Exactly n bytes, or what came before the deadline.
  Bytes read(std::size_t n, std::chrono::milliseconds within = 5s) {
    Bytes got;
    auto deadline = Clock::now() + within;
    while (got.size() < n && Clock::now() < deadline) {
      auto part = port.read(n - got.size());
      got.insert(got.end(), part.begin(), part.end());
    }
    return got;
  }

  // Writes a frame and reads the answer it should bring.
  Bytes talk(const Bytes& frame, std::size_t answerLength = 1) {
    port.write(frame);
    return read(answerLength);
  }

  void synchronise() { ASSERT_EQ(talk({0x7F}), Bytes{ACK}); }

  // After the application handed over: the byte that arrives in the moment
  // of the switch may be lost, so the sync byte is repeated as hosts do.
  void synchronise_after_reset() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port.write(Bytes{0x7F});
      auto answer = read(1, 1s);
      if (!answer.empty()) {
        ASSERT_EQ(answer, Bytes{ACK});
        return;
      }
    }
    FAIL() << "no answer to five sync bytes";
  }

  sim::SimDevice device;
  platform::SerialPort port;
};

}  // namespace bltest
