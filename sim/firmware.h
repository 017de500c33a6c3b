// What the simulated chip makes of the program in its flash: whether it can
// start, and a sample program for a device that needs one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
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

// A convention of the simulator's own, so that an update can show which
// release runs: a program that holds this text followed by a decimal number
// from 0 to 65535 answers that number as its software version (GVS), as a
// real build would stamp its own. Other programs answer the configured one.
inline constexpr std::string_view SOFTWARE_VERSION_MARK = "TARVEX-SOFTWARE-VERSION=";

// The software version the program carries: the number after the first mark
// that is followed by one (at most five digits, at most 65535).
std::optional<int> carried_software_version(const std::vector<std::uint8_t>& program);

// Writes the mark, the version's digits and a zero byte into image at offset,
// growing it when needed.
void carry_software_version(std::vector<std::uint8_t>& image, std::size_t offset, int version);

}  // namespace sim
