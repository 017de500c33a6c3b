/*
 * Builds message strings without keeping state between calls. Quoting works byte by byte and turns
 * everything outside printable ASCII into escapes, while the UTF-8 repair keeps well-formed
 * sequences and replaces only the bytes that break them. Error descriptions pass their text
 * through the quoting.
 */
#include "platform/text_format.h"

#include <cstdarg>
#include <cstdio>

namespace platform {

std::string strf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring call uses up args, so the writing call needs its own copy.
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // A negative length reports a formatting error and yields an empty string.
  std::string out(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
  va_end(again);
  return out;
}

std::string quoted_text(std::string_view text) {
  const bool hasSingle = text.find('\'') != std::string_view::npos;
  const bool hasDouble = text.find('"') != std::string_view::npos;
  const char quote = (hasSingle && !hasDouble) ? '"' : '\'';
  static constexpr char hex[] = "0123456789abcdef";

  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and index hex out of range below.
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
      // Byte 0xE9 splits into 14 and 9 and is written as \xe9.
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

namespace platform {

std::string utf8_repaired(std::string_view text) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead < 0x80) {
      length = 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
    }
    // Length is still 0 for a stray continuation byte or an impossible lead. The bounds check
    // comes first so that the loop never reads past the end.
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      const unsigned char c = byte(i + k);
      valid = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    }
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += kReplacement;
      // Only one byte is skipped, so the next may start a valid sequence: E2 82 41 gives two
      // replacements, then "A".
      ++i;
    }
  }
  return out;
}

}  // namespace platform
