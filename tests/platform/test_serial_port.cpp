// The serial layer driven through real pseudo-terminals: the test holds the
// master side and plays the device.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial_port.h"
#include "support/pty_pair.h"

namespace {

using namespace std::chrono_literals;
using platform::Parity;
using platform::SerialError;
using platform::SerialPort;
using platform::SerialSettings;
using platform::SerialTimeoutError;
using testsupport::PtyPair;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Long enough that nothing in a loaded sanitizer run gets near it unless the
// code under test really waits for it.
constexpr auto kPatience = 10s;

// Time-outs are in seconds, and std::nullopt as the write time-out means a write may wait without
// limit. Fields not named here keep the defaults of SerialSettings.
SerialSettings settings_with(double readTimeout, std::optional<double> writeTimeout = 2.0,
                             unsigned baud = 115200, Parity parity = Parity::None) {
  SerialSettings s;
  s.baudrate = baud;
  s.parity = parity;
  s.readTimeout = readTimeout;
  s.writeTimeout = writeTimeout;
  return s;
}

// Whole milliseconds, rounded down: 199.9 ms counts as 199. The lower bounds in the tests
// therefore sit well below the time-out they check.
milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// Everything the device could send: each byte value once.
Bytes every_byte_value() {
  // Parentheses matter here: they ask for 256 elements, while braces would list the elements
  // themselves.
  Bytes all(256);
  // The counter is an int because a byte-sized one would wrap from 255 to 0 and the loop would
  // never end.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  return all;
}

// Bytes a cooked terminal would translate, swallow or act on.
const Bytes kTerminalControlBytes{0x00, 0x11, 0x13, 0x0D, 0x0A, 0x7F, 0xFF, 0x03, 0x04, 0x1A, 0x0D};

// Runs the action and hands back the message of the SerialError it throws. If nothing is thrown,
// the failure is recorded but the test goes on with an empty string, so the caller's searches for
// a text fail as well. An exception of another type passes through to the caller.
std::string what_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const SerialError& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected a SerialError";
  return {};
}

// ---------------------------------------------------------------------------

TEST(SerialPortRead, ReturnsAsSoonAsAllRequestedBytesHaveArrived) {
  struct Case {
    const char* label;
    Bytes beforeCall;
    Bytes whileWaiting;
  };
  const Case cases[] = {
      {"all there before the call", {1, 2, 3, 4}, {}},
      {"part before, rest while waiting", {1, 2}, {3, 4}},
      {"all while waiting", {}, {0xA5, 0x00, 0xFF, 0x7F}},
  };
  // Half of this, 2500 ms, is the limit checked below. A read that had all its bytes but still sat
  // out its time-out would need 5000 ms and fail there, while staying within kPatience, so it is
  // reported as slow and not as hung.
  constexpr double kReadTimeout = 5.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PtyPair pty;
    SerialPort port(pty.slave_name(), settings_with(kReadTimeout));
    // What the read must return is both parts in order: {1, 2} and {3, 4} give a request for four
    // bytes and the answer {1, 2, 3, 4}.
    Bytes expected = c.beforeCall;
    expected.insert(expected.end(), c.whileWaiting.begin(), c.whileWaiting.end());

    pty.write_master(c.beforeCall);
    // Writing to the master does not prove the bytes have reached the slave side. Waiting for them
    // keeps the case true to its label and keeps their travel time out of the measurement.
    ASSERT_TRUE(pty.wait_slave_pending(c.beforeCall.size(), kPatience));
    const auto start = Clock::now();
    // The async policy forces a thread of its own. A deferred call would not start reading until
    // get(). The future is declared after the port and the terminal, so if an assertion leaves
    // early, its destructor waits for the read before either of them is destroyed.
    auto reading = std::async(std::launch::async, [&] { return port.read(expected.size()); });
    // Once the first part is gone from the slave side, the read holds it and waits for more.
    ASSERT_TRUE(pty.wait_slave_drained(kPatience));
    pty.write_master(c.whileWaiting);

    ASSERT_EQ(reading.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(reading.get(), expected);
    EXPECT_LT(since(start), milliseconds(static_cast<int>(kReadTimeout * 1000 / 2)));
  }
}

// A read that runs out of time does not throw: it returns the bytes it has, possibly none. Each
// case asks for more than was sent, so the time-out is what ends every read.
TEST(SerialPortRead, TimeOutReturnsWhateverArrived) {
  struct Case {
    Bytes sent;
    std::size_t requested;
  };
  const Case cases[] = {{{}, 4}, {{0x55}, 4}, {{1, 2, 3}, 8}, {{}, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sent.size() << " of " << c.requested << " bytes");
    PtyPair pty;
    SerialPort port(pty.slave_name(), settings_with(0.2));
    pty.write_master(c.sent);
    // With the bytes in place before the clock starts, the read cannot miss them by running out of
    // time first.
    ASSERT_TRUE(pty.wait_slave_pending(c.sent.size(), kPatience));

    const auto start = Clock::now();
    const Bytes got = port.read(c.requested);
    const auto elapsed = since(start);

    EXPECT_EQ(got, c.sent);
    // The time-out is 200 ms. The lower bound shows that the read really waited for the missing
    // bytes, and the upper one leaves room for a slow machine without accepting a far longer wait.
    EXPECT_GE(elapsed, 150ms);
    EXPECT_LE(elapsed, 1500ms);
  }
}

// ---------------------------------------------------------------------------

TEST(SerialPortWrite, TimesOutWhenThePeerNeverReads) {
  // Each entry takes the port as an argument, because the table is built before the ports exist
  // and every overload gets a fresh terminal. One MiB is far beyond what a pseudo-terminal
  // buffers, so the write must block when nobody reads.
  const std::vector<std::pair<const char*, std::function<void(SerialPort&)>>> overloads = {
      {"bytes", [](SerialPort& p) { p.write(Bytes(1 << 20, 0x5A)); }},
      {"string", [](SerialPort& p) { p.write(std::string(1 << 20, 'Z')); }},
  };
  for (const auto& [label, write] : overloads) {
    SCOPED_TRACE(label);
    PtyPair pty;
    SerialPort port(pty.slave_name(), settings_with(0.2, 0.2));

    const auto start = Clock::now();
    try {
      write(port);
      ADD_FAILURE() << "a 1 MiB write to a peer that never reads finished";
    } catch (const SerialTimeoutError& e) {
      // The message must tell which direction timed out and on which port. Only the time-out type
      // is caught here, so another exception leaves the test body and fails the test.
      EXPECT_NE(std::string(e.what()).find("Write timeout"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(pty.slave_name()), std::string::npos) << e.what();
    }
    const auto elapsed = since(start);
    EXPECT_GE(elapsed, 150ms);
    EXPECT_LE(elapsed, 1500ms);
  }
}

TEST(SerialPortWrite, WithoutTimeOutWaitsUntilThePeerHasTakenEverything) {
  PtyPair pty;
  // The short read time-out plays no part here. The missing write time-out is what lets the write
  // last as long as the reader needs.
  SerialPort port(pty.slave_name(), settings_with(0.2, std::nullopt));
  // Far more than the pseudo-terminal buffers, so the write has to wait for the reader.
  Bytes data(256 * 1024);
  // The factor is odd, so each run of 256 bytes holds every value once. Byte 0 is 11, byte 1 is 48
  // and byte 7 is 270 - 256 = 14. A lost or swapped byte therefore shows up in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);

  // The reader needs its own thread and must start first: the write below does not return until
  // someone has emptied the terminal's buffer.
  auto reader = std::async(std::launch::async, [&] { return pty.read_master(data.size(), 30s); });
  EXPECT_NO_THROW(port.write(data));
  EXPECT_EQ(reader.get(), data);
}

// ---------------------------------------------------------------------------

TEST(SerialPortInput, ResetDropsInputThatHasArrived) {
  PtyPair pty;
  SerialPort port(pty.slave_name(), settings_with(0.3));
  pty.write_master({9, 8, 7, 6, 5});
  // Without this wait the reset could run before the bytes arrive, and they would then turn up in
  // the read below.
  ASSERT_TRUE(pty.wait_slave_pending(5, kPatience));

  port.reset_input_buffer();

  // The first check looks at the terminal's own queue. The read after it shows that the port holds
  // back no old bytes either, and takes the full 0.3 s because nothing comes.
  EXPECT_EQ(pty.slave_pending(), 0u);
  EXPECT_EQ(port.read(1), Bytes{});
  // Input that comes after the reset is delivered as usual.
  pty.write_master({0x42});
  ASSERT_TRUE(pty.wait_slave_pending(1, kPatience));
  // Asking for five bytes when one was sent makes any leftover from before the reset visible. The
  // read ends by time-out with the single new byte.
  EXPECT_EQ(port.read(5), Bytes{0x42});
}

// ---------------------------------------------------------------------------

TEST(SerialPortModemLines, DtrAndRtsAreNoOpsOnAPseudoTerminal) {
  PtyPair pty;
  SerialPort port(pty.slave_name(), settings_with(2.0));
  // A pseudo-terminal has no modem lines to switch, so the calls must be accepted without an
  // error. They share one port, and the byte exchange at the end shows that none of them upset it.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"dtr on", [&] { port.set_dtr(true); }},
      {"dtr off", [&] { port.set_dtr(false); }},
      {"rts on", [&] { port.set_rts(true); }},
      {"rts off", [&] { port.set_rts(false); }},
  };
  for (const auto& [label, call] : calls) {
    SCOPED_TRACE(label);
    EXPECT_NO_THROW(call());
  }
  // The port is still fully usable afterwards.
  port.write(Bytes{0x79});
  EXPECT_EQ(pty.read_master(1, kPatience), Bytes{0x79});
  pty.write_master({0x1F});
  EXPECT_EQ(port.read(1), Bytes{0x1F});
}

// ---------------------------------------------------------------------------

TEST(SerialPortOpen, FailureNamesThePortAndTheSystemReason) {
  struct Case {
    std::string name;
    int expectedErrno;
  };
  // Each row fails for a different cause or at a different step: a missing device, a missing
  // directory, a file that opens but rejects terminal calls, and a directory, which cannot be
  // opened for writing.
  const Case cases[] = {
      {"/dev/tarvex-no-such-port", ENOENT},
      {"/no-such-directory/ttyUSB0", ENOENT},
      {"/dev/null", ENOTTY},  // opens, but is no terminal
      {"/", EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Constructed without a name and opened separately, so the object still exists after the
    // failure and can be asked whether it is open.
    SerialPort port;
    const std::string what = what_of([&] { port.open(c.name, settings_with(0.2)); });
    EXPECT_NE(what.find(c.name), std::string::npos) << what;
    // The expected text comes from strerror and not from a literal, so the test does not depend on
    // the wording of the C library.
    EXPECT_NE(what.find(std::strerror(c.expectedErrno)), std::string::npos) << what;
    EXPECT_FALSE(port.is_open());
  }
}

TEST(SerialPortOpen, ConstructorThrowsTheSameWay) {
  const std::string name = "/dev/tarvex-no-such-port";
  // When a constructor throws there is no object left to query, so only the message can be
  // checked.
  const std::string what = what_of([&] { SerialPort port(name, settings_with(0.2)); });
  EXPECT_NE(what.find(name), std::string::npos) << what;
  EXPECT_NE(what.find(std::strerror(ENOENT)), std::string::npos) << what;
}

TEST(SerialPortOpen, SecondOpenInTheSameProcessIsRefusedAsBusy) {
  PtyPair pty;
  SerialPort first(pty.slave_name(), settings_with(2.0));
  SerialPort second;

  const std::string what = what_of([&] { second.open(pty.slave_name(), settings_with(2.0)); });

  EXPECT_NE(what.find("busy"), std::string::npos) << what;
  EXPECT_NE(what.find(pty.slave_name()), std::string::npos) << what;
  EXPECT_FALSE(second.is_open());
  // The refused attempt must not disturb the owner.
  ASSERT_TRUE(first.is_open());
  // A byte sent through the first port shows that its descriptor and settings survived the refused
  // attempt, which is_open() alone would not tell.
  first.write(Bytes{0x31});
  EXPECT_EQ(pty.read_master(1, kPatience), Bytes{0x31});
}

TEST(SerialPortOpen, OpenFromAnotherProcessIsRefusedAsBusy) {
  PtyPair pty;
  SerialPort first(pty.slave_name(), settings_with(2.0));

  // The child can report only through its exit status. The codes start at 10 so that common
  // statuses such as 0 or 1 are not mistaken for one of these outcomes.
  enum Outcome { kOpened = 10, kBusy = 11, kOtherError = 12, kNoError = 13 };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << std::strerror(errno);
  // The child holds copies of the parent's objects and of the test framework. It leaves through
  // _exit, which runs no destructors or exit handlers and does not flush buffered output a second
  // time. For the same reason it makes no test assertions of its own.
  if (child == 0) {
    int outcome = kNoError;
    try {
      SerialPort intruder(pty.slave_name(), settings_with(0.1));
      outcome = kOpened;
    } catch (const SerialError& e) {
      outcome = std::string(e.what()).find("busy") != std::string::npos ? kBusy : kOtherError;
    }
    ::_exit(outcome);
  }
  int status = 0;
  // A signal can interrupt waitpid before the child has ended, so the call is repeated for EINTR
  // only.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The exit code has a meaning only if the child ended normally. A child killed by a signal stops
  // the test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kBusy);
}

TEST(SerialPortOpen, PortIsFreeAgainOnceClosed) {
  PtyPair pty;
  SerialPort first(pty.slave_name(), settings_with(2.0));
  first.close();

  SerialPort second;
  EXPECT_NO_THROW(second.open(pty.slave_name(), settings_with(2.0)));
  EXPECT_TRUE(second.is_open());
  // The first one may come back after the second lets go.
  second.close();
  // The same object is opened again after its close, so closing must leave it reusable as well as
  // free the port for others.
  EXPECT_NO_THROW(first.open(pty.slave_name(), settings_with(2.0)));
  EXPECT_TRUE(first.is_open());
}

// ---------------------------------------------------------------------------

TEST(SerialPortHangup, PeerGoingAwayDuringAReadEndsItQuickly) {
  PtyPair pty;
  // Much longer than kPatience, so a read that misses the hang-up is still waiting when the check
  // below gives up after 10 s.
  constexpr double kReadTimeout = 60.0;
  SerialPort port(pty.slave_name(), settings_with(kReadTimeout));
  pty.write_master({0x07});
  ASSERT_TRUE(pty.wait_slave_pending(1, kPatience));

  auto reading = std::async(std::launch::async, [&] { return port.read(16); });
  // The read has taken the first byte and now waits for the other fifteen.
  ASSERT_TRUE(pty.wait_slave_drained(kPatience));
  pty.close_master();

  ASSERT_EQ(reading.wait_for(kPatience), std::future_status::ready) << "read hangs after hang-up";
  try {
    const Bytes got = reading.get();
    // Returning the one byte already received is accepted as well as throwing. What matters is
    // that the read ends soon and invents no data.
    EXPECT_LE(got.size(), 1u);
  } catch (const SerialError&) {
    // The expected outcome.
  }

  // Later calls fail at once rather than wait for a device that has gone.
  const auto later = Clock::now();
  EXPECT_THROW(port.read(1), SerialError);
  EXPECT_THROW(port.write(Bytes{1, 2, 3}), SerialError);
  // The read alone would need 60 s if it waited for its time-out, so 5 s tells an immediate
  // failure from a wait.
  EXPECT_LT(since(later), 5s);
}

TEST(SerialPortHangup, PeerGoingAwayDuringAnUnboundedWriteFails) {
  PtyPair pty;
  SerialPort port(pty.slave_name(), settings_with(0.2, std::nullopt));

  // The write is too large to finish without a reader. Once the master has something to read, most
  // of the data is still to come and the hang-up hits a write in progress.
  auto writing = std::async(std::launch::async, [&] { port.write(Bytes(1 << 20, 0x33)); });
  // Wait until the write is under way, then take the device away.
  ASSERT_TRUE(pty.wait_master_readable(kPatience));
  pty.close_master();

  ASSERT_EQ(writing.wait_for(kPatience), std::future_status::ready) << "write hangs after hang-up";
  try {
    // get() rethrows on this thread what the write threw on its own. The time-out type is caught
    // first, so that it counts as a failure and is not accepted as the expected error.
    writing.get();
    ADD_FAILURE() << "a write to a vanished peer succeeded";
  } catch (const SerialTimeoutError& e) {
    ADD_FAILURE() << "a write without time-out reported a time-out: " << e.what();
  } catch (const SerialError& e) {
    EXPECT_NE(std::string(e.what()).find(pty.slave_name()), std::string::npos) << e.what();
  }
}

// ---------------------------------------------------------------------------

TEST(SerialPortSettings, AcceptsCommonRatesWithEitherParity) {
  struct Case {
    unsigned baud;
    speed_t expectedSpeed;
  };
  const Case cases[] = {
      {9600, B9600},
      {38400, B38400},
      {115200, B115200},
#ifdef __linux__
      // Linux marks a free-form rate with this code and keeps the number aside.
      {250000, CBAUDEX},
#endif
  };
  for (const auto& c : cases) {
    for (const Parity parity : {Parity::None, Parity::Even}) {
      SCOPED_TRACE(::testing::Message() << c.baud << (parity == Parity::Even ? " even" : " none"));
      PtyPair pty;
      // Start from a rate no row uses, so the check below sees the port's doing.
      termios before{};
      ASSERT_EQ(::tcgetattr(pty.slave_fd(), &before), 0);
      ::cfsetispeed(&before, B1200);
      ::cfsetospeed(&before, B1200);
      // Settings belong to the terminal and not to a descriptor. This descriptor can therefore
      // prepare them before the port opens and read back afterwards what the port has set.
      ASSERT_EQ(::tcsetattr(pty.slave_fd(), TCSANOW, &before), 0);

      SerialPort port;
      ASSERT_NO_THROW(port.open(pty.slave_name(), settings_with(2.0, 2.0, c.baud, parity)));
      EXPECT_TRUE(port.is_open());
      // Parity is checked only through what the port reports, since the pseudo-terminal cannot
      // hold that flag. The rate is also checked on the terminal itself.
      EXPECT_EQ(port.settings().baudrate, c.baud);
      EXPECT_EQ(port.settings().parity, parity);
      EXPECT_EQ(port.name(), pty.slave_name());

      termios after{};
      ASSERT_EQ(::tcgetattr(pty.slave_fd(), &after), 0);
      EXPECT_EQ(::cfgetospeed(&after), c.expectedSpeed);

      port.write(Bytes{0xC3});
      EXPECT_EQ(pty.read_master(1, kPatience), Bytes{0xC3});
      pty.write_master({0x3C});
      EXPECT_EQ(port.read(1), Bytes{0x3C});
    }
  }
}

// The boot-loader client opens the same port at 8E1 again after every reset
// of the device; a pseudo-terminal keeps the settings between two opens but
// can never hold the parity flag.
TEST(SerialPortSettings, ReopensAtEvenParityWithTheSettingsAlreadyInPlace) {
  PtyPair pty;
  // Each round's port is closed by its destructor while the terminal lives on. The first open sets
  // the rate, and the second and third find 38400 already there and must not fail on that account.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    SerialPort port;
    ASSERT_NO_THROW(
        port.open(pty.slave_name(), settings_with(1.0, std::nullopt, 38400, Parity::Even)));
    port.write(Bytes{0x7F});
    EXPECT_EQ(pty.read_master(1, kPatience), Bytes{0x7F});
  }
}

// ---------------------------------------------------------------------------

TEST(SerialPortLifecycle, CloseCanBeCalledAnyNumberOfTimes) {
  // A port that was never opened must take close() as quietly as one that is already closed.
  SerialPort neverOpened;
  EXPECT_FALSE(neverOpened.is_open());
  EXPECT_NO_THROW(neverOpened.close());
  EXPECT_NO_THROW(neverOpened.close());

  PtyPair pty;
  SerialPort port(pty.slave_name(), settings_with(0.2));
  ASSERT_TRUE(port.is_open());
  for (int i = 0; i < 3; ++i) {
    EXPECT_NO_THROW(port.close());
    EXPECT_FALSE(port.is_open());
  }
}

TEST(SerialPortLifecycle, OperationsOnAClosedPortThrow) {
  const std::vector<std::pair<const char*, std::function<void(SerialPort&)>>> operations = {
      {"read", [](SerialPort& p) { p.read(1); }},
      {"write bytes", [](SerialPort& p) { p.write(Bytes{1}); }},
      {"write string", [](SerialPort& p) { p.write(std::string("x")); }},
      {"flush", [](SerialPort& p) { p.flush(); }},
      {"reset_input_buffer", [](SerialPort& p) { p.reset_input_buffer(); }},
      {"set_dtr", [](SerialPort& p) { p.set_dtr(true); }},
      {"set_rts", [](SerialPort& p) { p.set_rts(false); }},
  };
  PtyPair pty;
  SerialPort neverOpened;
  SerialPort closed(pty.slave_name(), settings_with(0.2));
  closed.close();
  // Both ways of being closed are covered: never opened, and opened then closed. The second would
  // show a descriptor or state left behind by close().
  for (SerialPort* port : {&neverOpened, &closed}) {
    for (const auto& [label, operation] : operations) {
      SCOPED_TRACE(::testing::Message() << label << (port == &closed ? " after close" : ""));
      const std::string what = what_of([&] { operation(*port); });
      EXPECT_NE(what.find("not open"), std::string::npos) << what;
    }
  }
}

// ---------------------------------------------------------------------------

TEST(SerialPortData, BytesRoundTripUnchangedInBothDirections) {
  Bytes pattern(3000);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // As the factor is odd, every run of 256 bytes contains all values, control characters
    // included. The first bytes are 7, 138 and 269 - 256 = 13, a carriage return.
    pattern[i] = static_cast<std::uint8_t>(i * 131 + 7);
  }
  const std::vector<std::pair<const char*, Bytes>> payloads = {
      {"terminal control bytes", kTerminalControlBytes},
      {"every byte value", every_byte_value()},
      {"CR LF runs", {0x0D, 0x0A, 0x0D, 0x0D, 0x0A, 0x0A, 0x0A, 0x0D}},
      {"3000-byte pattern", pattern},
  };
  for (const Parity parity : {Parity::None, Parity::Even}) {
    for (const auto& [label, payload] : payloads) {
      SCOPED_TRACE(::testing::Message() << label << (parity == Parity::Even ? ", even" : ""));
      PtyPair pty;
      // Starting from cooked mode makes the port itself responsible for switching off echo, line
      // editing and CR/LF translation. On a terminal that was already raw, a port that forgot this
      // would pass.
      pty.make_slave_cooked();
      SerialPort port(pty.slave_name(), settings_with(5.0, 5.0, 115200, parity));

      // Writing and reading happen one after the other on this thread, so each payload must fit
      // into the terminal's buffers. A much larger one would make the write time out.
      port.write(payload);
      EXPECT_EQ(pty.read_master(payload.size(), kPatience), payload) << "port to device";
      // Built from a pair of iterators, the string keeps zero bytes. Built from a character
      // pointer it would stop at the first one.
      port.write(std::string(payload.begin(), payload.end()));
      EXPECT_EQ(pty.read_master(payload.size(), kPatience), payload) << "string to device";

      pty.write_master(payload);
      EXPECT_EQ(port.read(payload.size()), payload) << "device to port";
      // Nothing extra (an echo, a doubled CR) may follow in either direction.
      EXPECT_EQ(pty.read_master(1, 100ms), Bytes{});
      EXPECT_EQ(pty.slave_pending(), 0u);
    }
  }
}

}  // namespace
