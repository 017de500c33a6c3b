// Intel HEX text written the plain way, for tests that need a file as a
// maker ships it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace testsupport {

// An Intel HEX file of the data at address: linear address records, then
// data records of up to 16 bytes, then the end record.
inline std::string hex_file_text(std::uint32_t address, const std::vector<std::uint8_t>& data) {
  std::string text;
  const auto record = [&](std::uint8_t type, std::uint16_t offset,
                          const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> raw{static_cast<std::uint8_t>(payload.size()),
                                  static_cast<std::uint8_t>(offset >> 8),
                                  static_cast<std::uint8_t>(offset), type};
    raw.insert(raw.end(), payload.begin(), payload.end());
    unsigned sum = 0;
    for (std::uint8_t b : raw) sum += b;
    raw.push_back(static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
    char digits[3];
    text += ':';
    for (std::uint8_t b : raw) {
      std::snprintf(digits, sizeof digits, "%02X", b);
      text += digits;
    }
    text += "\r\n";
  };
  std::uint32_t upper = 0xFFFFFFFF;
  for (std::size_t i = 0; i < data.size(); i += 16) {
    const auto at = static_cast<std::uint32_t>(address + i);
    if (at >> 16 != upper) {
      upper = at >> 16;
      record(0x04, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
    }
    const std::size_t n = std::min<std::size_t>(16, data.size() - i);
    record(0x00, static_cast<std::uint16_t>(at),
           std::vector<std::uint8_t>(data.begin() + static_cast<long>(i),
                                     data.begin() + static_cast<long>(i + n)));
  }
  record(0x01, 0, {});
  return text;
}

}  // namespace testsupport
