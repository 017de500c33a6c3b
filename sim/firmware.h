// What the simulated chip makes of the program in its flash: whether it can
// start, and a sample program for a device that needs one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

// The chip starts its application only when the first word of the flash (the
// initial stack pointer) is an address in its RAM, as the boot code of the
// STM32 parts checks it: erased flash reads 0xFFFFFFFF.
bool application_present(const std::vector<std::uint8_t>& flash, std::uint32_t sramSize);

// A stand-in program of size bytes (at least 8): a vector table whose stack
// pointer is the top of the RAM and whose reset vector is a Thumb address in
// flash, then bytes that vary with seed.
std::vector<std::uint8_t> sample_firmware(std::size_t size, std::uint32_t sramSize,
                                          std::uint32_t seed = 1);

}  // namespace sim
