// The RAM flasher's program for each chip it serves, built for the chip from
// the sources beside this header and embedded here as data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace flasher {

struct FlasherImage {
  // Written with WRITE_MEMORY at loadAddress; starts with the initial stack
  // pointer and the entry address, so GO at loadAddress starts it.
  std::span<const std::uint8_t> bytes;
  std::uint32_t loadAddress;
};

// Nothing for a chip the flasher does not serve.
std::optional<FlasherImage> flasher_image(std::uint16_t chipId);

}  // namespace flasher
