// A stand-in for the RAM flasher on a pseudo-terminal: its protocol as the
// developers' page describes it (frames, REPEAT, the three buffers' early
// answers, sequence numbers that make a repeated request harmless, the rate
// change with both time-outs, the refusals), over a flash held in memory.
// It checks the host's bytes exactly and can be made to garble, drop, delay
// or die, from a seed. The line rate is read from the host's end of the
// terminal: bytes sent at a rate other than the flasher's arrive garbled.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

struct FakeFlasherFaults {
  std::uint32_t seed = 1;
  double garbleRequest = 0;  // a byte of a request flipped on its way
  double dropRequestByte = 0;
  double dropAnswer = 0;
  double garbleAnswer = 0;
  double delayAnswer = 0;       // chance of an answer held back ...
  double delaySeconds = 0.0;    // ... by up to this long
  std::optional<int> dieAfter;  // requests served before it falls silent for good
};

struct FakeFlasherConfig {
  std::uint16_t chipId = 0x410;
  std::uint32_t pageSize = 1024;
  std::uint32_t flashSize = 128 * 1024;
  unsigned startRate = 115200;          // as the ROM left the USART
  unsigned maxRate = 921600;            // above it the USART switches but nothing arrives whole
  bool refuseAbove = false;             // answer RATE_UNAVAILABLE above maxRate instead
  bool sendHello = true;                // its own HELLO after start
  bool silent = false;                  // never answers anything
  std::set<std::uint32_t> corruptOnce;  // pages whose first write lands with a flipped bit
  double halfWordSeconds = 0;           // busy time of the flash, 0: none
  FakeFlasherFaults faults;
};

class FakeFlasher {
 public:
  explicit FakeFlasher(FakeFlasherConfig config);
  ~FakeFlasher();
  FakeFlasher(const FakeFlasher&) = delete;
  FakeFlasher& operator=(const FakeFlasher&) = delete;

  // The host's end of the terminal.
  const std::string& port() const { return _port; }
  void stop();

  std::vector<std::uint8_t> flash() const;
  void set_flash(std::vector<std::uint8_t> bytes);
  // Requests done (a repeated one that was not done again is not counted),
  // by command.
  int done(std::uint8_t command) const;
  std::optional<std::uint32_t> started() const;
  unsigned rate() const;
  // Frames whose check failed or that were cut short.
  int repeats() const;
  bool keepSettings() const;

 private:
  void run();
  unsigned host_rate() const;
  std::optional<std::uint8_t> get(double seconds);
  void answer(std::uint8_t command, std::uint8_t status, std::uint8_t sequence,
              const std::vector<std::uint8_t>& payload);
  void serve(std::uint8_t command, std::uint8_t sequence, const std::vector<std::uint8_t>& p);
  std::vector<std::uint8_t> hello() const;
  bool chance(double rate);

  FakeFlasherConfig _config;
  int _master = -1;
  int _slave = -1;
  std::string _port;
  std::thread _thread;
  std::atomic<bool> _stop{false};
  std::mt19937 _rng;

  mutable std::mutex _lock;
  std::vector<std::uint8_t> _flash;
  std::vector<int> _done = std::vector<int>(256, 0);
  std::optional<std::uint32_t> _started;
  int _repeats = 0;
  unsigned _rate;
  bool _setup = false;
  bool _keep = false;
  std::set<std::uint32_t> _corrupted;
  int _served = 0;
  // The last ERASE, WRITE, SETUP or START accepted: its repetition is answered alike.
  std::optional<std::pair<std::uint16_t, std::uint8_t>> _last;  // (command << 8 | seq, status)
  // A rate change in progress: the rate to go back to, and the time-out.
  std::optional<unsigned> _previousRate;
  double _revertAt = 0;
  bool _helloAtNewRate = false;
};

}  // namespace test_support
