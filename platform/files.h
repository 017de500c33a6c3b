#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Paths are in the file-name encoding of the system: bytes on Linux, UTF-8 on
// Windows (opened through the wide-character calls, so any name opens).
namespace platform {

// A path from a name in that encoding, and a path's name in it.
std::filesystem::path file_path(const std::string& name);
std::string file_name_text(const std::filesystem::path& path);

// The largest file read_file_bytes takes. Firmware for these devices is a few
// MiB; a bigger file is a wrong choice, and reading a multi-GB one whole would
// exhaust memory. The same bound as the Intel HEX reader's image span.
inline constexpr std::uint64_t MAX_FILE_SIZE = 64ull * 1024 * 1024;

// The whole file as bytes, unaltered; absent when it cannot be opened or read,
// or when it is larger than MAX_FILE_SIZE (refused before anything is read).
std::optional<std::vector<std::uint8_t>> read_file_bytes(const std::string& path);

// Creates or replaces the file with exactly these bytes; false when it cannot
// be opened or written.
bool write_file_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

// Whether write_file_bytes could create or replace the file, found out without
// changing an existing file: one that did not exist is made and removed again.
bool file_writable(const std::string& path);

}  // namespace platform
