// The test's side of the RAM flasher on the simulated device: uploads the
// real flasher through the simulated boot loader (WRITE_MEMORY, GO) over a
// real pseudo-terminal and speaks the flasher's frames byte by byte, so a test
// can also send what no well-behaved host would (wrong checks, refused
// addresses, a host that vanishes).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "flasher/flasher_image.h"
#include "flashing/chip_facts.h"
#include "flashing/flasher_protocol.h"
#include "sim/sim_device.h"
#include "support/wait.h"

namespace fltest {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Most significant bit first, with no reflection and no final inversion, so a result passed back
// in as crc carries the calculation on: the CRC of A followed by B equals the CRC of B started
// from the CRC of A. page_crc depends on this.
inline std::uint32_t crc32_mpeg2(const std::uint8_t* p, std::size_t n,
                                 std::uint32_t crc = 0xFFFFFFFFu) {
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= std::uint32_t{p[i]} << 24;
    for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

// The page's CRC as the chip's CRC unit computes it: 32-bit little-endian
// words, each fed most significant bit first.
inline std::uint32_t page_crc(const std::uint8_t* page, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  // The size must be a multiple of four, since each pass reads a whole word. Bytes 01 02 03 04 are
  // the word 0x04030201 and are fed as 04 03 02 01.
  for (std::size_t i = 0; i < size; i += 4) {
    const std::uint8_t swapped[4] = {page[i + 3], page[i + 2], page[i + 1], page[i]};
    crc = crc32_mpeg2(swapped, 4, crc);
  }
  return crc;
}

// Low byte first; bits above the sixteenth are dropped without complaint, so 0x12345 goes out as
// 45 23. put32 relies on that when it passes its whole value for the lower half.
inline void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, v);
  put16(b, v >> 16);
}
inline std::uint32_t get32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// The check covers everything before it, from the mark to the last payload byte, and an empty
// payload gives nine bytes. The payload's size is not held to TVXF_MAX_PAYLOAD here.
inline Bytes request(std::uint8_t command, std::uint8_t sequence, const Bytes& payload) {
  Bytes f{TVXF_REQUEST_MARK, command, sequence};
  put16(f, static_cast<std::uint32_t>(payload.size()));
  f.insert(f.end(), payload.begin(), payload.end());
  put32(f, crc32_mpeg2(f.data(), f.size()));
  return f;
}

inline Bytes erase_payload(std::uint8_t kind, std::uint32_t first, std::uint32_t count) {
  Bytes p{kind};
  put16(p, first);
  put16(p, count);
  return p;
}
inline Bytes write_payload(std::uint32_t address, const Bytes& data) {
  Bytes p;
  put32(p, address);
  p.insert(p.end(), data.begin(), data.end());
  return p;
}
inline Bytes crc_payload(std::uint32_t first, std::uint32_t count) {
  Bytes p;
  put16(p, first);
  put16(p, count);
  return p;
}
inline Bytes read_payload(std::uint32_t address, std::uint32_t length) {
  Bytes p;
  put32(p, address);
  put16(p, length);
  return p;
}

struct Answer {
  std::uint8_t command = 0, status = 0xFF, sequence = 0;
  Bytes payload;
};

// termios takes constants, not plain numbers; a rate outside this list throws instead of leaving
// the line at another speed.
inline speed_t speed_of(unsigned baud) {
  switch (baud) {
    case 115200:
      return B115200;
    case 230400:
      return B230400;
    case 460800:
      return B460800;
    case 921600:
      return B921600;
    default:
      throw std::invalid_argument("no termios speed for " + std::to_string(baud));
  }
}

inline sim::SimConfig flasher_config(std::uint16_t chip = 0x410, std::uint32_t flashKiB = 64) {
  sim::SimConfig config;
  config.startMode = sim::Mode::Bootloader;
  config.bootloader.chipId = chip;
  config.bootloader.flashSize = flashKiB * 1024;
  // Chip 0x432 gets 16 KiB of SRAM, any other chip value 20 KiB.
  config.bootloader.sramSize = (chip == 0x432 ? 16 : 20) * 1024;
  return config;
}

// Owns both the device and the descriptor of its port, hence no copies: a second destructor would
// close the same descriptor again. Call upload_and_start before ask, because until GO the boot
// loader is what listens on the line.
class FlasherHost {
 public:
  explicit FlasherHost(sim::SimConfig config) : device(std::move(config)) {
    _fd = ::open(device.start().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (_fd < 0) throw std::runtime_error("cannot open the simulated device's port");
    set_baud(115200);
  }
  ~FlasherHost() {
    if (_fd >= 0) ::close(_fd);
  }
  FlasherHost(const FlasherHost&) = delete;
  FlasherHost& operator=(const FlasherHost&) = delete;

  void set_baud(unsigned baud) {
    termios tio{};
    ::tcgetattr(_fd, &tio);
    ::cfmakeraw(&tio);
    // Has to follow cfmakeraw, which clears PARENB.
    tio.c_cflag |= PARENB | CLOCAL | CREAD;
    ::cfsetispeed(&tio, speed_of(baud));
    ::cfsetospeed(&tio, speed_of(baud));
    ::tcsetattr(_fd, TCSANOW, &tio);
  }

  void send(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // write may take only part of the bytes, so the rest is offered again from where it stopped.
      ssize_t n = ::write(_fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) throw std::runtime_error("write to the pseudo-terminal failed");
      done += static_cast<std::size_t>(n);
    }
  }

  std::optional<std::uint8_t> byte(Clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd pfd{_fd, POLLIN, 0};
      // A negative timeout would make poll wait forever, so a deadline already past becomes zero.
      // A byte that is already waiting is therefore still returned after the deadline.
      if (::poll(&pfd, 1, static_cast<int>(left < 0 ? 0 : left)) > 0 && (pfd.revents & POLLIN)) {
        std::uint8_t b;
        if (::read(_fd, &b, 1) == 1) return b;
      }
      if (Clock::now() >= deadline) return std::nullopt;
    }
  }

  // The next answer whose check is right, skipping anything before its mark.
  std::optional<Answer> answer(std::chrono::milliseconds within = 3s) {
    // One deadline spans the whole search, so noise and rejected frames use up the same time as
    // the answer itself.
    const auto deadline = Clock::now() + within;
    for (;;) {
      auto b = byte(deadline);
      if (!b) return std::nullopt;
      if (*b != TVXF_ANSWER_MARK) continue;
      Bytes f{*b};
      while (f.size() < TVXF_ANSWER_HEADER) {
        auto n = byte(deadline);
        if (!n) return std::nullopt;
        f.push_back(*n);
      }
      // The length is little-endian: 10 01 means 0x0110, or 272 bytes.
      const std::size_t len = f[4] | f[5] << 8;
      // A stray byte equal to the mark can yield an absurd length. The search then goes on with
      // the next unread byte; the header bytes already taken are not scanned again.
      if (len > TVXF_MAX_PAYLOAD) continue;
      while (f.size() < TVXF_ANSWER_HEADER + len + TVXF_CHECK_SIZE) {
        auto n = byte(deadline);
        if (!n) return std::nullopt;
        f.push_back(*n);
      }
      if (get32(f, f.size() - 4) != crc32_mpeg2(f.data(), f.size() - 4)) continue;
      Answer a;
      a.command = f[1];
      a.status = f[2];
      a.sequence = f[3];
      a.payload.assign(f.begin() + TVXF_ANSWER_HEADER, f.end() - 4);
      return a;
    }
  }

  // One request and its answer; the sequence number counts on by itself.
  Answer ask(std::uint8_t command, const Bytes& payload = {},
             std::chrono::milliseconds within = 3s) {
    // The number wraps from 255 to 0. The answer's command, status and sequence are not compared
    // with the request, so a test that cares must check them itself.
    send(request(command, ++_sequence, payload));
    auto a = answer(within);
    if (!a) throw std::runtime_error("no answer from the flasher");
    return *a;
  }
  // After SET_BAUD's answer: the host's side of the switch. The HELLO that
  // confirms it may overtake the flasher's own switch and be garbled, so it
  // is sent again until an answer comes or the window has passed.
  bool confirm_rate(unsigned rate) {
    set_baud(rate);
    const auto deadline = Clock::now() + std::chrono::milliseconds(TVXF_RATE_CONFIRM_MS);
    while (Clock::now() < deadline) {
      send(request(TVXF_HELLO, ++_sequence, {}));
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Waits at most 30 ms per HELLO so that a garbled one is soon repeated. With 200 ms left it
      // waits 30, with 12 left it waits 12, and never less than 1.
      auto a = answer(std::min<std::chrono::milliseconds>(30ms, std::max(left, 1ms)));
      if (a && a->command == TVXF_HELLO && a->status == TVXF_OK) return true;
    }
    return false;
  }
  std::uint8_t sequence() const { return _sequence; }
  // For frames a test builds itself with request(); taking a number here keeps the next ask from
  // using it again.
  std::uint8_t next_sequence() { return ++_sequence; }

  // The ROM boot loader's part: synchronise, write the flasher into SRAM,
  // GO; the flasher's HELLO follows.
  Answer upload_and_start() {
    rom({0x7F}, 1);
    auto image = flasher::flasher_image(device.config().bootloader.chipId);
    if (!image) throw std::runtime_error("no flasher for this chip");
    Bytes bytes(image->bytes.begin(), image->bytes.end());
    while (bytes.size() % 4) bytes.push_back(0xFF);
    // WRITE_MEMORY carries at most 256 bytes, in whole words, hence the padding above. An image of
    // 600 bytes goes out as 256, 256 and 88.
    for (std::size_t at = 0; at < bytes.size(); at += 256) {
      const std::size_t n = std::min<std::size_t>(256, bytes.size() - at);
      rom({0x31, 0xCE}, 1);
      rom(address(image->loadAddress + static_cast<std::uint32_t>(at)), 1);
      // The count is sent less one, so 256 fits in a byte as 0xFF. The XOR includes it: data 01 02
      // 03 04 has count 03 and check 07.
      Bytes block{static_cast<std::uint8_t>(n - 1)};
      block.insert(block.end(), bytes.begin() + at, bytes.begin() + at + n);
      std::uint8_t x = 0;
      for (auto b : block) x ^= b;
      block.push_back(x);
      rom(block, 1);
    }
    rom({0x21, 0xDE}, 1);
    rom(address(image->loadAddress), 1);
    // This HELLO comes unasked, so it is awaited with answer() and uses up no sequence number.
    auto hello = answer(std::chrono::milliseconds(TVXF_HELLO_WITHIN_MS));
    if (!hello) throw std::runtime_error("the flasher did not greet within 1 s of GO");
    return *hello;
  }

  sim::SimDevice device;

 private:
  // Most significant byte first, unlike the flasher's own frames, then the XOR of the four:
  // 0x20000200 becomes 20 00 02 00 22.
  static Bytes address(std::uint32_t a) {
    Bytes b{static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
            static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
    b.push_back(b[0] ^ b[1] ^ b[2] ^ b[3]);
    return b;
  }
  // Expects n acknowledgements of 0x79, each within two seconds; silence and any other byte both
  // end the upload with an exception.
  void rom(const Bytes& frame, std::size_t n) {
    send(frame);
    for (std::size_t i = 0; i < n; ++i) {
      auto b = byte(Clock::now() + 2s);
      if (!b || *b != 0x79)
        throw std::runtime_error("the boot loader refused a step of the upload");
    }
  }

  int _fd = -1;
  std::uint8_t _sequence = 0;
};

}  // namespace fltest
