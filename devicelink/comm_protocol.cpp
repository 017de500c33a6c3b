// The normal-mode wire protocol: value packing, the exchange with its echo
// check and single retry, typed answers and the link's diagnostics.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "devicelink/comm.h"
#include "platform/clock.h"
#include "platform/text_format.h"

namespace devicelink {

namespace {

// Seconds the link waits on either side of the escape byte after a failed
// attempt, so the device can finish and drop what it was parsing.
constexpr double kRetryPause = 0.1;

// A yes/no answer is a single byte with one of these two patterns and no check byte; anything else
// counts as a checksum error.
constexpr std::uint8_t kBoolTrue = 0xAA;
constexpr std::uint8_t kBoolFalse = 0x55;
constexpr unsigned kCheckSeed = 0x55;

std::string float_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, result.ptr);  // shortest round-trip digits: "-1.2345e+03"
  std::string sign;
  if (sci.front() == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const auto ePos = sci.find('e');
  const int exponent = std::stoi(sci.substr(ePos + 1));
  if (exponent < -4 || exponent >= 16) return sign + sci;

  std::string digits = sci.substr(0, ePos);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  if (exponent < 0) return sign + "0." + std::string(-exponent - 1, '0') + digits;
  const auto intDigits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= intDigits) {
    return sign + digits + std::string(intDigits - digits.size(), '0') + ".0";
  }
  return sign + digits.substr(0, intDigits) + "." + digits.substr(intDigits);
}

// Adds the first count bytes to the seed and keeps the low eight bits. For the integer 300, sent
// as 01 2C, that is 55 + 01 + 2C = 82 in hex.
std::uint8_t check_byte(const std::vector<std::uint8_t>& bytes, std::size_t count) {
  unsigned sum = kCheckSeed;
  for (std::size_t i = 0; i < count; ++i) sum += bytes[i];
  return static_cast<std::uint8_t>(sum & 0xFF);
}

std::string without_eol(const std::string& frame) {
  return frame.empty() || frame.back() != EOLCHAR ? frame : frame.substr(0, frame.size() - 1);
}

}  // namespace

// Turns a parameter into the characters sent after the command name. Integers are clamped to
// 0..65535, so -5 goes out as 0 and 70000 as 65535; an absent value or a text throws
// std::invalid_argument.
std::string pack(const std::optional<CommandValue>& value) {
  if (!value) throw std::invalid_argument("");
  if (const bool* b = std::get_if<bool>(&*value)) return *b ? "R" : "S";
  if (const std::int64_t* n = std::get_if<std::int64_t>(&*value)) {
    return std::to_string(std::clamp<std::int64_t>(*n, 0, 65535));
  }
  if (const double* d = std::get_if<double>(&*value)) {
    // The device's parser takes at most 9 characters per number.
    char buf[64];
    // Gives up one significant digit at a time until the text fits: 0.123456789 takes 11
    // characters at nine digits, 10 at eight, and fits at seven as 0.1234568.
    for (int precision = 9; precision >= 1; --precision) {
      const int n = std::snprintf(buf, sizeof buf, "%.*g", precision, *d);
      if (n >= 0 && n <= 9) return std::string(buf, static_cast<std::size_t>(n));
    }
    return buf;  // unreachable: one significant digit always fits
  }
  throw std::invalid_argument("");
}

std::string value_text(const CommandValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v ? "True" : "False";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return float_text(v);
        } else {
          return platform::quoted_text(v);
        }
      },
      value);
}

// Without mTime the stamp is taken here, which for exchange is after the answer has been read, not
// when the command was sent.
Measurement::Measurement(const Command& commands, std::optional<CommandValue> parameter,
                         CommandValue mValue, std::optional<double> mTime)
    : command(commands.name),
      parameter(std::move(parameter)),
      value(std::move(mValue)),
      time(mTime ? *mTime : platform::now_seconds()) {}

std::string Measurement::str() const {
  std::string out = "<Measurement|cmd:" + command;
  if (parameter) out += "(" + value_text(*parameter) + ")";
  out += ",value:" + value_text(value) + "(" + std::string(type_word(value)) + ")";
  out += ",time:" + value_text(time) + ">";
  return out;
}

std::map<std::string, std::optional<CommandValue>> Measurement::dict() const {
  return {
      {"command", CommandValue(command)},
      {"parameter", parameter},
      {"value", CommandValue(value_text(value))},
      {"time", CommandValue(value_text(time))},
  };
}

std::ostream& operator<<(std::ostream& out, const Measurement& measurement) {
  return out << measurement.str();
}

void Comm::log(const std::string& message) {
  std::shared_ptr<LogSink> sink;
  {
    // Only the pointer is copied under the lock; shared ownership keeps the sink alive if
    // setLogger replaces it during the write.
    std::lock_guard lock(_serLock);
    sink = logger;
  }
  if (sink) {
    sink->write(message);
  } else {
    std::cout << message << '\n';
  }
}

void Comm::setLogger(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(_serLock);
  logger = std::move(sink);
}

// Reads byte by byte so that nothing behind the line end is taken from the port. A time-out or the
// length bound returns what has arrived so far without a line end, so callers must check for an
// empty or unfinished line.
std::string Comm::readLine() {
  std::string line;
  while (line.size() < MAX_LINE_LENGTH) {
    const auto got = _ser.read(1);
    if (got.empty()) return line;
    line += static_cast<char>(got.front());
    if (line.back() == EOLCHAR) return line;
  }
  return line;
}

CommandValue Comm::_readValue(ValueType readType) {
  // exchange already holds this lock on the same thread, so _serLock has to allow nested locking.
  std::lock_guard lock(_serLock);
  // A missing or short answer counts as a time-out, a wrong check byte as a
  // checksum error; both are raised with the counter already moved.
  const auto timedOut = [this] {
    _stats.command_timed_out();
    return platform::SerialTimeoutError();
  };
  const auto checksumWrong = [this] {
    _stats.command_checksum_wrong();
    return TarvexChecksumWrongError();
  };
  // n bytes, the last of them the check byte over the others.
  const auto checked = [&](std::size_t n) {
    const auto got = _ser.read(n);
    if (got.size() < n) throw timedOut();
    if (check_byte(got, n - 1) != got[n - 1]) throw checksumWrong();
    return got;
  };
  switch (readType) {
    case ValueType::Bool: {
      const auto got = _ser.read(1);
      if (got.empty()) throw timedOut();
      if (got[0] == kBoolTrue) return true;
      if (got[0] == kBoolFalse) return false;
      throw checksumWrong();
    }
    case ValueType::Float: {
      const auto got = checked(5);
      // The high byte comes first: 3F 80 00 00 gives 1.0.
      const std::uint32_t bits = (std::uint32_t{got[0]} << 24) | (std::uint32_t{got[1]} << 16) |
                                 (std::uint32_t{got[2]} << 8) | std::uint32_t{got[3]};
      return static_cast<double>(std::bit_cast<float>(bits));
    }
    case ValueType::Int: {
      const auto got = checked(3);
      return static_cast<std::int64_t>((unsigned{got[0]} << 8) | unsigned{got[1]});
    }
    case ValueType::Str: {
      std::string line = readLine();
      // A line that reached the bound without its end never completed in time
      // either; taking it as the answer would hand noise on as a value.
      if (line.empty() || (line.size() >= MAX_LINE_LENGTH && line.back() != EOLCHAR)) {
        throw timedOut();
      }
      // The line end stays in the text; Comm::readBuildId splits on it.
      return line;
    }
  }
  throw std::invalid_argument("");
}

Measurement Comm::sendCmd(const Command& cmd, const std::optional<CommandValue>& newValue,
                          bool retry, bool flush) {
  return exchange(cmd, newValue, retry, flush).second;
}

std::pair<std::string, Measurement> Comm::sendCmdWithEcho(
    const Command& cmd, const std::optional<CommandValue>& newValue, bool retry, bool flush) {
  return exchange(cmd, newValue, retry, flush);
}

// Writes the frame, compares the echo, then reads the typed answer, at most twice. The lock is
// held across both attempts, so another exchange cannot get between a command and its answer.
std::pair<std::string, Measurement> Comm::exchange(const Command& cmd,
                                                   const std::optional<CommandValue>& newValue,
                                                   bool retry, bool flush) {
  // A value that cannot be packed fails here, before anything is written.
  const std::string frame = cmd.name + (newValue ? pack(newValue) : std::string()) + EOLCHAR;
  // The echo is expected in capitals, parameter included: a value packed as 1e-05 has to come back
  // as 1E-05.
  const std::string expectedEcho = ascii_upper(frame);

  std::string echo;
  std::optional<CommandValue> value;
  {
    std::lock_guard lock(_serLock);
    // The loop ends with a value or by an exception: a failed second attempt is rethrown, so value
    // is set when it is dereferenced below.
    for (int attempt = 1; attempt <= 2 && !value; ++attempt) {
      // Rethrows from inside the handler so the caller sees the original kind.
      const auto retryOrRethrow = [&](const std::exception& error) {
        // Without retry the error leaves at once, with no log entry and no escape byte.
        if (!retry) throw;
        _stats.command_retried();
        char clock[64];
        std::snprintf(clock, sizeof clock, "%.3f", platform::now_seconds());
        log("KOMMUNIKATIONSFEHLER " + std::to_string(attempt) + " " + without_eol(frame) +
            error.what() + " " + clock);
        // Resets the device's parser; its reply is dropped by the next discard.
        platform::sleep_seconds(kRetryPause);
        _ser.write(std::string(1, ESCAPE));
        platform::sleep_seconds(kRetryPause);
        // Comes after the escape byte so that the device's parser is reset for the next command
        // even when this one is given up.
        if (attempt == 2) throw;
      };
      try {
        // Bytes left from an earlier exchange, or the reply to the escape byte, would otherwise be
        // read as the start of the echo.
        _ser.reset_input_buffer();
        _ser.write(frame);
        _stats.command_was_sent();
        echo = readLine();
        // Only complete silence is a time-out here; a partial echo goes on to the comparison and
        // is reported as a difference.
        if (echo.empty()) {
          _stats.command_timed_out();
          throw platform::SerialTimeoutError();
        }
        if (echo != expectedEcho) {
          log("<<\"" + platform::quoted_text(echo) + "\" != >>\"" +
              platform::quoted_text(expectedEcho) + "\"\n");
          std::cout.flush();
          _stats.command_echo_differed();
          throw TarvexEchoDiffersError(cmd.name);
        }
        CommandValue answer = _readValue(cmd.typ);
        if (flush) _ser.reset_input_buffer();
        // Set last: if the discard throws, value stays empty and the attempt counts as failed.
        value = std::move(answer);
      } catch (const platform::SerialError& error) {
        retryOrRethrow(error);
      } catch (const TarvexError& error) {
        retryOrRethrow(error);
      }
    }
  }
  return {echo, Measurement(cmd, newValue, std::move(*value))};
}

}  // namespace devicelink
