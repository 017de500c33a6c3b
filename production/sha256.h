// SHA-256 as lower-case hex, from libsodium (which the signature check
// brings to both platforms anyway).
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace production {

std::string sha256_hex(std::span<const std::uint8_t> data);

}  // namespace production
