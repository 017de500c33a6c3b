// libFuzzer target for the record's readers of outside text: the cleaning of
// text into valid UTF-8 (file names, device strings) and the reading of a
// record server's address. A crash, an output that is not valid UTF-8, a
// cleaning that changes valid text or is not stable, or an exception other
// than the record's configuration error is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "record/server_record.h"
#include "record/update_record.h"

namespace {

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "record_text_fuzz: %s\n", what);
  std::abort();
}

// An independent strict reading of UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF), to hold the library's cleaning against.
bool strictly_utf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned c = *p;
    std::size_t length = 0;
    unsigned minimum = 0;
    unsigned code = 0;
    if (c < 0x80) {
      ++p;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, minimum = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, minimum = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, minimum = 0x10000, code = c & 0x07;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string clean = record::valid_utf8(text);
  if (!strictly_utf8(clean)) finding("valid_utf8 gave text that is not UTF-8");
  if (record::valid_utf8(clean) != clean) finding("valid_utf8 is not stable");
  if (strictly_utf8(text) && clean != text) finding("valid_utf8 changed valid text");

  // The address readers take the whole input as a --record target; none of
  // them may touch the network, and the check refuses only by its own error.
  if (record::is_server_target(text)) {
    (void)record::shown_address(text);
    (void)record::address_has_password(text);
    try {
      record::check_address(text);
    } catch (const record::RecordConfigError&) {
    }
  }
  return 0;
}
