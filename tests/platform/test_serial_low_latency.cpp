// Low-latency mode of the serial driver: what a port asks of the driver when
// it opens and puts back when it closes, seen through a recording driver, and
// a pseudo-terminal, which has no such mode, working as before.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/serial_low_latency.h"
#include "platform/serial_port.h"
#include "support/pty_pair.h"

#if defined(__linux__)
#include <linux/serial.h>
#endif

namespace {

using platform::SerialPort;
using platform::SerialSettings;
using platform::detail::low_latency_flag;
using platform::detail::SerialFlagsDriver;
using testsupport::PtyPair;

// A driver that keeps one port's flags and records every request.
class RecordingDriver : public SerialFlagsDriver {
 public:
  int get_flags(int, int& flags) override {
    calls.push_back("get");
    if (getError) return getError;
    flags = this->flags;
    return 0;
  }
  int set_flags(int, int value) override {
    calls.push_back("set " + std::to_string(value));
    if (setError) return setError;
    flags = value;
    return 0;
  }

  int flags = 0;
  int getError = 0;
  int setError = 0;
  std::vector<std::string> calls;
};

// Puts the recording driver in place for one test.
class DriverInPlace {
 public:
  explicit DriverInPlace(SerialFlagsDriver& driver)
      : _old(platform::detail::set_serial_flags_driver(&driver)) {}
  ~DriverInPlace() { platform::detail::set_serial_flags_driver(_old); }

 private:
  SerialFlagsDriver* _old;
};

SerialSettings boot_loader_settings() {
  return SerialSettings{115200, platform::Parity::Even, 1.0, std::nullopt};
}

constexpr int kOther = 0x0040;  // some flag the driver had set before

TEST(SerialLowLatency, RequestedAtOpenAndPutBackAtClose) {
  struct Case {
    const char* name;
    int flagsBefore;
    int getError;
    int setError;
    int changedMeanwhile;  // flags someone else sets while the port is open
    std::vector<std::string> callsAtOpen;
    std::vector<std::string> callsAtClose;
    int flagsAfter;
  };
  const int low = low_latency_flag();
  const std::string s = "set ";
  const std::vector<Case> cases{
      {"a USB adapter without it",
       kOther,
       0,
       0,
       0,
       {"get", s + std::to_string(kOther | low)},
       {"get", s + std::to_string(kOther)},
       kOther},
      {"already on: left on", kOther | low, 0, 0, 0, {"get"}, {}, kOther | low},
      {"no such mode (pseudo-terminal, ENOTTY)", 0, ENOTTY, 0, 0, {"get"}, {}, 0},
      {"refused (EPERM)",
       kOther,
       0,
       EPERM,
       0,
       {"get", s + std::to_string(kOther | low)},
       {},
       kOther},
      {"another flag changed meanwhile stays",
       kOther,
       0,
       0,
       0x0100,
       {"get", s + std::to_string(kOther | low)},
       {"get", s + std::to_string(kOther | 0x0100)},
       kOther | 0x0100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDriver driver;
    driver.flags = c.flagsBefore;
    driver.getError = c.getError;
    driver.setError = c.setError;
    DriverInPlace inPlace(driver);
    PtyPair pty;

    SerialPort port(pty.slave_name(), boot_loader_settings());
    EXPECT_TRUE(port.is_open());
    EXPECT_EQ(driver.calls, c.callsAtOpen);
    driver.calls.clear();
    driver.flags |= c.changedMeanwhile;

    port.close();
    EXPECT_EQ(driver.calls, c.callsAtClose);
    EXPECT_EQ(driver.flags, c.flagsAfter);
    // Closing again asks nothing more.
    driver.calls.clear();
    port.close();
    EXPECT_TRUE(driver.calls.empty());
  }
}

TEST(SerialLowLatency, AskedOfEveryPortAndPutBackWhenThePortIsDestroyed) {
  RecordingDriver driver;
  DriverInPlace inPlace(driver);
  PtyPair pty;
  {
    SerialPort port(pty.slave_name(), SerialSettings{});  // the device link's settings
    EXPECT_EQ(driver.flags, low_latency_flag());
  }
  EXPECT_EQ(driver.flags, 0);
}

termios settings_of(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios tio{};
  EXPECT_GE(fd, 0) << std::strerror(errno);
  if (fd >= 0) {
    EXPECT_EQ(::tcgetattr(fd, &tio), 0);
    ::close(fd);
  }
  return tio;
}

bool same(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         ::cfgetospeed(&a) == ::cfgetospeed(&b) && ::cfgetispeed(&a) == ::cfgetispeed(&b);
}

// The kernel's own driver on a pseudo-terminal, which has no low-latency mode.
TEST(SerialLowLatency, PseudoTerminalOpensAndClosesAsBeforeAndKeepsItsSettings) {
  PtyPair pty;
#if defined(__linux__)
  {
    // The mode does not exist here: the request must be ignored, not fail.
    const int fd = ::open(pty.slave_name().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    serial_struct info{};
    EXPECT_NE(::ioctl(fd, TIOCGSERIAL, &info), 0);
    ::close(fd);
  }
#endif
  for (int round = 0; round < 2; ++round) {
    SerialPort port;
    ASSERT_NO_THROW(port.open(pty.slave_name(), boot_loader_settings()));
    const termios opened = settings_of(pty.slave_name());
    port.write(std::vector<std::uint8_t>{0x7F});
    EXPECT_EQ(pty.read_master(1, std::chrono::seconds(5)), std::vector<std::uint8_t>{0x7F});
    pty.write_master({0x79});
    EXPECT_EQ(port.read(1), std::vector<std::uint8_t>{0x79});
    port.close();
    EXPECT_TRUE(same(settings_of(pty.slave_name()), opened))
        << "closing changed the terminal's settings";
  }
}

}  // namespace
