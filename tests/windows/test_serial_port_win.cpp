// The Win32 serial port against real COM ports. scripts/test-windows.sh runs
// it under Wine with two COM names joined back to back (pty_relay):
//   TARVEX_TEST_PORT   the port under test
//   TARVEX_TEST_PEER   its other end, where the test plays the device through
//                      plain Win32 calls, independent of the code under test
//   TARVEX_TEST_FILE_PORT  a COM name that leads to a plain file (busy case)
// The SerialPortVanish case runs on its own: it prints READY and the script
// then takes the port away.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "platform/serial_port.h"

namespace {

using namespace std::chrono_literals;
using platform::Parity;
using platform::SerialError;
using platform::SerialPort;
using platform::SerialSettings;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kPatience = 10s;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool under_wine() {
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string system_text(DWORD code) {
  char* buffer = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPSTR>(&buffer), 0, nullptr);
  std::string text(buffer ? buffer : "", length);
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

SerialSettings settings_with(double readTimeout, unsigned baud = 115200,
                             Parity parity = Parity::None) {
  SerialSettings s;
  s.baudrate = baud;
  s.parity = parity;
  s.readTimeout = readTimeout;
  s.writeTimeout = 2.0;
  return s;
}

milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

std::string what_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const SerialError& e) {
    return e.what();
  }
  ADD_FAILURE() << "expected a SerialError";
  return {};
}

// The device's end of the line, in bare Win32 calls.
class Peer {
 public:
  explicit Peer(const std::string& name) {
    _handle = ::CreateFileA(("\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    if (_handle == INVALID_HANDLE_VALUE) return;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ::GetCommState(_handle, &dcb);
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fOutX = dcb.fInX = FALSE;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = FALSE;
    ::SetCommState(_handle, &dcb);
    COMMTIMEOUTS t{};
    t.ReadTotalTimeoutConstant = 100;
    t.WriteTotalTimeoutConstant = 5000;
    ::SetCommTimeouts(_handle, &t);
    ::PurgeComm(_handle, PURGE_RXCLEAR | PURGE_TXCLEAR);
  }
  ~Peer() {
    if (ok()) ::CloseHandle(_handle);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool ok() const { return _handle != INVALID_HANDLE_VALUE; }

  void write(const Bytes& bytes) {
    DWORD written = 0;
    ASSERT_TRUE(
        ::WriteFile(_handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    ASSERT_EQ(written, bytes.size());
  }

  // Reads until n bytes have come or within has passed.
  Bytes read(std::size_t n, milliseconds within = kPatience) {
    Bytes out;
    const auto deadline = Clock::now() + within;
    while (out.size() < n && Clock::now() < deadline) {
      Bytes chunk(n - out.size());
      DWORD got = 0;
      if (!::ReadFile(_handle, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
        break;
      }
      out.insert(out.end(), chunk.begin(), chunk.begin() + got);
    }
    return out;
  }

 private:
  HANDLE _handle = INVALID_HANDLE_VALUE;
};

class SerialPortWin : public ::testing::Test {
 protected:
  void SetUp() override {
    _port = env("TARVEX_TEST_PORT");
    _peerName = env("TARVEX_TEST_PEER");
    if (_port.empty() || _peerName.empty()) {
      GTEST_SKIP() << "TARVEX_TEST_PORT and TARVEX_TEST_PEER name no COM ports";
    }
    peer = std::make_unique<Peer>(_peerName);
    ASSERT_TRUE(peer->ok()) << _peerName << ": " << system_text(::GetLastError());
  }

  std::string _port;
  std::string _peerName;
  std::unique_ptr<Peer> peer;
};

Bytes every_byte_value() {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  return all;
}

// ---------------------------------------------------------------------------

TEST_F(SerialPortWin, BytesRoundTripUnchangedAtCommonRatesWithEitherParity) {
  // Control bytes a terminal would act on (XON, XOFF, CR, LF, EOF, ^C) and every value.
  const Bytes control{0x00, 0x11, 0x13, 0x0D, 0x0A, 0x7F, 0xFF, 0x03, 0x04, 0x1A, 0x0D};
  for (const unsigned baud : {9600u, 38400u, 115200u, 250000u}) {
    for (const Parity parity : {Parity::None, Parity::Even}) {
      SCOPED_TRACE(::testing::Message() << baud << (parity == Parity::Even ? " even" : " none"));
      SerialPort port;
      ASSERT_NO_THROW(port.open(_port, settings_with(5.0, baud, parity)));
      EXPECT_TRUE(port.is_open());
      EXPECT_EQ(port.name(), _port);
      for (const Bytes& payload : {control, every_byte_value()}) {
        port.write(payload);
        EXPECT_EQ(peer->read(payload.size()), payload) << "port to device";
        port.write(std::string(payload.begin(), payload.end()));
        EXPECT_EQ(peer->read(payload.size()), payload) << "string to device";
        peer->write(payload);
        EXPECT_EQ(port.read(payload.size()), payload) << "device to port";
      }
      // Nothing extra (an echo, a doubled CR) follows in either direction.
      EXPECT_EQ(peer->read(1, 200ms), Bytes{});
    }
  }
}

// The boot-loader client opens the same port at 8E1 again after every reset
// of the device; on a pseudo-terminal the parity flag never sticks.
TEST_F(SerialPortWin, ReopensAtEvenParityWithTheSettingsAlreadyInPlace) {
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    SerialPort port;
    ASSERT_NO_THROW(port.open(_port, settings_with(1.0, 38400, Parity::Even)));
    port.write(Bytes{0x7F});
    EXPECT_EQ(peer->read(1), Bytes{0x7F});
  }
}

TEST_F(SerialPortWin, ReadReturnsAsSoonAsAllRequestedBytesHaveArrived) {
  constexpr double kReadTimeout = 5.0;
  SerialPort port(_port, settings_with(kReadTimeout));
  const Bytes expected{0xA5, 0x00, 0xFF, 0x7F};
  const auto start = Clock::now();
  auto reading = std::async(std::launch::async, [&] { return port.read(expected.size()); });
  peer->write({0xA5, 0x00});
  peer->write({0xFF, 0x7F});
  ASSERT_EQ(reading.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(reading.get(), expected);
  EXPECT_LT(since(start), milliseconds(static_cast<int>(kReadTimeout * 1000 / 2)));
}

TEST_F(SerialPortWin, ReadTimeOutReturnsWhateverArrived) {
  struct Case {
    Bytes sent;
    std::size_t requested;
  };
  const Case cases[] = {{{}, 4}, {{0x55}, 4}, {{1, 2, 3}, 8}};
  SerialPort port(_port, settings_with(0.3));
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sent.size() << " of " << c.requested << " bytes");
    if (!c.sent.empty()) peer->write(c.sent);
    const auto start = Clock::now();
    const Bytes got = port.read(c.requested);
    const auto elapsed = since(start);
    EXPECT_EQ(got, c.sent);
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LE(elapsed, 2000ms);
  }
}

TEST_F(SerialPortWin, WriteTimesOutWhenThePeerNeverReads) {
  SerialSettings s = settings_with(0.2);
  s.writeTimeout = 0.2;
  SerialPort port(_port, s);
  const auto start = Clock::now();
  // Far more than the pseudo-terminals and the relay hold.
  auto writing = std::async(std::launch::async, [&] { port.write(Bytes(1 << 20, 0x5A)); });
  const bool ended = writing.wait_for(kPatience) == std::future_status::ready;
  const auto elapsed = since(start);
  // Reading everything lets a write that never timed out end, too.
  while (!peer->read(1 << 16, 300ms).empty()) {
  }
  ASSERT_TRUE(ended) << "a write to a peer that never reads did not end within 10 s";
  try {
    writing.get();
    ADD_FAILURE() << "a 1 MiB write to a peer that never reads finished";
  } catch (const platform::SerialTimeoutError& e) {
    EXPECT_NE(std::string(e.what()).find("Write timeout"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(_port), std::string::npos) << e.what();
  }
  EXPECT_GE(elapsed, 150ms);
  EXPECT_LE(elapsed, 2000ms);
}

TEST_F(SerialPortWin, ResetDropsInputThatHasArrived) {
  SerialPort port(_port, settings_with(0.3));
  peer->write({9, 8, 7, 6, 5});
  // The first byte has arrived, so the rest of the same write has too.
  ASSERT_EQ(port.read(1), Bytes{9});
  port.reset_input_buffer();
  EXPECT_EQ(port.read(4), Bytes{});
  // Input after the reset is delivered as usual.
  peer->write({0x42});
  EXPECT_EQ(port.read(5), Bytes{0x42});
}

TEST_F(SerialPortWin, FlushReturnsOnceTheBytesAreSent) {
  SerialPort port(_port, settings_with(0.3));
  port.write(Bytes{0x31, 0x32});
  EXPECT_NO_THROW(port.flush());
  EXPECT_EQ(peer->read(2), (Bytes{0x31, 0x32}));
}

// Wine answers the modem-control requests on a pseudo-terminal with
// ERROR_NOT_SUPPORTED, as Linux answers ENOTTY; the port takes that as a no-op.
TEST_F(SerialPortWin, DtrAndRtsAreAcceptedAndLeaveThePortUsable) {
  SerialPort port(_port, settings_with(2.0));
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
  port.write(Bytes{0x79});
  EXPECT_EQ(peer->read(1), Bytes{0x79});
  peer->write({0x1F});
  EXPECT_EQ(port.read(1), Bytes{0x1F});
}

TEST_F(SerialPortWin, MissingPortNamesThePortAndTheSystemReason) {
  for (const std::string name : {"COM47", "COM203", "NOSUCHPORT"}) {
    SCOPED_TRACE(name);
    SerialPort port;
    const std::string what = what_of([&] { port.open(name, settings_with(0.2)); });
    EXPECT_NE(what.find(name), std::string::npos) << what;
    EXPECT_NE(what.find(system_text(ERROR_FILE_NOT_FOUND)), std::string::npos) << what;
    EXPECT_FALSE(port.is_open());
  }
}

TEST_F(SerialPortWin, SecondOpenerIsRefusedAsBusy) {
  SerialPort first(_port, settings_with(2.0));
  SerialPort second;
  try {
    second.open(_port, settings_with(2.0));
  } catch (const SerialError& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("busy"), std::string::npos) << what;
    EXPECT_NE(what.find(_port), std::string::npos) << what;
    EXPECT_FALSE(second.is_open());
    first.write(Bytes{0x31});
    EXPECT_EQ(peer->read(1), Bytes{0x31});
    return;
  }
  if (under_wine()) {
    GTEST_SKIP() << "Wine lets a second opener have a COM port; Windows refuses it";
  }
  ADD_FAILURE() << "a second open of " << _port << " succeeded";
}

// Wine does not refuse a second opener of a serial device, but it does keep
// the sharing rules of files: a COM name that leads to a file held without
// sharing shows how the port reports the system's refusal.
TEST(SerialPortWinBusy, SystemRefusalIsReportedAsBusyWithTheSystemReason) {
  const std::string name = env("TARVEX_TEST_FILE_PORT");
  if (name.empty()) GTEST_SKIP() << "TARVEX_TEST_FILE_PORT names no COM port";
  const HANDLE holder = ::CreateFileA(("\\\\.\\" + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE) << system_text(::GetLastError());
  SerialPort port;
  const std::string what = what_of([&] { port.open(name, settings_with(0.2)); });
  ::CloseHandle(holder);
  EXPECT_NE(what.find("busy"), std::string::npos) << what;
  EXPECT_NE(what.find(name), std::string::npos) << what;
  EXPECT_NE(what.find(system_text(ERROR_SHARING_VIOLATION)), std::string::npos) << what;
  EXPECT_FALSE(port.is_open());
}

TEST_F(SerialPortWin, PortIsFreeAgainOnceClosedAndCloseIsIdempotent) {
  SerialPort port(_port, settings_with(0.2));
  for (int i = 0; i < 3; ++i) {
    EXPECT_NO_THROW(port.close());
    EXPECT_FALSE(port.is_open());
  }
  SerialPort again;
  EXPECT_NO_THROW(again.open(_port, settings_with(0.2)));
  EXPECT_TRUE(again.is_open());
}

TEST(SerialPortWinLifecycle, OperationsOnAClosedPortThrow) {
  const std::vector<std::pair<const char*, std::function<void(SerialPort&)>>> operations = {
      {"read", [](SerialPort& p) { p.read(1); }},
      {"write", [](SerialPort& p) { p.write(Bytes{1}); }},
      {"flush", [](SerialPort& p) { p.flush(); }},
      {"reset_input_buffer", [](SerialPort& p) { p.reset_input_buffer(); }},
      {"set_dtr", [](SerialPort& p) { p.set_dtr(true); }},
  };
  SerialPort neverOpened;
  for (const auto& [label, operation] : operations) {
    SCOPED_TRACE(label);
    EXPECT_NE(what_of([&] { operation(neverOpened); }).find("not open"), std::string::npos);
  }
}

// Run alone: the script takes the port away after READY.
TEST(SerialPortVanish, PortThatDisappearsFailsWithTheSystemReasonAndNeverHangs) {
  const std::string name = env("TARVEX_TEST_PORT");
  if (name.empty()) GTEST_SKIP() << "TARVEX_TEST_PORT names no COM port";
  SerialPort port(name, settings_with(0.3));
  std::printf("READY\n");
  std::fflush(stdout);

  const auto start = Clock::now();
  std::string failure;
  while (failure.empty() && since(start) < 20s) {
    const auto before = Clock::now();
    try {
      port.read(16);
      port.write(Bytes{0x55});
    } catch (const SerialError& e) {
      failure = e.what();
    }
    // Each call ends within its time-out, vanished device or not.
    EXPECT_LT(since(before), 3s);
  }
  ASSERT_FALSE(failure.empty()) << "the vanished port still took reads and writes after 20 s";
  EXPECT_NE(failure.find(name), std::string::npos) << failure;
  std::printf("vanished port: %s\n", failure.c_str());
}

}  // namespace
