// CRC-32/MPEG-2, the checksum of the STM32 CRC unit: polynomial 0x04C11DB7,
// initial value 0xFFFFFFFF, no reflection, no final XOR. The RAM flasher
// checks each page with the chip's unit; the host computes the same here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace flashing {

inline constexpr std::uint32_t CRC32_MPEG2_INIT = 0xFFFFFFFF;

// Over bytes in their order, most significant bit first; crc carries a
// running value across calls.
std::uint32_t crc32_mpeg2(const std::uint8_t* data, std::size_t size,
                          std::uint32_t crc = CRC32_MPEG2_INIT);
std::uint32_t crc32_mpeg2(const std::vector<std::uint8_t>& data,
                          std::uint32_t crc = CRC32_MPEG2_INIT);

// As the CRC unit computes it over memory: 32-bit little-endian words, each
// fed whole, so the bytes of a word go in from the highest address down.
// size must be a multiple of 4.
std::uint32_t crc32_mpeg2_words(const std::uint8_t* data, std::size_t size,
                                std::uint32_t crc = CRC32_MPEG2_INIT);

}  // namespace flashing
