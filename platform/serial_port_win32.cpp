#include "platform/serial_port.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

std::string os_text(DWORD code) {
  char* buffer = nullptr;
  const DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&buffer), 0,
      nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) text.assign(buffer, length);
  if (buffer != nullptr) ::LocalFree(buffer);
  // System messages end in ".\r\n", which reads badly inside a longer message.
  while (!text.empty() &&
         (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

[[noreturn]] void fail(const std::string& what, const std::string& name, DWORD code) {
  throw SerialError(what + " " + name + ": " + os_text(code));
}

[[noreturn]] void fail_not_open() { throw SerialError("Port not open"); }

// Milliseconds for COMMTIMEOUTS. A present time-out is at least 1 ms, because
// 0 there means "no time-out at all"; MAXDWORD has other meanings there.
DWORD timeout_ms(double seconds) {
  if (!(seconds > 0)) return 1;
  const double ms = std::ceil(seconds * 1000.0);
  return ms >= static_cast<double>(MAXDWORD - 1) ? MAXDWORD - 1
                                                 : std::max<DWORD>(1, static_cast<DWORD>(ms));
}

// Wine on a pseudo-terminal, like Linux, never keeps the parity flag and
// refuses a change that leaves everything else as it was: reopening at even
// parity with the settings already in place fails as an invalid parameter.
// A port that holds everything but the parity is configured as well as it can be.
bool only_parity_refused(HANDLE handle, const DCB& wanted, DWORD code) {
  if (code != ERROR_INVALID_PARAMETER || wanted.Parity == NOPARITY) return false;
  DCB now{};
  now.DCBlength = sizeof now;
  if (!::GetCommState(handle, &now)) return false;
  return now.BaudRate == wanted.BaudRate && now.ByteSize == wanted.ByteSize &&
         now.StopBits == wanted.StopBits && now.fOutX == wanted.fOutX && now.fInX == wanted.fInX &&
         now.fOutxCtsFlow == wanted.fOutxCtsFlow && now.fOutxDsrFlow == wanted.fOutxDsrFlow;
}

// COM10 and above are only reachable through the device namespace.
std::string device_path(const std::string& name) {
  if (name.rfind("\\\\.\\", 0) == 0) return name;
  return "\\\\.\\" + name;
}

}  // namespace

struct SerialPort::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

SerialPort::SerialPort() = default;

SerialPort::SerialPort(const std::string& name, const SerialSettings& settings) {
  open(name, settings);
}

SerialPort::~SerialPort() { close(); }

void SerialPort::open(const std::string& name, const SerialSettings& settings) {
  close();
  _name = name;
  _settings = settings;

  // No sharing: a second opener, in any process, is refused by the system.
  HANDLE handle = ::CreateFileA(device_path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) {
      throw SerialError("could not open port " + name + ": port is busy (" + os_text(code) + ")");
    }
    fail("could not open port", name, code);
  }
  struct HandleGuard {
    HANDLE handle;
    ~HandleGuard() {
      if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
  } guard{handle};

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(handle, &dcb)) fail("could not configure port", name, ::GetLastError());
  dcb.BaudRate = settings.baudrate;
  dcb.ByteSize = 8;
  dcb.StopBits = ONESTOPBIT;
  dcb.Parity = settings.parity == Parity::Even ? EVENPARITY : NOPARITY;
  dcb.fParity = settings.parity == Parity::Even ? TRUE : FALSE;
  dcb.fBinary = TRUE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  // Both lines raised on open, as a POSIX terminal does, and left to set_dtr/set_rts.
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  // Otherwise one framing or parity error stops all I/O until ClearCommError.
  dcb.fAbortOnError = FALSE;
  if (!::SetCommState(handle, &dcb)) {
    const DWORD code = ::GetLastError();
    if (!only_parity_refused(handle, dcb, code)) {
      fail("could not configure port", name + " at " + std::to_string(settings.baudrate) + " baud",
           code);
    }
  }

  COMMTIMEOUTS timeouts{};
  if (settings.readTimeout > 0) {
    // A plain total time-out: ReadFile returns once all bytes are in or the time is up.
    timeouts.ReadIntervalTimeout = 0;
    timeouts.ReadTotalTimeoutConstant = timeout_ms(settings.readTimeout);
  } else {
    // The documented combination for "return at once with what is there".
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = 0;
  }
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant =
      settings.writeTimeout ? timeout_ms(*settings.writeTimeout) : 0;
  if (!::SetCommTimeouts(handle, &timeouts)) {
    fail("could not set time-outs on port", name, ::GetLastError());
  }

  if (!_impl) _impl = std::make_unique<Impl>();
  _impl->handle = guard.handle;
  guard.handle = INVALID_HANDLE_VALUE;
}

void SerialPort::reconfigure(const SerialSettings& settings) {
  if (!is_open()) throw SerialError("Port not open");
  HANDLE handle = _impl->handle;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(handle, &dcb)) fail("could not configure port", _name, ::GetLastError());
  // Only the rate and parity: the modem-line controls stay as set_dtr and
  // set_rts left them.
  dcb.BaudRate = settings.baudrate;
  dcb.Parity = settings.parity == Parity::Even ? EVENPARITY : NOPARITY;
  dcb.fParity = settings.parity == Parity::Even ? TRUE : FALSE;
  if (!::SetCommState(handle, &dcb)) {
    const DWORD code = ::GetLastError();
    if (!only_parity_refused(handle, dcb, code)) {
      fail("could not configure port", _name + " at " + std::to_string(settings.baudrate) + " baud",
           code);
    }
  }
  COMMTIMEOUTS timeouts{};
  if (settings.readTimeout > 0) {
    timeouts.ReadIntervalTimeout = 0;
    timeouts.ReadTotalTimeoutConstant = timeout_ms(settings.readTimeout);
  } else {
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = 0;
  }
  timeouts.WriteTotalTimeoutConstant =
      settings.writeTimeout ? timeout_ms(*settings.writeTimeout) : 0;
  if (!::SetCommTimeouts(handle, &timeouts)) {
    fail("could not set time-outs on port", _name, ::GetLastError());
  }
  _settings = settings;
}

void SerialPort::set_read_timeout(double seconds) {
  SerialSettings settings = _settings;
  settings.readTimeout = seconds;
  if (!is_open()) throw SerialError("Port not open");
  COMMTIMEOUTS timeouts{};
  if (seconds > 0) {
    timeouts.ReadTotalTimeoutConstant = timeout_ms(seconds);
  } else {
    timeouts.ReadIntervalTimeout = MAXDWORD;
  }
  timeouts.WriteTotalTimeoutConstant =
      settings.writeTimeout ? timeout_ms(*settings.writeTimeout) : 0;
  if (!::SetCommTimeouts(_impl->handle, &timeouts)) {
    fail("could not set time-outs on port", _name, ::GetLastError());
  }
  _settings = settings;
}

bool SerialPort::is_open() const { return _impl && _impl->handle != INVALID_HANDLE_VALUE; }

void SerialPort::close() {
  if (!is_open()) return;
  ::CloseHandle(_impl->handle);
  _impl->handle = INVALID_HANDLE_VALUE;
}

std::vector<std::uint8_t> SerialPort::read(std::size_t n) {
  if (!is_open()) fail_not_open();
  std::vector<std::uint8_t> out(n);
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(n, MAXDWORD));
  DWORD got = 0;
  if (wanted > 0 && !::ReadFile(_impl->handle, out.data(), wanted, &got, nullptr)) {
    fail("could not read from port", _name, ::GetLastError());
  }
  out.resize(got);
  return out;
}

std::vector<std::uint8_t> SerialPort::read_available(std::size_t max) {
  if (!is_open()) fail_not_open();
  // The documented combination: ReadFile returns at once with what is
  // there, or with the first byte to arrive within the constant.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
  timeouts.ReadTotalTimeoutConstant = std::max<DWORD>(timeout_ms(_settings.readTimeout), 1);
  timeouts.WriteTotalTimeoutConstant =
      _settings.writeTimeout ? timeout_ms(*_settings.writeTimeout) : 0;
  if (!::SetCommTimeouts(_impl->handle, &timeouts)) {
    fail("could not set time-outs on port", _name, ::GetLastError());
  }
  std::vector<std::uint8_t> out(std::min<std::size_t>(max, 4096));
  DWORD got = 0;
  const BOOL ok = out.empty() || ::ReadFile(_impl->handle, out.data(),
                                            static_cast<DWORD>(out.size()), &got, nullptr);
  const DWORD code = ok ? 0 : ::GetLastError();
  set_read_timeout(_settings.readTimeout);
  if (!ok) fail("could not read from port", _name, code);
  out.resize(got);
  return out;
}

namespace {

void write_all(HANDLE handle, const std::uint8_t* data, std::size_t size, const std::string& name,
               bool bounded) {
  std::size_t done = 0;
  while (done < size) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, MAXDWORD));
    DWORD written = 0;
    if (!::WriteFile(handle, data + done, chunk, &written, nullptr)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_SEM_TIMEOUT || code == WAIT_TIMEOUT) {
        throw SerialTimeoutError("Write timeout on " + name);
      }
      fail("could not write to port", name, code);
    }
    done += written;
    // A short write is how the write time-out shows itself.
    if (written < chunk) {
      if (bounded) throw SerialTimeoutError("Write timeout on " + name);
      if (written == 0) throw SerialError("could not write to port " + name + ": no progress");
    }
  }
}

}  // namespace

void SerialPort::write(const std::vector<std::uint8_t>& data) {
  if (!is_open()) fail_not_open();
  write_all(_impl->handle, data.data(), data.size(), _name, _settings.writeTimeout.has_value());
}

void SerialPort::write(const std::string& data) {
  if (!is_open()) fail_not_open();
  write_all(_impl->handle, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), _name,
            _settings.writeTimeout.has_value());
}

void SerialPort::flush() {
  if (!is_open()) fail_not_open();
  if (!::FlushFileBuffers(_impl->handle)) fail("could not flush port", _name, ::GetLastError());
}

void SerialPort::reset_input_buffer() {
  if (!is_open()) fail_not_open();
  if (!::PurgeComm(_impl->handle, PURGE_RXCLEAR | PURGE_RXABORT)) {
    fail("could not reset input of port", _name, ::GetLastError());
  }
}

namespace {

void escape(HANDLE handle, DWORD function, const std::string& name) {
  if (::EscapeCommFunction(handle, function)) return;
  const DWORD code = ::GetLastError();
  // Some virtual ports have no modem-control lines.
  if (code == ERROR_INVALID_FUNCTION || code == ERROR_NOT_SUPPORTED) return;
  fail("could not set modem-control line on port", name, code);
}

}  // namespace

void SerialPort::set_dtr(bool on) {
  if (!is_open()) fail_not_open();
  escape(_impl->handle, on ? SETDTR : CLRDTR, _name);
}

void SerialPort::set_rts(bool on) {
  if (!is_open()) fail_not_open();
  escape(_impl->handle, on ? SETRTS : CLRRTS, _name);
}

const std::string& SerialPort::name() const { return _name; }

const SerialSettings& SerialPort::settings() const { return _settings; }

}  // namespace platform
