/*
 * Folds bytes into a CRC through a table built at compile time; the byte and word forms share one
 * step and differ in feeding order.
 */
#include "flashing/crc32_mpeg2.h"

#include <array>
#include <stdexcept>

namespace flashing {

namespace {

constexpr std::uint32_t POLYNOMIAL = 0x04C11DB7;

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    // For i = 1, seven plain shifts reach 0x80000000 and the eighth yields 0x04C11DB7.
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ POLYNOMIAL : c << 1;
    table[i] = c;
  }
  return table;
}

constexpr auto TABLE = make_table();

std::uint32_t step(std::uint32_t crc, std::uint8_t byte) {
  // With crc 0xFFFFFFFF and byte 0xFF the index is 0, whose entry is 0, so the result is
  // 0xFFFFFF00.
  return (crc << 8) ^ TABLE[((crc >> 24) ^ byte) & 0xFF];
}

}  // namespace

std::uint32_t crc32_mpeg2(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
  for (std::size_t i = 0; i < size; ++i) crc = step(crc, data[i]);
  return crc;
}

std::uint32_t crc32_mpeg2(const std::vector<std::uint8_t>& data, std::uint32_t crc) {
  return crc32_mpeg2(data.data(), data.size(), crc);
}

std::uint32_t crc32_mpeg2_words(const std::uint8_t* data, std::size_t size, std::uint32_t crc) {
  // A partial last word would make the loop read past the end.
  if (size % 4 != 0) throw std::invalid_argument("The CRC unit takes whole 32-bit words.");
  for (std::size_t i = 0; i < size; i += 4) {
    crc = step(crc, data[i + 3]);
    crc = step(crc, data[i + 2]);
    crc = step(crc, data[i + 1]);
    crc = step(crc, data[i]);
  }
  return crc;
}

}  // namespace flashing
