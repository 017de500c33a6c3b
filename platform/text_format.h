// Text forms shared by diagnostics and error messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The text in single quotes (double quotes when it holds a single quote and no
// double quote), with backslash escapes for the quote, the backslash, control
// bytes and bytes from 0x7F up: "GVN\r" becomes 'GVN\r'.
std::string quoted_text(std::string_view text);

// printf into a std::string; the arguments are checked against the format
// at compile time.
#if defined(__MINGW_PRINTF_FORMAT)
// mingw-w64's C99 printf, which knows %zu, is checked as gnu_printf.
__attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)))
#elif defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
std::string
strf(const char* format, ...);

// How an error is described in messages: the kind name followed by its
// argument list, Kind('text',) for an error made with a text, Kind() without.
std::string error_description(std::string_view kindName, const std::optional<std::string>& text);

}  // namespace platform

namespace platform {

// The text as valid UTF-8: every byte that is not part of a well-formed
// sequence becomes U+FFFD, so a stray byte from a device still shows.
std::string utf8_repaired(std::string_view text);

}  // namespace platform
