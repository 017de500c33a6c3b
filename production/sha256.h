// SHA-256 as lower-case hex, from libgcrypt (native and in the Windows cross
// build alike).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace production {

std::string sha256_hex(std::span<const std::uint8_t> data);

}  // namespace production
