#include "platform/text_format.h"

namespace platform {

std::string quoted_text(std::string_view text) {
  const bool hasSingle = text.find('\'') != std::string_view::npos;
  const bool hasDouble = text.find('"') != std::string_view::npos;
  const char quote = (hasSingle && !hasDouble) ? '"' : '\'';
  static constexpr char hex[] = "0123456789abcdef";

  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == quote || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte >= 0x7F) {
      out += "\\x";
      out += hex[byte >> 4];
      out += hex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

std::string error_description(std::string_view kindName, const std::optional<std::string>& text) {
  std::string out(kindName);
  if (text) {
    out += '(';
    out += quoted_text(*text);
    out += ",)";
  } else {
    out += "()";
  }
  return out;
}

}  // namespace platform
