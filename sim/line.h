// The simulated device's end of the serial line: the master side of a
// pseudo-terminal, with optional pacing at a baud rate, a record of every byte
// in both directions, a switch to silence, and seeded faults.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// Thrown out of a waiting read when the device is being stopped, so a mode's
// handler unwinds from the middle of an exchange.
class Stopped : public std::exception {
 public:
  const char* what() const noexcept override { return "simulated device stopped"; }
};

struct FaultConfig {
  std::uint32_t seed = 1;
  double nackRate = 0.0;     // chance that a boot-loader data phase is refused
  double corruptRate = 0.0;  // chance that a written block lands with one byte flipped
  // Flash write blocks, counted from 0 since the device started, that land
  // with one byte flipped: a fault a test can place exactly.
  std::set<std::size_t> corruptBlocks;
  std::optional<std::size_t> silenceAfter;  // bytes received before the device falls silent
};

// How promptly both ends kept to a paced line, to tell a slow program from a
// slow machine in a timed run.
struct PaceTimes {
  std::size_t answers = 0;
  double answersLateSeconds = 0;  // the device's answers behind the wire's schedule, summed
  std::size_t turns = 0;          // answers the host followed with a byte of its own
  double hostMedianSeconds = 0;   // from an answer to the host's next byte
  double host90Seconds = 0;
};

class Line {
 public:
  using Clock = std::chrono::steady_clock;

  // baud 0: no pacing, bytes move as fast as the pseudo-terminal takes them.
  Line(int masterFd, unsigned baud, const FaultConfig& faults);

  // True as soon as a byte from the host waits to be read, false after the
  // time-out; reads nothing. Throws Stopped once stop() was called.
  bool wait(double timeoutSeconds);
  // The next byte from the host, waiting at most timeout seconds; nothing on
  // time-out or while silent. Throws Stopped once stop() was called.
  std::optional<std::uint8_t> get(double timeoutSeconds);
  // Up to n bytes, each waited for with the given time-out; stops early at
  // the first time-out.
  std::vector<std::uint8_t> get_n(std::size_t n, double timeoutSeconds);
  void put(const std::vector<std::uint8_t>& bytes);
  void put(std::uint8_t byte) { put(std::vector<std::uint8_t>{byte}); }
  void put(const std::string& text) { put(std::vector<std::uint8_t>(text.begin(), text.end())); }
  // Gives a byte back to the front of the input, for a mode that was left
  // while it waited: the mode served next reads it first.
  void unget(std::uint8_t byte) { _input.emplace_front(byte, Clock::now()); }
  // For code that runs on the emulated core: its USART's divider sets the
  // rate of a paced line (an unpaced one stays unpaced); a byte is taken only
  // once it has fully crossed the wire, without waiting; a byte sent leaves at
  // once, the USART keeping the wire's time itself.
  void set_baud(unsigned baud);
  double byte_seconds() const { return _byteTime.count(); }
  std::optional<std::uint8_t> take_arrived();
  bool has_arrived() const { return !_input.empty() && _input.front().second <= Clock::now(); }
  void send_now(std::uint8_t byte);
  // Time the device is busy (an erase); only waited when the line is paced.
  void busy(double seconds);
  bool paced() const { return _byteTime.count() > 0; }
  // The host's end of the pseudo-terminal, whose settings show the baud rate
  // the host chose.
  void set_host_side(int fd) { _hostFd = fd; }
  // That rate in baud; 0 when it cannot be read.
  unsigned host_baud() const;

  void stop() { _stopping = true; }
  bool stopping() const { return _stopping; }
  void set_silent(bool silent) { _silent = silent; }
  bool silent() const { return _silent; }

  // Seeded random decisions for fault injection.
  const FaultConfig& faults() const { return _faults; }
  bool chance(double rate);
  std::size_t random_below(std::size_t n);

  std::vector<std::uint8_t> received() const;
  std::vector<std::uint8_t> sent() const;
  void clear_record();
  // Empty on a line that is not paced.
  PaceTimes pace_times() const;

 private:
  bool fill(double timeoutSeconds);  // reads what the pty has; false on time-out

  int _fd;
  int _hostFd = -1;
  std::chrono::duration<double> _byteTime;
  FaultConfig _faults;
  std::mt19937 _rng;
  std::atomic<bool> _stopping{false};
  std::atomic<bool> _silent{false};
  std::size_t _receivedCount = 0;
  // Bytes read from the pty with the moment each has fully crossed the wire.
  std::deque<std::pair<std::uint8_t, Clock::time_point>> _input;
  Clock::time_point _rxFree{};
  Clock::time_point _txFree{};
  // When the last byte the device has read had fully arrived: an answer
  // cannot start before it.
  Clock::time_point _lastArrival{};
  // When the last answer left, until the host's next byte came.
  std::optional<Clock::time_point> _answeredAt;
  std::size_t _answers = 0;
  double _answersLate = 0;
  std::vector<float> _turns;  // seconds
  mutable std::mutex _recordMutex;
  std::vector<std::uint8_t> _received;
  std::vector<std::uint8_t> _sent;
};

}  // namespace sim
