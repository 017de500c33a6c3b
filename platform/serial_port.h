// Serial port access for the device link and the boot-loader client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// Every OS failure of a serial port: the text carries the OS's message and,
// where it helps, the port name.
class SerialError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  SerialError() : std::runtime_error("") {}
};

// A write that could not finish within the write time-out. The device link
// also raises it without a text when the device does not answer in time.
class SerialTimeoutError : public SerialError {
 public:
  using SerialError::SerialError;
  SerialTimeoutError() = default;
};

// Why a port did not open, for the operator: the OS's reason from the text
// of the SerialError ("could not open port /dev/ttyUSB0: Permission denied"
// gives "Permission denied"; another text stays whole), and on Linux, when
// the user may not use the device, the group that would let them.
std::string open_failure_reason(const std::string& port, const std::string& serialText);

enum class Parity { None, Even };

struct SerialSettings {
  unsigned baudrate = 9600;
  Parity parity = Parity::None;              // always 8 data bits and 1 stop bit
  double readTimeout = 0.2;                  // seconds a read(n) may wait in all
  std::optional<double> writeTimeout = 0.2;  // absent: a write waits until done
};

class SerialPort {
 public:
  SerialPort();
  // Opens at once; throws SerialError when that fails.
  SerialPort(const std::string& name, const SerialSettings& settings);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens (or reopens) the port; throws SerialError with the OS's text.
  void open(const std::string& name, const SerialSettings& settings);
  // New settings on the open port: the rate, parity and time-outs change
  // without closing it, so the modem lines (reset and boot pins on a station)
  // keep their state. Throws SerialError as open does.
  void reconfigure(const SerialSettings& settings);
  // Only the read time-out, for the next reads; cheap enough to call before
  // each one.
  void set_read_timeout(double seconds);
  bool is_open() const;
  // Safe to call any number of times.
  void close();

  // Returns as soon as n bytes have arrived, or when the read time-out has
  // passed since the call, with whatever arrived (possibly nothing).
  std::vector<std::uint8_t> read(std::size_t n);
  // Waits up to the read time-out for the first byte, then returns at once
  // with what has arrived, at most max bytes: for a reader that parses
  // frames whose length it learns as they come.
  std::vector<std::uint8_t> read_available(std::size_t max);
  // Writes all bytes or throws SerialTimeoutError when the write time-out passes.
  void write(const std::vector<std::uint8_t>& data);
  void write(const std::string& data);
  // Waits until every written byte has been sent.
  void flush();
  // Discards input that has arrived but not been read.
  void reset_input_buffer();
  // Ports without modem-control lines (pseudo-terminals) accept these as no-ops.
  void set_dtr(bool on);
  void set_rts(bool on);

  const std::string& name() const;
  const SerialSettings& settings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
  std::string _name;
  SerialSettings _settings;
};

}  // namespace platform
