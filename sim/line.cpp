/*
 * Carries bytes between the simulated device and its host over the master end of a
 * pseudo-terminal, keeping the time a wire would take when the line is paced. fill reads what
 * waits and queues each byte with its arrival moment; get hands a byte out at once and notes that
 * moment, while take_arrived holds it back until then. put starts an answer no earlier than the
 * noted moment. _recordMutex guards the byte record and the timing figures but not the input
 * queue. A stop request ends fill, busy and a blocked write by throwing Stopped.
 */
#include "sim/line.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace sim {

namespace {
// Waiting is cut into slices so a stop request ends a long read quickly.
constexpr double SLICE_SECONDS = 0.05;
constexpr auto SPIN_BEFORE_ANSWER = std::chrono::microseconds(300);
}  // namespace

// A byte counts as 11 bits, so 115200 baud gives about 95 microseconds a byte; baud 0 gives a byte
// time of zero, which is what paced() tests.
Line::Line(int masterFd, unsigned baud, const FaultConfig& faults)
    : _fd(masterFd), _byteTime(baud == 0 ? 0.0 : 11.0 / baud), _faults(faults), _rng(faults.seed) {}

// A missing host descriptor, a failing tcgetattr and a speed outside the list all give 0.
unsigned Line::host_baud() const {
  termios tio{};
  if (_hostFd < 0 || ::tcgetattr(_hostFd, &tio) != 0) return 0;
  switch (::cfgetospeed(&tio)) {
    case B1200:
      return 1200;
    case B2400:
      return 2400;
    case B4800:
      return 4800;
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    case B230400:
      return 230400;
    case B460800:
      return 460800;
    case B500000:
      return 500000;
    case B576000:
      return 576000;
    case B921600:
      return 921600;
    case B1000000:
      return 1000000;
    default:
      return 0;
  }
}

bool Line::fill(double timeoutSeconds) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(timeoutSeconds));
  for (;;) {
    if (_stopping) throw Stopped();
    auto left = std::chrono::duration<double>(deadline - Clock::now()).count();
    double slice = std::clamp(left, 0.0, SLICE_SECONDS);
    pollfd pfd{_fd, POLLIN, 0};
    // The cast drops fractions of a millisecond, so one is added: with 0.4 ms left this polls for
    // 1 ms instead of spinning with 0. A time-out of 0 stays 0.
    int r = ::poll(&pfd, 1, static_cast<int>(slice * 1000) + (slice > 0 ? 1 : 0));
    if (r < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
    if (r > 0 && (pfd.revents & POLLIN)) {
      std::uint8_t buf[4096];
      ssize_t n = ::read(_fd, buf, sizeof buf);
      if (n > 0) {
        auto now = Clock::now();
        std::lock_guard lock(_recordMutex);
        // Only the first read after an answer is the host's turn; the reset keeps later reads from
        // being measured against the same answer.
        if (_answeredAt) {
          _turns.push_back(std::chrono::duration<float>(now - *_answeredAt).count());
          _answeredAt.reset();
        }
        for (ssize_t i = 0; i < n; ++i) {
          _received.push_back(buf[i]);
          ++_receivedCount;
          // With silenceAfter 10 the eleventh byte turns the line silent: it is still recorded,
          // but not queued for the device.
          if (_faults.silenceAfter && _receivedCount > *_faults.silenceAfter) _silent = true;
          if (_silent) continue;
          auto arrival = now;
          if (paced()) {
            // Bytes of one read follow each other on the wire: three read together at 115200 baud
            // arrive about 95, 191 and 286 microseconds from now, later if earlier bytes still
            // occupy the wire.
            _rxFree =
                std::max(_rxFree, now) + std::chrono::duration_cast<Clock::duration>(_byteTime);
            arrival = _rxFree;
          }
          _input.emplace_back(buf[i], arrival);
        }
        // A read swallowed by silence queues nothing, so the loop waits on until the deadline.
        if (!_input.empty()) return true;
      }
    }
    // poll reports a hang-up at once, so without this sleep the loop would spin until the
    // deadline.
    if (r > 0 && (pfd.revents & (POLLHUP | POLLERR)) && !(pfd.revents & POLLIN)) {
      // No host has the port open: wait like an idle line would.
      std::this_thread::sleep_for(std::chrono::duration<double>(slice));
    }
    // Tested last, so a time-out of 0 still looks at the descriptor once.
    if (Clock::now() >= deadline) return false;
  }
}

bool Line::wait(double timeoutSeconds) { return !_input.empty() || fill(timeoutSeconds); }

std::optional<std::uint8_t> Line::get(double timeoutSeconds) {
  if (_input.empty() && !fill(timeoutSeconds)) return std::nullopt;
  auto [byte, arrival] = _input.front();
  _input.pop_front();
  // The device may look at a byte early; only its answer has to wait for the
  // wire (put), which keeps it to one sleep per exchange.
  _lastArrival = std::max(_lastArrival, arrival);
  return byte;
}

std::vector<std::uint8_t> Line::get_n(std::size_t n, double timeoutSeconds) {
  std::vector<std::uint8_t> out;
  while (out.size() < n) {
    auto b = get(timeoutSeconds);
    if (!b) break;
    out.push_back(*b);
  }
  return out;
}

// Bytes already queued keep the arrival times worked out at the old rate. A rate of 0 is ignored,
// which would otherwise divide by zero.
void Line::set_baud(unsigned baud) {
  if (paced() && baud > 0) _byteTime = std::chrono::duration<double>(11.0 / baud);
}

std::optional<std::uint8_t> Line::take_arrived() {
  if (_input.empty() && !fill(0.0)) return std::nullopt;
  auto [byte, arrival] = _input.front();
  // A byte still on the wire stays at the front of the queue for a later call.
  if (arrival > Clock::now()) return std::nullopt;
  _input.pop_front();
  _lastArrival = std::max(_lastArrival, arrival);
  return byte;
}

// Leaves _txFree and the answer figures alone, so bytes sent this way do not show in pace_times.
void Line::send_now(std::uint8_t byte) {
  if (_silent) return;
  for (;;) {
    ssize_t n = ::write(_fd, &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd pfd{_fd, POLLOUT, 0};
      ::poll(&pfd, 1, 50);
      if (_stopping) throw Stopped();
      continue;
    }
    throw std::system_error(errno, std::generic_category(), "write to pseudo-terminal");
  }
  std::lock_guard lock(_recordMutex);
  _sent.push_back(byte);
}

void Line::put(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty() || _silent) return;
  if (paced()) {
    // The host sees the answer once its last byte has crossed the wire.
    auto start = std::max({_txFree, _lastArrival, Clock::now()});
    // Five bytes at 115200 baud move the end of the answer about 477 microseconds past its start;
    // all five are then written together at that end.
    _txFree = start + std::chrono::duration_cast<Clock::duration>(
                          _byteTime * static_cast<double>(bytes.size()));
    // A thread woken from sleep comes back late by the scheduler's latency,
    // which would add to every exchange of a timed run: sleep short of the
    // moment and spin the rest.
    std::this_thread::sleep_until(_txFree - SPIN_BEFORE_ANSWER);
    while (Clock::now() < _txFree) {
    }
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The pseudo-terminal may take only part of the bytes; done marks where the next write goes
    // on.
    ssize_t n = ::write(_fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pfd{_fd, POLLOUT, 0};
        ::poll(&pfd, 1, 50);
        if (_stopping) throw Stopped();
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "write to pseudo-terminal");
    }
    done += static_cast<std::size_t>(n);
  }
  std::lock_guard lock(_recordMutex);
  _sent.insert(_sent.end(), bytes.begin(), bytes.end());
  // Lateness counts from the scheduled end, so it includes time spent waiting for room in the
  // pseudo-terminal.
  if (paced()) {
    const auto now = Clock::now();
    ++_answers;
    _answersLate += std::chrono::duration<double>(now - _txFree).count();
    _answeredAt = now;
  }
}

PaceTimes Line::pace_times() const {
  std::lock_guard lock(_recordMutex);
  PaceTimes times;
  times.answers = _answers;
  times.answersLateSeconds = _answersLate;
  times.turns = _turns.size();
  if (!_turns.empty()) {
    std::vector<float> sorted = _turns;
    std::sort(sorted.begin(), sorted.end());
    // Ten turns pick sorted entries 5 and 9; a single turn serves as both figures.
    times.hostMedianSeconds = sorted[sorted.size() / 2];
    times.host90Seconds = sorted[sorted.size() * 9 / 10];
  }
  return times;
}

void Line::busy(double seconds) {
  if (!paced() || seconds <= 0) return;
  auto until = std::max(_lastArrival, Clock::now()) +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // As for an answer: sleep short of the end and spin the rest, so the
  // scheduler's latency does not lengthen every erase of a timed run.
  const auto wake = until - SPIN_BEFORE_ANSWER;
  // Sleeps last at most 50 ms, so a long erase still notices a stop request.
  while (Clock::now() < wake) {
    if (_stopping) throw Stopped();
    std::this_thread::sleep_for(
        std::min<Clock::duration>(wake - Clock::now(), std::chrono::milliseconds(50)));
  }
  while (Clock::now() < until) {
  }
}

bool Line::chance(double rate) {
  // A rate of 0 draws no random number, so a fault that is switched off does not shift the seeded
  // sequence for the others.
  if (rate <= 0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(_rng) < rate;
}

std::size_t Line::random_below(std::size_t n) {
  // The test for 0 comes first because n - 1 would wrap to the largest std::size_t.
  return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(_rng);
}

std::vector<std::uint8_t> Line::received() const {
  std::lock_guard lock(_recordMutex);
  return _received;
}

std::vector<std::uint8_t> Line::sent() const {
  std::lock_guard lock(_recordMutex);
  return _sent;
}

void Line::clear_record() {
  // _receivedCount is kept, so silenceAfter goes on counting from the start of the line.
  std::lock_guard lock(_recordMutex);
  _received.clear();
  _sent.clear();
}

}  // namespace sim
