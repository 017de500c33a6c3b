/*
 * Replaces the clock and the serial port with an in-memory line that is driven by one input
 * buffer. Each write is recorded and releases the next scripted answer, which reads then drain
 * without waiting. All ports share the one line and its simulated time, so the same input and
 * calls give the same run.
 */
#include "fuzz/fake_line.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/serial_port.h"

namespace fuzzline {

namespace {

struct Line {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t next = 0;  // start of the next unreleased answer
  std::deque<std::uint8_t> readable;
  std::vector<std::uint8_t> written;
  double clock = 1700000000.0;
};

Line& line() {
  // Never deleted, so the line stays usable while other static objects are destroyed at exit.
  static Line* const instance = new Line;
  return *instance;
}

// An answer is a length byte followed by that many bytes: 02 41 42 releases 41 42. A length beyond
// the input is cut to what remains. The length 0xFF also chains the next answer, so one write can
// release more than 255 bytes.
void release_answer() {
  Line& l = line();
  bool more = true;
  while (more && l.next < l.size) {
    const std::uint8_t mark = l.data[l.next];
    const std::size_t length = std::min<std::size_t>(mark, l.size - l.next - 1);
    l.readable.insert(l.readable.end(), l.data + l.next + 1, l.data + l.next + 1 + length);
    l.next += 1 + length;
    more = mark == 0xFF;
  }
}

}  // namespace

// The buffer is borrowed, not copied, and must stay valid while answers are released. The clock
// runs on from its last value.
void load(const std::uint8_t* data, std::size_t size) {
  Line& l = line();
  l.data = data;
  l.size = size;
  l.next = 0;
  l.readable.clear();
  l.written.clear();
}

const std::vector<std::uint8_t>& written() { return line().written; }

}  // namespace fuzzline

namespace platform {

// Every query moves time on by a millisecond, so a loop that polls until a deadline ends without
// real waiting.
double now_seconds() { return fuzzline::line().clock += 0.001; }
void sleep_seconds(double seconds) {
  if (seconds > 0) fuzzline::line().clock += seconds;
}

struct SerialPort::Impl {
  bool open = false;
};

SerialPort::SerialPort() = default;
SerialPort::SerialPort(const std::string& name, const SerialSettings& settings) {
  open(name, settings);
}
SerialPort::~SerialPort() = default;

void SerialPort::open(const std::string& name, const SerialSettings& settings) {
  if (!_impl) _impl = std::make_unique<Impl>();
  _impl->open = true;
  _name = name;
  _settings = settings;
}

bool SerialPort::is_open() const { return _impl && _impl->open; }

void SerialPort::close() {
  if (_impl) _impl->open = false;
}

std::vector<std::uint8_t> SerialPort::read(std::size_t n) {
  if (!is_open()) throw SerialError("Port not open");
  auto& readable = fuzzline::line().readable;
  // Returns what is there, possibly nothing, and never blocks for the rest.
  const std::size_t count = std::min(n, readable.size());
  std::vector<std::uint8_t> out(readable.begin(), readable.begin() + static_cast<long>(count));
  readable.erase(readable.begin(), readable.begin() + static_cast<long>(count));
  return out;
}

void SerialPort::write(const std::vector<std::uint8_t>& data) {
  if (!is_open()) throw SerialError("Port not open");
  auto& written = fuzzline::line().written;
  written.insert(written.end(), data.begin(), data.end());
  // Even an empty write releases an answer.
  fuzzline::release_answer();
}

void SerialPort::write(const std::string& data) {
  write(std::vector<std::uint8_t>(data.begin(), data.end()));
}

void SerialPort::flush() {
  if (!is_open()) throw SerialError("Port not open");
}

void SerialPort::reset_input_buffer() {
  if (!is_open()) throw SerialError("Port not open");
  // Drops released bytes only; answers still in the script remain for later writes.
  fuzzline::line().readable.clear();
}

void SerialPort::set_dtr(bool) {}
void SerialPort::set_rts(bool) {}
const std::string& SerialPort::name() const { return _name; }
const SerialSettings& SerialPort::settings() const { return _settings; }

}  // namespace platform
