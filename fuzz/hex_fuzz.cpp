// libFuzzer target for the Intel HEX reader. Any exception other than HexReadError, a crash, a
// sanitizer report or a broken invariant (abort) is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/intel_hex.h"

namespace {

constexpr std::uint64_t kMaxImageSpan = 64ull * 1024 * 1024;
// Re-encoding large images would slow every iteration for no new coverage.
constexpr std::size_t kMaxRoundTripSize = 64 * 1024;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "hex_fuzz: %s\n", what);
  std::abort();
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char kDigits[] = "0123456789ABCDEF";

// Random mutations almost never keep a checksum right, so without this the fuzzer would rarely
// get past the checksum test into address, overlap and span handling.
bool repair_checksums(std::string& text) {
  bool changed = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::size_t last = end;
    while (last > pos &&
           (text[last - 1] == '\r' || text[last - 1] == ' ' || text[last - 1] == '\t' ||
            text[last - 1] == '\v' || text[last - 1] == '\f')) {
      --last;
    }
    const std::size_t digits = last - pos - (last > pos ? 1 : 0);
    bool allHex = last > pos && text[pos] == ':' && digits >= 4 && digits % 2 == 0;
    unsigned sum = 0;
    for (std::size_t i = pos + 1; allHex && i + 2 < last; i += 2) {
      const int high = digit_value(text[i]);
      const int low = digit_value(text[i + 1]);
      if (high < 0 || low < 0) allHex = false;
      sum += static_cast<unsigned>(high * 16 + low);
    }
    if (allHex && digit_value(text[last - 2]) >= 0 && digit_value(text[last - 1]) >= 0) {
      const unsigned checksum = (0x100 - (sum & 0xFF)) & 0xFF;
      const char high = kDigits[checksum >> 4];
      const char low = kDigits[checksum & 0xF];
      changed = changed || text[last - 2] != high || text[last - 1] != low;
      text[last - 2] = high;
      text[last - 1] = low;
    }
    pos = end + 1;
  }
  return changed;
}

void append_record(std::string& out, std::uint8_t type, std::uint16_t offset,
                   const std::uint8_t* data, std::size_t size) {
  const std::uint8_t head[4] = {static_cast<std::uint8_t>(size),
                                static_cast<std::uint8_t>(offset >> 8),
                                static_cast<std::uint8_t>(offset), type};
  unsigned sum = 0;
  out += ':';
  const auto put = [&](std::uint8_t b) {
    sum += b;
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  };
  for (std::uint8_t b : head) put(b);
  for (std::size_t i = 0; i < size; ++i) put(data[i]);
  put(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
  out += '\n';
}

// Writes the image back as linear-addressed records; the reader must give the same image.
void check_round_trip(const platform::HexImage& image) {
  std::string text;
  std::uint32_t upper = 0xFFFFFFFF;
  std::size_t i = 0;
  while (i < image.data.size()) {
    const std::uint32_t address = image.startAddress + static_cast<std::uint32_t>(i);
    if (address >> 16 != upper) {
      upper = address >> 16;
      const std::uint8_t value[2] = {static_cast<std::uint8_t>(upper >> 8),
                                     static_cast<std::uint8_t>(upper)};
      append_record(text, 0x04, 0, value, 2);
    }
    // Records stop at each 64 KiB boundary so that every one needs only the current base.
    std::size_t size = std::min<std::size_t>(image.data.size() - i, 32);
    size = std::min<std::size_t>(size, 0x10000 - (address & 0xFFFF));
    append_record(text, 0x00, static_cast<std::uint16_t>(address), image.data.data() + i, size);
    i += size;
  }
  text += ":00000001FF\n";
  platform::HexImage again;
  try {
    again = platform::parse_intel_hex(text);
  } catch (const platform::HexReadError&) {
    finding("re-encoded image refused");
  }
  if (again.startAddress != image.startAddress || again.data != image.data) {
    finding("re-encoded image differs");
  }
}

// The image placed from the flash start: data linked above it keeps its
// distance behind a gap of 0xFF, anything else is the data as read.
void check_placement(const platform::HexImage& image) {
  const bool above = !image.data.empty() && image.startAddress > platform::FLASH_START;
  const std::uint64_t gap = above ? image.startAddress - platform::FLASH_START : 0;
  std::vector<std::uint8_t> placed;
  try {
    placed = platform::flash_image(image);
  } catch (const platform::HexReadError&) {
    if (!above || gap + image.data.size() <= kMaxImageSpan) finding("placement refused in range");
    return;
  }
  if (placed.size() != gap + image.data.size()) finding("placed image of the wrong size");
  if (!std::all_of(placed.begin(), placed.begin() + static_cast<long>(gap),
                   [](std::uint8_t b) { return b == 0xFF; })) {
    finding("gap before the data is not erased flash");
  }
  if (!std::equal(image.data.begin(), image.data.end(), placed.begin() + static_cast<long>(gap))) {
    finding("placed data differs");
  }
}

void check(std::string_view text) {
  platform::HexImage image;
  try {
    image = platform::parse_intel_hex(text);
  } catch (const platform::HexReadError&) {
    return;
  }
  if (image.data.size() > kMaxImageSpan) finding("image larger than the span limit");
  if (image.data.empty() && image.startAddress != 0) finding("empty image with a start address");
  if (std::uint64_t{image.startAddress} + image.data.size() > (std::uint64_t{1} << 32)) {
    finding("image runs past 4 GiB");
  }
  if (image.data.size() <= kMaxRoundTripSize) check_round_trip(image);
  check_placement(image);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  check(text);
  if (repair_checksums(text)) check(text);
  return 0;
}
