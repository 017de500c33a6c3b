// One-byte exchange with an echoing peer over a pseudo-terminal, once through
// the serial layer and once with bare system calls in the same run, so the
// layer's own cost shows up as the ratio of the two.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial_port.h"

namespace {

[[noreturn]] void die(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

void make_raw(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) die("tcgetattr");
  ::cfmakeraw(&tio);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) die("tcsetattr");
}

// The device: sends back every byte it gets. It blocks in poll(), as a real
// device would sit idle, so both variants pay the same wake-up costs.
class EchoPeer {
 public:
  EchoPeer() {
    _master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (_master < 0 || ::grantpt(_master) != 0 || ::unlockpt(_master) != 0) die("posix_openpt");
    const char* name = ::ptsname(_master);
    if (name == nullptr) die("ptsname");
    _slaveName = name;
    // Held open so the master never sees the slave side closed between runs.
    _slaveKeeper = ::open(name, O_RDWR | O_NOCTTY);
    if (_slaveKeeper < 0) die("open slave");
    make_raw(_slaveKeeper);
    if (::pipe(_stop) != 0) die("pipe");
    _thread = std::thread([this] { run(); });
  }

  ~EchoPeer() {
    const char bye = 0;
    (void)!::write(_stop[1], &bye, 1);
    _thread.join();
    ::close(_stop[0]);
    ::close(_stop[1]);
    ::close(_slaveKeeper);
    ::close(_master);
  }

  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;

  const std::string& slave_name() const { return _slaveName; }

 private:
  void run() {
    pollfd fds[2] = {{_master, POLLIN, 0}, {_stop[0], POLLIN, 0}};
    std::uint8_t buf[256];
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) {
        if (fds[0].revents != 0) return;  // hang-up or error: nothing more to echo
        continue;
      }
      const ssize_t n = ::read(_master, buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return;
      }
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(_master, buf + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return;
        }
        done += w;
      }
    }
  }

  int _master = -1;
  int _slaveKeeper = -1;
  int _stop[2] = {-1, -1};
  std::string _slaveName;
  std::thread _thread;
};

void BM_SerialPort(benchmark::State& state) {
  EchoPeer peer;
  platform::SerialSettings settings;
  settings.baudrate = 115200;
  settings.readTimeout = 5.0;
  settings.writeTimeout = 5.0;
  platform::SerialPort port(peer.slave_name(), settings);
  std::uint8_t b = 0;
  for (auto _ : state) {
    port.write(std::vector<std::uint8_t>{b});
    const std::vector<std::uint8_t> got = port.read(1);
    if (got.size() != 1 || got[0] != b) {
      state.SkipWithError("echo lost");
      break;
    }
    ++b;
  }
}

void BM_BarePoll(benchmark::State& state) {
  EchoPeer peer;
  const int fd = ::open(peer.slave_name().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) die("open slave");
  make_raw(fd);
  std::uint8_t b = 0;
  for (auto _ : state) {
    std::uint8_t got = 0;
    pollfd p{fd, POLLIN, 0};
    if (::write(fd, &b, 1) != 1 || ::poll(&p, 1, 5000) != 1 || ::read(fd, &got, 1) != 1 ||
        got != b) {
      state.SkipWithError("echo lost");
      break;
    }
    ++b;
  }
  ::close(fd);
}

BENCHMARK(BM_SerialPort)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_BarePoll)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
