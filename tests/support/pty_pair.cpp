/*
 * Plays the far end of a serial line with a pseudo-terminal. The constructor opens both sides and
 * holds the slave open for the object's life, while the code under test opens it again by name.
 * Tests write and read on the master; the slave descriptor serves to set terminal modes and to
 * count waiting bytes without taking them. The waiting methods work out one deadline at the start
 * and measure each further wait against it.
 */
#include "support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace testsupport {

PtyPair::PtyPair() {
  _master = posix_openpt(O_RDWR | O_NOCTTY);
  if (_master < 0 || grantpt(_master) != 0 || unlockpt(_master) != 0) {
    throw std::runtime_error(std::string("posix_openpt: ") + std::strerror(errno));
  }
  const char* name = ptsname(_master);
  if (!name) throw std::runtime_error("ptsname failed");
  _slaveName = name;
  // While this descriptor is open, the master does not see a hang-up when the code under test
  // closes its own.
  _slaveKeeper = ::open(name, O_RDWR | O_NOCTTY);
  if (_slaveKeeper < 0)
    throw std::runtime_error(std::string("open slave: ") + std::strerror(errno));
  termios tio{};
  tcgetattr(_slaveKeeper, &tio);
  // A new terminal starts with echo and line editing on, which would send bytes back to the master
  // and change binary data.
  cfmakeraw(&tio);
  tcsetattr(_slaveKeeper, TCSANOW, &tio);
}

PtyPair::~PtyPair() {
  close_master();
  if (_slaveKeeper >= 0) ::close(_slaveKeeper);
}

void PtyPair::write_master(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(_master, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write master: ") + std::strerror(errno));
    }
    // A write may take only part of the data, so the loop goes on from what was accepted.
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::uint8_t> PtyPair::read_master(std::size_t n, std::chrono::milliseconds within) {
  std::vector<std::uint8_t> out;
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The rest is cut to whole milliseconds, so less than one counts as expired. What has arrived
    // by then is returned, which may be fewer than n bytes.
    if (left.count() <= 0) break;
    pollfd p{_master, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    std::uint8_t buf[4096];
    // Asks for no more than is still missing, so later bytes stay queued for the next call.
    ssize_t got = ::read(_master, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

void PtyPair::close_master() {
  if (_master >= 0) {
    ::close(_master);
    // Marks the side as closed, so the destructor does not close the number again after a test has
    // done so.
    _master = -1;
  }
}

void PtyPair::make_slave_cooked() {
  termios tio{};
  if (::tcgetattr(_slaveKeeper, &tio) != 0) {
    throw std::runtime_error(std::string("tcgetattr: ") + std::strerror(errno));
  }
  tio.c_iflag |= ICRNL | IXON | IXOFF | ISTRIP;
  tio.c_oflag |= OPOST | ONLCR;
  tio.c_lflag |= ICANON | ECHO | ECHOE | ISIG | IEXTEN;
  // The size bits are a field, not single flags: they must be cleared before CS7 is set.
  tio.c_cflag &= ~CSIZE;
  tio.c_cflag |= CS7;
  if (::tcsetattr(_slaveKeeper, TCSANOW, &tio) != 0) {
    throw std::runtime_error(std::string("tcsetattr: ") + std::strerror(errno));
  }
}

namespace {

// Rounds up, so 0 means the deadline has passed: 0.4 ms left gives 1. Rounded down, poll() would
// get a zero timeout and the callers would spin through the last millisecond.
int ms_left(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

std::size_t PtyPair::slave_pending() const {
  int pending = 0;
  if (::ioctl(_slaveKeeper, FIONREAD, &pending) != 0) {
    throw std::runtime_error(std::string("FIONREAD: ") + std::strerror(errno));
  }
  return static_cast<std::size_t>(pending);
}

bool PtyPair::wait_slave_pending(std::size_t n, std::chrono::milliseconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (slave_pending() < n) {
    // The count is checked before the time, so bytes already there count as success even with a
    // wait of zero.
    if (ms_left(deadline) == 0) return false;
    // poll() also pushes bytes still queued between master and slave through,
    // so the count is current once it reports input.
    pollfd p{_slaveKeeper, POLLIN, 0};
    const int r = ::poll(&p, 1, ms_left(deadline));
    if (r < 0 && errno != EINTR) return false;
    // Input is there but not all of it yet: the kernel is still moving it.
    if (r > 0 && slave_pending() < n) std::this_thread::yield();
  }
  return true;
}

bool PtyPair::wait_slave_drained(std::chrono::milliseconds within) const {
  // Nothing signals "the other reader took it", so this one has to look again.
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (slave_pending() > 0) {
    if (ms_left(deadline) == 0) return false;
    std::this_thread::yield();
  }
  return true;
}

bool PtyPair::wait_master_readable(std::chrono::milliseconds within) const {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    pollfd p{_master, POLLIN, 0};
    // Past the deadline the timeout is 0, so poll() still looks once without waiting.
    const int r = ::poll(&p, 1, ms_left(deadline));
    // A hang-up or error also wakes poll(); without POLLIN it is reported as nothing to read.
    if (r > 0) return (p.revents & POLLIN) != 0;
    if (r == 0 || errno != EINTR) return false;
  }
}

}  // namespace testsupport
