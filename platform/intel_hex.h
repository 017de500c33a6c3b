// Reader of Intel HEX files (record types 00 to 05).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A malformed or unreadable Intel HEX file; what() names the line and fault.
class HexReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HexImage {
  std::uint32_t startAddress = 0;  // address of data[0]; 0 for a file without data
  std::vector<std::uint8_t> data;  // contiguous; gaps between records hold 0xFF
};

// Parses the text of a HEX file. Throws HexReadError for a malformed file.
HexImage parse_intel_hex(std::string_view text);
// Reads and parses the file at path. Throws HexReadError when it cannot be read or is malformed.
HexImage read_intel_hex_file(const std::string& path);

// Where the chip's flash starts: the boot loader writes an image there, and the
// chip looks for the vector table there.
inline constexpr std::uint32_t FLASH_START = 0x08000000;

// The bytes to write from the flash start. Data linked above the flash start
// keeps its address: the gap before it is 0xFF, so a vector table linked
// elsewhere is not taken for the one the chip reads. Data starting below the
// flash start (a file with addresses from 0) is taken as it stands.
std::vector<std::uint8_t> flash_image(const HexImage& hex);

}  // namespace platform
