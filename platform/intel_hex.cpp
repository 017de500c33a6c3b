/*
 * Turns Intel HEX text into one contiguous image. Each line is decoded and checked in a reused
 * buffer; address records set the base for the data records after them, whose bytes go into a
 * shared store with a Chunk noting where they land. Once the end-of-file record has been seen and
 * the text is used up, the chunks are sorted, tested for overlap and total span, and copied over a
 * 0xFF fill. Bad input raises HexReadError, so no partial image comes back. Placing the image
 * relative to the flash start is a separate, later step.
 */
#include "platform/intel_hex.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/files.h"

namespace platform {
namespace {

// Firmware for these devices is a few MiB at most; the limit keeps one stray record at a far
// address from turning into a multi-GiB allocation.
constexpr std::uint64_t kMaxImageSpan = 64ull * 1024 * 1024;

// Bytes of a record besides its data: count, two address bytes, type, checksum.
constexpr std::size_t kRecordOverhead = 5;

// Unscoped, so the raw type byte compares with these directly. The range test in handle_record
// relies on the last one being the highest.
enum RecordType : std::uint8_t {
  kData = 0x00,
  kEndOfFile = 0x01,
  kExtendedSegmentAddress = 0x02,
  kStartSegmentAddress = 0x03,
  kExtendedLinearAddress = 0x04,
  kStartLinearAddress = 0x05,
};

// Where the bytes of one data record (or of one half of a wrapped record) land.
struct Chunk {
  std::uint32_t address;
  // At least 1, since add_data drops empty records, and at most 255, since a record's count is one
  // byte.
  std::uint32_t size;
  // An index stays valid when the store reallocates as it grows; a pointer would not.
  std::size_t bytesOffset;  // into the shared byte store
  std::size_t line;
};

[[noreturn]] void fail(std::size_t line, const std::string& fault) {
  throw HexReadError("line " + std::to_string(line) + ": " + fault);
}

// The digits argument is a minimum width; even a full 64-bit value fits the buffer.
std::string hex_string(std::uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_trailing_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Decodes one record line (trailing whitespace already removed) into its raw bytes, checking
// everything that does not depend on the record type.
void decode_record(std::string_view line, std::size_t lineNumber, std::vector<std::uint8_t>& out) {
  // front() needs a non-empty line, which parse ensures by skipping blank ones.
  if (line.front() != ':') fail(lineNumber, "record does not start with ':'");
  const std::string_view digits = line.substr(1);
  // This runs before any arithmetic on the digits, so the -1 for a bad character never enters a
  // byte value. Columns count from 1 with the colon first, hence i + 2.
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (hex_digit_value(digits[i]) < 0) {
      fail(lineNumber, "non-hex character " + hex_string(static_cast<unsigned char>(digits[i]), 2) +
                           " at column " + std::to_string(i + 2));
    }
  }
  if (digits.size() % 2 != 0) {
    fail(lineNumber, "odd number of hex digits (" + std::to_string(digits.size()) + ")");
  }
  const std::size_t byteCount = digits.size() / 2;
  if (byteCount < kRecordOverhead) {
    fail(lineNumber, "record too short (" + std::to_string(byteCount) + " bytes)");
  }
  // For ":00000001FF" the ten digits make 5 bytes and the declared count is 0, so 0 + 5 matches.
  const std::size_t declared =
      static_cast<std::size_t>(hex_digit_value(digits[0]) * 16 + hex_digit_value(digits[1]));
  if (declared + kRecordOverhead != byteCount) {
    fail(lineNumber, "byte count " + std::to_string(declared) + " does not match the line, which " +
                         "holds " + std::to_string(byteCount - kRecordOverhead) + " data bytes");
  }
  out.resize(byteCount);
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < byteCount; ++i) {
    out[i] = static_cast<std::uint8_t>(hex_digit_value(digits[2 * i]) * 16 +
                                       hex_digit_value(digits[2 * i + 1]));
    // The sum wraps at 256 and includes the checksum byte, so a correct record ends at zero.
    sum = static_cast<std::uint8_t>(sum + out[i]);
  }
  if (sum != 0) {
    // Removes the excess from the stored checksum: bytes 00 00 00 01 FE sum to FF, and FE - FF
    // wraps to the expected FF.
    const auto expected = static_cast<std::uint8_t>(out.back() - sum);
    fail(lineNumber,
         "wrong checksum " + hex_string(out.back(), 2) + ", expected " + hex_string(expected, 2));
  }
}

std::size_t required_data_length(std::uint8_t type) {
  switch (type) {
    case kEndOfFile:
      return 0;
    case kExtendedSegmentAddress:
    case kExtendedLinearAddress:
      return 2;
    case kStartSegmentAddress:
    case kStartLinearAddress:
      return 4;
    default:
      return 0;
  }
}

// Holds the state of one parse. Chunks and the base address accumulate, so each text needs a fresh
// object.
class Parser {
 public:
  HexImage parse(std::string_view text) {
    std::size_t lineNumber = 0;
    bool endSeen = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(pos, end - pos);
      // After a last line without a newline this passes the end of the text, which stops the loop.
      pos = end + 1;
      ++lineNumber;
      while (!line.empty() && is_trailing_space(line.back())) line.remove_suffix(1);
      if (line.empty()) continue;
      if (endSeen) fail(lineNumber, "text after the end-of-file record");
      endSeen = handle_record(line, lineNumber);
    }
    if (!endSeen) fail(std::max<std::size_t>(lineNumber, 1), "no end-of-file record");
    return build_image();
  }

 private:
  // Returns true for the end-of-file record.
  bool handle_record(std::string_view line, std::size_t lineNumber) {
    decode_record(line, lineNumber, _record);
    const std::size_t dataLength = _record.size() - kRecordOverhead;
    const std::uint16_t offset = static_cast<std::uint16_t>(_record[1] << 8 | _record[2]);
    const std::uint8_t type = _record[3];
    const std::uint8_t* data = _record.data() + 4;

    if (type > kStartLinearAddress) {
      fail(lineNumber, "unknown record type " + hex_string(type, 2));
    }
    // Must come before the switch, whose address cases read two data bytes without testing the
    // length.
    if (type != kData && dataLength != required_data_length(type)) {
      fail(lineNumber, "record type " + hex_string(type, 2) + " needs " +
                           std::to_string(required_data_length(type)) + " data bytes, has " +
                           std::to_string(dataLength));
    }
    switch (type) {
      case kData:
        add_data(offset, data, dataLength, lineNumber);
        return false;
      case kEndOfFile:
        return true;
      case kExtendedSegmentAddress:
        // A segment counts in 16-byte steps: 0x1000 gives base 0x10000.
        _base = static_cast<std::uint32_t>(data[0] << 8 | data[1]) << 4;
        _segmented = true;
        return false;
      case kExtendedLinearAddress:
        // Supplies the upper 16 address bits: 0x0800 gives base 0x08000000.
        _base = static_cast<std::uint32_t>(data[0] << 8 | data[1]) << 16;
        _segmented = false;
        return false;
      default:  // start addresses mean nothing to a flash image
        return false;
    }
  }

  // Wrapping follows srec_cat, so that its files and ours agree: under segment addressing the
  // offset wraps inside the 64 KiB segment, under linear addressing the address wraps at 4 GiB.
  void add_data(std::uint16_t offset, const std::uint8_t* data, std::size_t size,
                std::size_t lineNumber) {
    if (size == 0) return;
    // Cannot overflow: a linear base has its low 16 bits clear, and a segmented one is at most
    // 0xFFFF0.
    const std::uint32_t start = _base + offset;
    std::size_t firstSize = size;
    std::uint32_t wrappedStart = 0;
    if (_segmented) {
      // With base 0x10000, offset 0xFFFE and 4 bytes, two land at 0x1FFFE and two at 0x10000.
      firstSize = std::min<std::size_t>(size, 0x10000u - offset);
      wrappedStart = _base;
    } else {
      firstSize =
          static_cast<std::size_t>(std::min<std::uint64_t>(size, (std::uint64_t{1} << 32) - start));
    }
    add_chunk(start, data, firstSize, lineNumber);
    if (firstSize < size) add_chunk(wrappedStart, data + firstSize, size - firstSize, lineNumber);
  }

  void add_chunk(std::uint32_t address, const std::uint8_t* data, std::size_t size,
                 std::size_t lineNumber) {
    // The store's size is the new chunk's offset only until the insert below, so the order
    // matters.
    _chunks.push_back(Chunk{address, static_cast<std::uint32_t>(size), _bytes.size(), lineNumber});
    _bytes.insert(_bytes.end(), data, data + size);
  }

  HexImage build_image() {
    HexImage image;
    if (_chunks.empty()) return image;
    std::sort(_chunks.begin(), _chunks.end(),
              [](const Chunk& a, const Chunk& b) { return a.address < b.address; });

    // One past the highest byte so far, in 64 bits because data may end exactly at 4 GiB.
    std::uint64_t end = 0;
    const Chunk* last = nullptr;
    for (const Chunk& chunk : _chunks) {
      // Chunks that merely touch pass, since end is exclusive. Identical bytes at the same address
      // are still refused.
      if (last != nullptr && chunk.address < end) {
        // Name the lines in file order, whichever of the two records holds the lower address.
        const auto [earlier, later] = std::minmax(chunk.line, last->line);
        fail(later, "data at " + hex_string(chunk.address, 8) + " overlaps data from line " +
                        std::to_string(earlier));
      }
      const std::uint64_t chunkEnd = std::uint64_t{chunk.address} + chunk.size;
      if (chunkEnd > end) {
        end = chunkEnd;
        last = &chunk;
      }
    }

    const std::uint32_t start = _chunks.front().address;
    const std::uint64_t span = end - start;
    // Tested before the allocation below, whose size comes from the input.
    if (span > kMaxImageSpan) {
      fail(last->line, "data from " + hex_string(start, 8) + " to " + hex_string(end - 1, 8) +
                           " spans " + std::to_string(span) + " bytes, more than the " +
                           std::to_string(kMaxImageSpan / (1024 * 1024)) + " MiB limit");
    }

    image.startAddress = start;
    // Addresses no record covers keep this fill.
    image.data.assign(static_cast<std::size_t>(span), 0xFF);
    for (const Chunk& chunk : _chunks) {
      std::copy_n(_bytes.begin() + chunk.bytesOffset, chunk.size,
                  image.data.begin() + (chunk.address - start));
    }
    return image;
  }

  std::vector<std::uint8_t> _record;
  std::vector<std::uint8_t> _bytes;
  std::vector<Chunk> _chunks;
  // Stays in force until the next address record; without one, offsets count from address zero.
  std::uint32_t _base = 0;
  bool _segmented = false;
};

}  // namespace

HexImage parse_intel_hex(std::string_view text) { return Parser().parse(text); }

HexImage read_intel_hex_file(const std::string& path) {
  const std::optional<std::vector<std::uint8_t>> bytes = read_file_bytes(path);
  if (!bytes) throw HexReadError("cannot read HEX file '" + path + "'");
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  try {
    return parse_intel_hex(text);
  } catch (const HexReadError& error) {
    throw HexReadError(path + ": " + error.what());
  }
}

// Data at 0x08000100 gets 256 bytes of 0xFF in front. Data starting at or below the flash start is
// returned without padding.
std::vector<std::uint8_t> flash_image(const HexImage& hex) {
  if (hex.data.empty() || hex.startAddress <= FLASH_START) return hex.data;
  const std::uint64_t gap = hex.startAddress - FLASH_START;
  // The limit covers gap and data together, because a small image far above the flash start would
  // still need a large buffer.
  if (gap + hex.data.size() > kMaxImageSpan) {
    throw HexReadError("the data at " + hex_string(hex.startAddress, 8) +
                       " lies too far above the flash start 0x08000000");
  }
  std::vector<std::uint8_t> image(static_cast<std::size_t>(gap), 0xFF);
  image.insert(image.end(), hex.data.begin(), hex.data.end());
  return image;
}

}  // namespace platform
