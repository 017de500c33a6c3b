// Whether a firmware image can start on the chip at all, judged by its vector
// table: the first word is the initial stack pointer, the second the reset
// vector. An image that fails here leaves a unit that never starts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace flashing {

// RAM of the STM32 families this updater serves; the stack pointer starts
// above the first address and at most at the end.
inline constexpr std::uint32_t IMAGE_RAM_START = 0x20000000;
inline constexpr std::uint32_t IMAGE_RAM_END = IMAGE_RAM_START + 512 * 1024;
// Flash where a reset vector may point: past the two words of the table, and
// below the end of the largest flash.
inline constexpr std::uint32_t IMAGE_FLASH_START = 0x08000000;
inline constexpr std::uint32_t IMAGE_FLASH_END = IMAGE_FLASH_START + 2 * 1024 * 1024;

// Why the image (as written from the flash start) cannot run, as a clause
// such as "its reset vector 0x08000100 is even, not a Thumb address"; absent
// when its vector table looks like a program's.
std::optional<std::string> image_problem(std::span<const std::uint8_t> image);

// The operator's line for a refused image: "The firmware image does not look
// like a program for this device: <reason>."
std::string image_refusal_line(const std::string& reason);

}  // namespace flashing
