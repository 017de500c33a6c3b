#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The whole file as bytes, unaltered; absent when it cannot be opened or read.
std::optional<std::vector<std::uint8_t>> read_file_bytes(const std::string& path);

}  // namespace platform
