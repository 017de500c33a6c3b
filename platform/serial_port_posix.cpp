#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

#include "platform/serial_low_latency.h"

namespace platform {

namespace detail {
// Defined in serial_port_linux_baud.cpp; returns 0 or an errno value.
int set_custom_baud(int fd, unsigned baud);
}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

std::string os_text(int err) { return std::strerror(err); }

[[noreturn]] void fail(const std::string& what, const std::string& name, int err) {
  throw SerialError(what + " " + name + ": " + os_text(err));
}

[[noreturn]] void fail_not_open() { throw SerialError("Port not open"); }

// glibc reads the settings back after setting them and reports EINVAL when a
// requested flag did not stick and nothing else changed. A pseudo-terminal
// never keeps PARENB, so reopening one at even parity with the settings it
// already has would fail; a port that took everything but the parity is
// configured as well as it can be.
bool only_parity_refused(int fd, const termios& wanted, int err) {
  if (err != EINVAL) return false;
  termios now{};
  if (::tcgetattr(fd, &now) != 0) return false;
  const tcflag_t parity = PARENB | PARODD;
  return now.c_iflag == wanted.c_iflag && now.c_oflag == wanted.c_oflag &&
         now.c_lflag == wanted.c_lflag && (now.c_cflag & ~parity) == (wanted.c_cflag & ~parity) &&
         std::memcmp(now.c_cc, wanted.c_cc, sizeof now.c_cc) == 0 &&
         ::cfgetispeed(&now) == ::cfgetispeed(&wanted) &&
         ::cfgetospeed(&now) == ::cfgetospeed(&wanted);
}

speed_t standard_speed(unsigned baud) {
  switch (baud) {
    case 50:
      return B50;
    case 75:
      return B75;
    case 110:
      return B110;
    case 134:
      return B134;
    case 150:
      return B150;
    case 200:
      return B200;
    case 300:
      return B300;
    case 600:
      return B600;
    case 1200:
      return B1200;
    case 1800:
      return B1800;
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    case 230400:
      return B230400;
#ifdef B460800
    case 460800:
      return B460800;
#endif
#ifdef B500000
    case 500000:
      return B500000;
#endif
#ifdef B576000
    case 576000:
      return B576000;
#endif
#ifdef B921600
    case 921600:
      return B921600;
#endif
#ifdef B1000000
    case 1000000:
      return B1000000;
#endif
#ifdef B1152000
    case 1152000:
      return B1152000;
#endif
#ifdef B1500000
    case 1500000:
      return B1500000;
#endif
#ifdef B2000000
    case 2000000:
      return B2000000;
#endif
#ifdef B2500000
    case 2500000:
      return B2500000;
#endif
#ifdef B3000000
    case 3000000:
      return B3000000;
#endif
#ifdef B3500000
    case 3500000:
      return B3500000;
#endif
#ifdef B4000000
    case 4000000:
      return B4000000;
#endif
    default:
      return B0;
  }
}

// Milliseconds for poll(), rounded up: rounding down would wake up just before
// the deadline and spin through zero-length polls.
int poll_timeout_ms(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

Clock::time_point deadline_after(double seconds) {
  if (!(seconds > 0)) return Clock::now();
  // Far-off deadlines would overflow the clock's representation.
  constexpr double kMaxSeconds = 100.0 * 365 * 24 * 3600;
  const auto span = std::chrono::duration<double>(std::min(seconds, kMaxSeconds));
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(span);
}

constexpr short kGoneEvents = POLLHUP | POLLERR | POLLNVAL;

// Raw 8-bit line, no flow control, the settings' parity and rate. Also used
// on an open port, where the modem lines stay as they are.
void configure(int fd, const SerialSettings& settings, const std::string& name) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) fail("could not configure port", name, errno);
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
#ifdef CRTSCTS
  tio.c_cflag &= ~CRTSCTS;
#endif
#ifdef CMSPAR
  tio.c_cflag &= ~CMSPAR;
#endif
  if (settings.parity == Parity::Even) tio.c_cflag |= PARENB;
  // The boot loader protocol carries its own checksums; parity errors must not
  // mangle or strip bytes.
  tio.c_iflag &= ~(INPCK | ISTRIP | IXON | IXOFF | IXANY);
  // VMIN 1 makes an empty non-blocking read report EAGAIN, so a read of 0
  // bytes can only mean the device went away.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;

  const speed_t speed = standard_speed(settings.baudrate);
  if (speed != B0) {
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) {
      fail("could not set baud rate " + std::to_string(settings.baudrate) + " on port", name,
           errno);
    }
  } else if (settings.baudrate == 0) {
    throw SerialError("could not open port " + name + ": baud rate 0 is not valid");
  }
  if (::tcsetattr(fd, TCSANOW, &tio) != 0 && !only_parity_refused(fd, tio, errno)) {
    fail("could not configure port", name, errno);
  }
  if (speed == B0) {
    if (const int err = detail::set_custom_baud(fd, settings.baudrate)) {
      fail("could not set baud rate " + std::to_string(settings.baudrate) + " on port", name, err);
    }
  }
}

}  // namespace

struct SerialPort::Impl {
  int fd = -1;
  // The driver's flags before this port asked for low latency.
  std::optional<int> oldSerialFlags;
};

// Out of line: Impl is complete only here.
SerialPort::SerialPort() = default;

SerialPort::SerialPort(const std::string& name, const SerialSettings& settings) {
  open(name, settings);
}

SerialPort::~SerialPort() { close(); }

void SerialPort::open(const std::string& name, const SerialSettings& settings) {
  close();
  _name = name;
  _settings = settings;

  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("could not open port", name, errno);
  // Any failure below must not leak the descriptor or its lock.
  struct FdGuard {
    int fd;
    ~FdGuard() {
      if (fd >= 0) ::close(fd);
    }
  } guard{fd};

  // TIOCEXCL does not stop root, so an advisory lock is what tells two
  // updaters apart.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      throw SerialError("could not open port " + name +
                        ": port is busy (already opened by another program)");
    }
    fail("could not lock port", name, err);
  }

  configure(fd, settings, name);

  // Asked last, once nothing can fail any more, so every port opened here
  // gets its flags back at close.
  const std::optional<int> oldFlags = detail::request_low_latency(fd);
  if (!_impl) _impl = std::make_unique<Impl>();
  _impl->fd = std::exchange(guard.fd, -1);
  _impl->oldSerialFlags = oldFlags;
}

void SerialPort::reconfigure(const SerialSettings& settings) {
  if (!is_open()) fail_not_open();
  configure(_impl->fd, settings, _name);
  _settings = settings;
}

void SerialPort::set_read_timeout(double seconds) {
  if (!is_open()) fail_not_open();
  // Each read waits by poll() against this, so nothing goes to the driver.
  _settings.readTimeout = seconds;
}

bool SerialPort::is_open() const { return _impl && _impl->fd >= 0; }

void SerialPort::close() {
  if (!is_open()) return;
  if (_impl->oldSerialFlags) {
    detail::restore_serial_flags(_impl->fd, *_impl->oldSerialFlags);
    _impl->oldSerialFlags.reset();
  }
  // Not retried on EINTR: Linux releases the descriptor either way, and a
  // retry could close one another thread has just been given.
  ::close(_impl->fd);
  _impl->fd = -1;
}

std::vector<std::uint8_t> SerialPort::read(std::size_t n) {
  if (!is_open()) fail_not_open();
  const int fd = _impl->fd;
  const auto deadline = deadline_after(_settings.readTimeout);
  // Grows as data arrives, so a large request with a short time-out stays cheap.
  std::vector<std::uint8_t> out(std::min<std::size_t>(n, 4096));
  std::size_t got = 0;
  while (got < n) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, poll_timeout_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail("could not read from port", _name, errno);
    }
    if (ready == 0) break;  // time-out
    if (out.size() == got) out.resize(std::min(n, std::max<std::size_t>(got * 2, 4096)));
    const ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) {
      throw SerialError("could not read from port " + _name + ": device disconnected or hung up");
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
      // Without this, a hang-up that reports no error would spin here.
      if (p.revents & kGoneEvents) {
        throw SerialError("could not read from port " + _name + ": device disconnected or hung up");
      }
      continue;
    }
    fail("could not read from port", _name, err);
  }
  out.resize(got);
  return out;
}

std::vector<std::uint8_t> SerialPort::read_available(std::size_t max) {
  if (!is_open()) fail_not_open();
  const int fd = _impl->fd;
  const auto deadline = deadline_after(_settings.readTimeout);
  std::vector<std::uint8_t> out(std::min<std::size_t>(max, 4096));
  while (!out.empty()) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, poll_timeout_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail("could not read from port", _name, errno);
    }
    if (ready == 0) break;
    const ssize_t r = ::read(fd, out.data(), out.size());
    if (r > 0) {
      out.resize(static_cast<std::size_t>(r));
      return out;
    }
    if (r == 0) {
      throw SerialError("could not read from port " + _name + ": device disconnected or hung up");
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
      if (p.revents & kGoneEvents) {
        throw SerialError("could not read from port " + _name + ": device disconnected or hung up");
      }
      continue;
    }
    fail("could not read from port", _name, err);
  }
  out.clear();
  return out;
}

namespace {

void write_all(int fd, const std::uint8_t* data, std::size_t size, const std::string& name,
               const std::optional<double>& timeout) {
  const bool bounded = timeout.has_value();
  const auto deadline = bounded ? deadline_after(*timeout) : Clock::time_point{};
  std::size_t done = 0;
  bool gone = false;
  while (done < size) {
    const ssize_t w = ::write(fd, data + done, size - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      gone = false;
      continue;
    }
    const int err = w < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) fail("could not write to port", name, err);
    if (gone) throw SerialError("could not write to port " + name + ": device disconnected");

    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, bounded ? poll_timeout_ms(deadline) : -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        fail("could not write to port", name, errno);
      }
      if (ready == 0) throw SerialTimeoutError("Write timeout on " + name);
      // Let the next write() report the OS's reason; give up if it does not.
      gone = (p.revents & kGoneEvents) != 0;
      break;
    }
  }
}

}  // namespace

void SerialPort::write(const std::vector<std::uint8_t>& data) {
  if (!is_open()) fail_not_open();
  write_all(_impl->fd, data.data(), data.size(), _name, _settings.writeTimeout);
}

void SerialPort::write(const std::string& data) {
  if (!is_open()) fail_not_open();
  write_all(_impl->fd, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), _name,
            _settings.writeTimeout);
}

void SerialPort::flush() {
  if (!is_open()) fail_not_open();
  while (::tcdrain(_impl->fd) != 0) {
    if (errno != EINTR) fail("could not flush port", _name, errno);
  }
}

void SerialPort::reset_input_buffer() {
  if (!is_open()) fail_not_open();
  if (::tcflush(_impl->fd, TCIFLUSH) != 0) fail("could not reset input of port", _name, errno);
}

namespace {

void set_modem_line(int fd, int line, bool on, const std::string& name) {
  int bits = line;
  if (::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return;
  const int err = errno;
  // Pseudo-terminals and some USB adapters have no modem-control lines.
  if (err == ENOTTY || err == EINVAL) return;
  fail("could not set modem-control line on port", name, err);
}

}  // namespace

void SerialPort::set_dtr(bool on) {
  if (!is_open()) fail_not_open();
  set_modem_line(_impl->fd, TIOCM_DTR, on, _name);
}

void SerialPort::set_rts(bool on) {
  if (!is_open()) fail_not_open();
  set_modem_line(_impl->fd, TIOCM_RTS, on, _name);
}

const std::string& SerialPort::name() const { return _name; }

const SerialSettings& SerialPort::settings() const { return _settings; }

}  // namespace platform
