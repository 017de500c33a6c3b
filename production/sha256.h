// SHA-256 as lower-case hex: from libgcrypt on Linux, from the system's own
// cryptography (CNG) on Windows.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace production {

std::string sha256_hex(std::span<const std::uint8_t> data);

}  // namespace production
