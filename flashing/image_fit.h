// How much of a firmware image fits on the chip: the flash, less the device's
// settings pages when they are kept. What lies beyond is not written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace flashing {

// Bytes from the flash start that an image may fill; never below 0.
long long image_space(long long flashSize, long long pageSize, bool keepSettings,
                      int settingsPages = 8);

// The number of bytes cut off an image that is longer than space, when the
// cut part holds anything but erased bytes (0xFF); absent when nothing of
// the program is lost.
std::optional<std::size_t> lost_tail(std::span<const std::uint8_t> image, long long space);

// Why an image whose program would be cut is refused, said before anything
// is erased.
std::string cut_line(std::size_t lostBytes);

}  // namespace flashing
