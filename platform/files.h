#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The whole file as bytes, unaltered; absent when it cannot be opened or read.
std::optional<std::vector<std::uint8_t>> read_file_bytes(const std::string& path);

// Creates or replaces the file with exactly these bytes; false when it cannot
// be opened or written.
bool write_file_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace platform
