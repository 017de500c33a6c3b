/*
 * Builds the text form of the link's errors: the kind name, followed in the echo and port errors
 * by the command or port in brackets.
 */
#include "devicelink/errors.h"

#include <utility>

#include "platform/text_format.h"

namespace devicelink {

// what() is empty here, just as for an error made with an empty text; the flag keeps the two
// apart.
TarvexError::TarvexError() : std::runtime_error(""), _madeWithText(false) {}

TarvexError::TarvexError(const std::string& text) : std::runtime_error(text), _madeWithText(true) {}

std::string TarvexError::description() const {
  return platform::error_description(
      kind_name(), _madeWithText ? std::optional<std::string>(what()) : std::nullopt);
}

TarvexEchoDiffersError::TarvexEchoDiffersError(std::string cmdName) : cmdName(std::move(cmdName)) {}

std::string TarvexEchoDiffersError::description() const {
  return std::string(kind_name()) + "(" + cmdName.value_or("") + ")";
}

TarvexPortInUseError::TarvexPortInUseError(std::string port) : port(std::move(port)) {}

std::string TarvexPortInUseError::description() const {
  return std::string(kind_name()) + "(" + port + ")";
}

}  // namespace devicelink
