// Errors of the device link. Every kind is a TarvexError; callers catch that
// base to handle any failure of the device's normal-mode protocol.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace devicelink {

class TarvexError : public std::runtime_error {
 public:
  // Made without a text: the text is empty and the description reads Kind().
  TarvexError();
  explicit TarvexError(const std::string& text);

  // The class name alone, for descriptions.
  virtual std::string_view kind_name() const { return "TarvexError"; }
  // Kind('text',) when made with a text, Kind() without one.
  virtual std::string description() const;

 private:
  bool _madeWithText;
};

// Communication with the device failed.
class TarvexCommError : public TarvexError {
 public:
  using TarvexError::TarvexError;
  std::string_view kind_name() const override { return "TarvexCommError"; }
};

// The device's echo differs from the frame that was sent. The command's name
// is kept in cmdName only; the text stays empty.
class TarvexEchoDiffersError : public TarvexCommError {
 public:
  TarvexEchoDiffersError() = default;
  explicit TarvexEchoDiffersError(std::string cmdName);

  std::string_view kind_name() const override { return "TarvexEchoDiffersError"; }
  // TarvexEchoDiffersError(GVN); empty parentheses when no name was given.
  std::string description() const override;

  std::optional<std::string> cmdName;
};

// A typed answer's check byte is wrong, or a boolean answer is neither code.
class TarvexChecksumWrongError : public TarvexCommError {
 public:
  TarvexChecksumWrongError() = default;
  std::string_view kind_name() const override { return "TarvexChecksumWrongError"; }
};

// Another link of this process already uses the port. The name is kept in
// port only; the text stays empty.
class TarvexPortInUseError : public TarvexCommError {
 public:
  explicit TarvexPortInUseError(std::string port);

  std::string_view kind_name() const override { return "TarvexPortInUseError"; }
  // TarvexPortInUseError(/dev/ttyUSB0)
  std::string description() const override;

  std::string port;
};

// A command was meant for a module that the device does not carry.
class TarvexModuleNotPresentError : public TarvexError {
 public:
  using TarvexError::TarvexError;
  std::string_view kind_name() const override { return "TarvexModuleNotPresentError"; }
};

}  // namespace devicelink
