/*
 * Plays the flasher's end of the protocol on the master side of a pseudo-terminal, from one worker
 * thread. run() gathers a frame byte by byte through get(), checks its length and CRC, and passes
 * it to serve(), which works on the flash in memory and replies through answer(). Line faults and
 * rate mismatches are applied in get() and answer(), so the protocol logic between them sees just
 * their effects. Results that tests read from other threads are guarded by _lock, which is
 * released before an answer goes out. The worker ends on stop() or after a START has been
 * answered.
 */
#include "fake_flasher.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "flashing/crc32_mpeg2.h"
#include "flashing/flasher_protocol.h"
#include "flashing/ram_flasher.h"

namespace test_support {

namespace {

using Bytes = std::vector<std::uint8_t>;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Little-endian: bytes 00 04 give 0x0400 = 1024. There is no bounds check, so the caller must know
// that at + 1 lies inside the vector.
std::uint32_t get16(const Bytes& in, std::size_t at) { return in[at] | in[at + 1] << 8; }
std::uint32_t get32(const Bytes& in, std::size_t at) {
  return get16(in, at) | get16(in, at + 2) << 16;
}
void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// Speeds outside this list come back as 0 and so match no non-zero line rate.
unsigned speed_of(speed_t s) {
  switch (s) {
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
    case B921600:
      return 921600;
    default:
      return 0;
  }
}

constexpr double SESSION_TIMEOUT = TVXF_SESSION_TIMEOUT_MS / 1000.0;
constexpr double CONFIRM = TVXF_RATE_CONFIRM_MS / 1000.0;

}  // namespace

// The initialisers read _config, not the moved-from parameter. The flash starts as 0x00, not
// erased: writes only clear bits, so data written before an erase stays 0x00.
FakeFlasher::FakeFlasher(FakeFlasherConfig config)
    : _config(std::move(config)),
      _rng(_config.faults.seed),
      _flash(_config.flashSize, 0x00),
      _rate(_config.startRate) {
  _master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (_master < 0 || ::grantpt(_master) != 0 || ::unlockpt(_master) != 0)
    throw std::system_error(errno, std::generic_category(), "posix_openpt");
  char name[128];
  if (::ptsname_r(_master, name, sizeof name) != 0)
    throw std::system_error(errno, std::generic_category(), "ptsname_r");
  _port = name;
  // Holding the slave open lets host_rate() query the terminal at any time and keeps the master
  // from seeing a hang-up when the host closes its end.
  _slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (_slave < 0) throw std::system_error(errno, std::generic_category(), _port);
  // Without raw mode the terminal would echo, translate and line-buffer the binary frames.
  termios tio{};
  ::tcgetattr(_slave, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(_slave, TCSANOW, &tio);
  // Started last, because run() uses both descriptors at once.
  _thread = std::thread([this] { run(); });
}

FakeFlasher::~FakeFlasher() {
  // The worker polls and reads the descriptors, so it must be joined before they are closed.
  stop();
  if (_slave >= 0) ::close(_slave);
  if (_master >= 0) ::close(_master);
}

// May be called again: the destructor repeats it after a test's own stop(), and joinable() makes
// the second call harmless.
void FakeFlasher::stop() {
  _stop = true;
  if (_thread.joinable()) _thread.join();
}

std::vector<std::uint8_t> FakeFlasher::flash() const {
  std::lock_guard guard(_lock);
  return _flash;
}

void FakeFlasher::set_flash(std::vector<std::uint8_t> bytes) {
  std::lock_guard guard(_lock);
  // Shorter contents are padded with 0xFF, the erased state; longer ones are cut to the flash
  // size.
  bytes.resize(_config.flashSize, 0xFF);
  _flash = std::move(bytes);
}

int FakeFlasher::done(std::uint8_t command) const {
  std::lock_guard guard(_lock);
  return _done[command];
}

std::optional<std::uint32_t> FakeFlasher::started() const {
  std::lock_guard guard(_lock);
  return _started;
}

unsigned FakeFlasher::rate() const {
  std::lock_guard guard(_lock);
  return _rate;
}

int FakeFlasher::repeats() const {
  std::lock_guard guard(_lock);
  return _repeats;
}

bool FakeFlasher::keepSettings() const {
  std::lock_guard guard(_lock);
  return _keep;
}

// A rate of 0 draws no random number, so a disabled fault does not shift the sequence that the
// seed gives the others.
bool FakeFlasher::chance(double rate) {
  return rate > 0 && std::uniform_real_distribution<double>(0, 1)(_rng) < rate;
}

// Line settings belong to the terminal, not to a descriptor, so the speed the host set through its
// own open shows up here.
unsigned FakeFlasher::host_rate() const {
  termios tio{};
  if (::tcgetattr(_slave, &tio) != 0) return 0;
  return speed_of(::cfgetospeed(&tio));
}

// Returns nothing on time-out or stop. Waiting in slices of about 20 ms bounds how long stop() has
// to wait for the worker.
std::optional<std::uint8_t> FakeFlasher::get(double seconds) {
  const double deadline = now() + seconds;
  for (;;) {
    if (_stop) return std::nullopt;
    const double left = std::min(deadline - now(), 0.02);
    if (left <= 0) return std::nullopt;
    pollfd p{_master, POLLIN, 0};
    // The added millisecond keeps a remainder such as 0.4 ms from becoming poll(0) and spinning.
    if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
    std::uint8_t byte = 0;
    if (::read(_master, &byte, 1) != 1) continue;
    // A USART at another rate than the host's reads framing errors.
    const unsigned usable = _rate <= _config.maxRate ? _rate : 0;
    // Above maxRate usable is 0, so bytes are altered even when both ends agree: with maxRate
    // 115200 and both at 230400, 230400 != 0.
    if (host_rate() != usable) byte = static_cast<std::uint8_t>(byte ^ 0x5D);
    // A dropped byte is not reported; the wait goes on to the same deadline, so the caller gets
    // the next byte or a time-out.
    if (chance(_config.faults.dropRequestByte)) continue;
    if (chance(_config.faults.garbleRequest)) byte ^= 0x10;
    return byte;
  }
}

// Call without _lock held: an injected delay or a full terminal would otherwise block the
// accessors for as long.
void FakeFlasher::answer(std::uint8_t command, std::uint8_t status, std::uint8_t sequence,
                         const Bytes& payload) {
  Bytes frame = flashing::encode_flasher_answer(command, status, sequence, payload);
  if (chance(_config.faults.dropAnswer)) return;
  if (chance(_config.faults.garbleAnswer)) frame[frame.size() / 2] ^= 0x01;
  if (chance(_config.faults.delayAnswer)) {
    const double until =
        now() + std::uniform_real_distribution<double>(0, _config.faults.delaySeconds)(_rng);
    while (now() < until && !_stop) {
      pollfd p{-1, 0, 0};
      ::poll(&p, 0, 2);
    }
  }
  const unsigned usable = _rate <= _config.maxRate ? _rate : 0;
  // Compared after the delay, so what counts is the host's speed when the bytes actually leave.
  if (host_rate() != usable)
    for (auto& b : frame) b = static_cast<std::uint8_t>(b ^ 0xA6);
  std::size_t sent = 0;
  while (sent < frame.size() && !_stop) {
    const ssize_t n = ::write(_master, frame.data() + sent, frame.size() - sent);
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
}

// Takes no lock itself, since serve() calls it with the non-recursive _lock held.
Bytes FakeFlasher::hello() const {
  Bytes p{'T', 'V', 'X', 'F', TVXF_PROTOCOL_VERSION, 1};
  put16(p, _config.chipId);
  put32(p, _config.pageSize);
  put16(p, _config.flashSize / 1024);
  p.push_back(TVXF_SLOTS);
  // Bit 0 is setup done, bit 1 settings kept: both together give 3.
  p.push_back(static_cast<std::uint8_t>((_setup ? 1 : 0) | (_keep ? 2 : 0)));
  put16(p, TVXF_MAX_WRITE);
  put32(p, 8000000);
  put32(p, _rate);
  for (int i = 0; i < 12; ++i) p.push_back(static_cast<std::uint8_t>(0x30 + i));
  return p;
}

void FakeFlasher::run() {
  // Input is still consumed, so the host's writes do not fill the terminal and stall.
  if (_config.silent) {
    while (!_stop) get(0.05);
    return;
  }
  if (_config.sendHello) answer(TVXF_HELLO, TVXF_OK, 0, hello());
  double lastAnswer = now();
  // Latches: after one session time-out, valid frames get STOPPED for the rest of the run.
  bool stopped = false;
  while (!_stop) {
    // With dieAfter = 3 the third valid request is still answered and the bytes of the fourth are
    // discarded. Repetitions count as served too.
    if (_config.faults.dieAfter && _served >= *_config.faults.dieAfter) {
      get(0.05);
      continue;
    }
    // The new rate was not confirmed in time, so the old one returns. The lock is for rate(),
    // which other threads call.
    if (_previousRate && now() > _revertAt) {
      std::lock_guard guard(_lock);
      _rate = *_previousRate;
      _previousRate.reset();
    }
    if (!stopped && now() - lastAnswer > SESSION_TIMEOUT) stopped = true;
    auto mark = get(0.01);
    // Bytes before a request mark are skipped, which is how the reader finds its place again after
    // a broken frame.
    if (!mark || *mark != TVXF_REQUEST_MARK) continue;
    Bytes frame{*mark};
    bool cut = false;
    while (frame.size() < TVXF_REQUEST_HEADER && !cut) {
      // The time-out applies to each gap between bytes, not to the whole frame.
      auto b = get(TVXF_BYTE_GAP_MS / 1000.0);
      if (b)
        frame.push_back(*b);
      else
        cut = true;
    }
    const std::size_t length = cut ? 0 : get16(frame, 3);
    if (!cut && length > TVXF_MAX_PAYLOAD) {
      // Not a frame: wait for the line to be quiet.
      while (get(TVXF_BYTE_GAP_MS / 1000.0)) {
      }
      // Command and sequence are sent as 0 because a header with an impossible length cannot be
      // relied on.
      answer(0, TVXF_REPEAT, 0, {});
      continue;
    }
    while (!cut && frame.size() < TVXF_REQUEST_HEADER + length + TVXF_CHECK_SIZE) {
      auto b = get(TVXF_BYTE_GAP_MS / 1000.0);
      if (b)
        frame.push_back(*b);
      else
        cut = true;
    }
    // For a cut frame shorter than the check this subtraction wraps; testing cut first below keeps
    // the value from being used.
    const std::size_t body = frame.size() - TVXF_CHECK_SIZE;
    if (cut || flashing::crc32_mpeg2(frame.data(), body) != get32(frame, body)) {
      {
        std::lock_guard guard(_lock);
        ++_repeats;
      }
      answer(cut || frame.size() < 3 ? 0 : frame[1], TVXF_REPEAT, cut ? 0 : frame[2], {});
      lastAnswer = now();
      continue;
    }
    const std::uint8_t command = frame[1], sequence = frame[2];
    const Bytes payload(frame.begin() + TVXF_REQUEST_HEADER, frame.begin() + body);
    ++_served;
    if (stopped) {
      answer(command, TVXF_STOPPED, sequence, {});
      continue;
    }
    serve(command, sequence, payload);
    lastAnswer = now();
    {
      // START has been answered by now, so the worker can end.
      std::lock_guard guard(_lock);
      if (_started) return;
    }
  }
}

void FakeFlasher::serve(std::uint8_t command, std::uint8_t sequence, const Bytes& p) {
  // A rate change is confirmed by a HELLO and committed by the request after it.
  if (_previousRate) {
    // From 115200, SET_BAUD to 460800 then HELLO restarts the time-out, and the next request,
    // whatever it is, commits 460800. Any other request before that HELLO is served but confirms
    // nothing.
    if (command == TVXF_HELLO && !_helloAtNewRate) {
      _helloAtNewRate = true;
      _revertAt = now() + CONFIRM;
    } else if (_helloAtNewRate) {
      _previousRate.reset();
    }
  }
  const bool once = command == TVXF_ERASE || command == TVXF_WRITE || command == TVXF_SETUP ||
                    command == TVXF_START;
  const std::uint16_t key = static_cast<std::uint16_t>(command << 8 | sequence);
  // The stored status is sent again without redoing the work or counting it. A SETUP done twice,
  // for instance, would turn its OK into BAD_REQUEST. Only the latest such request is remembered.
  if (once && _last && _last->first == key) {
    answer(command, _last->second, sequence, {});
    return;
  }
  const std::uint32_t flashEnd = TVX_FLASH_BASE + _config.flashSize;
  // Exclusive end of what may be erased or written; it lies below flashEnd when the settings are
  // kept.
  const std::uint32_t appEnd = flashEnd - (_keep ? TVX_SETTINGS_PAGES * _config.pageSize : 0);
  std::uint8_t status = TVXF_OK;
  Bytes out;
  std::unique_lock guard(_lock);
  switch (command) {
    case TVXF_HELLO:
      out = hello();
      break;
    case TVXF_SET_BAUD: {
      const std::uint32_t wanted = get32(p, 0);
      if (_config.refuseAbove && wanted > _config.maxRate) {
        status = TVXF_RATE_UNAVAILABLE;
        break;
      }
      put32(out, wanted);
      put32(out, 48000000);
      ++_done[command];
      // The answer must leave at the old rate, so the switch comes after it. This case returns
      // early and therefore does its own counting.
      guard.unlock();
      answer(command, status, sequence, out);
      guard.lock();
      _previousRate = _rate;
      _rate = wanted;
      // Left set from an earlier change, this would let the first request commit the new rate
      // without a HELLO.
      _helloAtNewRate = false;
      _revertAt = now() + CONFIRM;
      return;
    }
    case TVXF_SETUP:
      if (_setup || p.size() != 1) {
        status = TVXF_BAD_REQUEST;
      } else {
        _setup = true;
        _keep = (p[0] & TVXF_SETUP_KEEP_SETTINGS) != 0;
      }
      break;
    case TVXF_ERASE: {
      const std::uint8_t kind = p[0];
      const std::uint32_t first = get16(p, 1), count = get16(p, 3);
      if (!_setup) {
        status = TVXF_BAD_REQUEST;
      } else if (kind == TVXF_ERASE_MASS) {
        if (_keep)
          status = TVXF_REFUSED_SETTINGS;
        else
          std::fill(_flash.begin(), _flash.end(), 0xFF);
      } else if (TVX_FLASH_BASE + (first + count) * _config.pageSize > flashEnd) {
        status = TVXF_REFUSED_OUTSIDE_FLASH;
      } else if (TVX_FLASH_BASE + (first + count) * _config.pageSize > appEnd) {
        status = TVXF_REFUSED_SETTINGS;
      } else {
        std::fill(_flash.begin() + first * _config.pageSize,
                  _flash.begin() + (first + count) * _config.pageSize, 0xFF);
      }
      break;
    }
    case TVXF_WRITE: {
      const std::uint32_t address = get32(p, 0);
      // The payload is a four-byte address followed by the data, which must be whole half-words at
      // an even address.
      const std::size_t n = p.size() - 4;
      if (!_setup || n == 0 || n % 2 || address % 2) {
        status = TVXF_BAD_REQUEST;
      } else if (address >= TVX_OPTION_BYTES_BASE &&
                 address < TVX_OPTION_BYTES_BASE + TVX_OPTION_BYTES_SIZE) {
        status = TVXF_REFUSED_OPTION_BYTES;
      } else if (address < TVX_FLASH_BASE || address + n > flashEnd) {
        status = TVXF_REFUSED_OUTSIDE_FLASH;
      } else if (address + n > appEnd) {
        status = TVXF_REFUSED_SETTINGS;
      } else {
        const std::size_t at = address - TVX_FLASH_BASE;
        // Over an erased 0xFF, 0x3C lands as 0x3C; writing 0xF0 on top of that leaves 0x30.
        for (std::size_t i = 0; i < n; ++i) _flash[at + i] &= p[4 + i];  // flash only clears bits
        const std::uint32_t page = static_cast<std::uint32_t>(at / _config.pageSize);
        // Happens once per page, so erasing and writing the page again gives correct contents.
        if (_config.corruptOnce.count(page) && !_corrupted.count(page)) {
          _corrupted.insert(page);
          _flash[at] ^= 0x01;
        }
        if (_config.halfWordSeconds > 0) {
          // Released so the accessors need not wait out the simulated busy time: 256 bytes at
          // 0.00005 s per half-word take 128 * 0.00005 = 0.0064 s.
          guard.unlock();
          const double until = now() + _config.halfWordSeconds * static_cast<double>(n / 2);
          while (now() < until) {
          }
          guard.lock();
        }
      }
      break;
    }
    case TVXF_CRC: {
      const std::uint32_t first = get16(p, 0), count = get16(p, 2);
      if (count == 0 || count > TVXF_MAX_CRC_PAGES ||
          TVX_FLASH_BASE + (first + count) * _config.pageSize > flashEnd) {
        status = TVXF_BAD_REQUEST;
        break;
      }
      // Four bytes for each page, in page order: three pages give a 12-byte answer.
      for (std::uint32_t i = 0; i < count; ++i)
        put32(out, flashing::crc32_mpeg2_words(&_flash[(first + i) * _config.pageSize],
                                               _config.pageSize));
      break;
    }
    case TVXF_READ: {
      const std::uint32_t address = get32(p, 0), n = get16(p, 4);
      // Checked against flashEnd, not appEnd, so kept settings pages remain readable.
      if (address < TVX_FLASH_BASE || address + n > flashEnd) {
        status = TVXF_REFUSED_OUTSIDE_FLASH;
        break;
      }
      out.assign(_flash.begin() + (address - TVX_FLASH_BASE),
                 _flash.begin() + (address - TVX_FLASH_BASE + n));
      break;
    }
    case TVXF_STATUS:
      out = {static_cast<std::uint8_t>((_setup ? 1 : 0) | (_keep ? 2 : 0)), 0};
      put32(out, 0);
      put32(out, 0);
      put16(out, 0);
      break;
    case TVXF_START:
      _started = get32(p, 0);
      break;
    default:
      status = TVXF_UNKNOWN_COMMAND;
      break;
  }
  // Counted and remembered before the answer goes out, so a host that loses the answer can repeat
  // the request, and a test that has received it sees the new count.
  if (status == TVXF_OK) ++_done[command];
  if (once) _last = std::make_pair(key, status);
  guard.unlock();
  answer(command, status, sequence, out);
}

}  // namespace test_support
