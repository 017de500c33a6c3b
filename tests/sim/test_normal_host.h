// The test's side of the simulated device's normal mode: a serial port on the
// simulator's pseudo-terminal, written and read byte for byte as the host
// program does it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/serial_port.h"
#include "sim/sim_device.h"
#include "support/wait.h"

namespace normaltest {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Long enough that a loaded sanitizer run never gets near it unless the
// device really stays quiet.
constexpr auto kPatience = 5s;
// How long a device that should stay quiet is listened to.
constexpr auto kQuiet = 300ms;

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

using testsupport::wait_until;

// A host on the device link's settings: 9600 8N1; reads are cut short so the
// test decides itself how long to wait.
class Host {
 public:
  explicit Host(const std::string& port) {
    platform::SerialSettings s;
    s.baudrate = 9600;
    s.readTimeout = 0.05;
    s.writeTimeout = 2.0;
    _port.open(port, s);
  }

  void send(std::string_view frame) { _port.write(std::string(frame)); }
  void send(const Bytes& raw) { _port.write(raw); }

  // Exactly n bytes, or what came before the deadline.
  Bytes read(std::size_t n, std::chrono::milliseconds within = kPatience) {
    Bytes got;
    auto deadline = Clock::now() + within;
    while (got.size() < n && Clock::now() < deadline) {
      auto part = _port.read(n - got.size());
      got.insert(got.end(), part.begin(), part.end());
    }
    _readCount += got.size();
    return got;
  }

  // Up to and including the next carriage return.
  std::string read_line(std::chrono::milliseconds within = kPatience) {
    std::string line;
    auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      auto b = _port.read(1);
      if (b.empty()) continue;
      ++_readCount;
      line.push_back(static_cast<char>(b[0]));
      if (b[0] == 0x0D) break;
    }
    return line;
  }

  // Whatever arrives within the given time.
  Bytes listen(std::chrono::milliseconds within) {
    Bytes got;
    auto deadline = Clock::now() + within;
    while (Clock::now() < deadline) {
      auto part = _port.read(64);
      got.insert(got.end(), part.begin(), part.end());
    }
    _readCount += got.size();
    return got;
  }

  // One request as the host's exchange writes it; returns the echo and the
  // answer of answerSize bytes.
  Bytes exchange(std::string_view frame, std::size_t answerSize) {
    send(frame);
    return read(frame.size() + answerSize);
  }

  // One request with a text answer: the echo line, then the answer line.
  std::pair<std::string, std::string> text_exchange(std::string_view frame) {
    send(frame);
    std::string echo = read_line();
    return {echo, read_line()};
  }

  // Bytes read from the device so far.
  std::size_t read_count() const { return _readCount; }

  // The host's switches between the answer forms, checked byte for byte.
  void binary_on() {
    EXPECT_EQ(exchange("GMS8\r", 3), (bytes("GMS8\r") + Bytes{0x00, 0x08, 0x5D}));
  }
  void binary_off() {
    auto [echo, answer] = text_exchange("GMC8\r");
    EXPECT_EQ(echo, "GMC8\r");
    EXPECT_EQ(answer, "0\r");
  }

  // A text command as the host sends it: binary mode off, the command, binary
  // mode on again. Returns the command's answer line.
  std::string text_command(const std::string& command) {
    binary_off();
    auto [echo, answer] = text_exchange(command + "\r");
    EXPECT_EQ(echo, command + "\r");
    binary_on();
    return answer;
  }

 private:
  platform::SerialPort _port;
  std::size_t _readCount = 0;
};

// A started simulator with a host on its port.
struct Rig {
  explicit Rig(sim::SimConfig config = {}) : device(std::move(config)), host(device.start()) {}
  sim::SimDevice device;
  Host host;

  // The device records what it sent only after the bytes are on their way:
  // waits until its record holds everything the host has read.
  bool settled() {
    return wait_until([this] { return device.sent().size() >= host.read_count(); });
  }
};

}  // namespace normaltest
