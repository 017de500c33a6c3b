#include "platform/files.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace platform {

// Windows names files in UTF-16 and its narrow calls take the ANSI code page,
// which cannot spell most names: the path goes to the wide calls from UTF-8.
// Elsewhere the bytes are the name.
std::filesystem::path file_path(const std::string& name) {
#ifdef _WIN32
  return std::filesystem::path(std::u8string(name.begin(), name.end()));
#else
  return std::filesystem::path(name);
#endif
}

std::string file_name_text(const std::filesystem::path& path) {
#ifdef _WIN32
  const auto text = path.u8string();
  return std::string(text.begin(), text.end());
#else
  return path.string();
#endif
}

std::optional<std::vector<std::uint8_t>> read_file_bytes(const std::string& name) {
  const std::filesystem::path path = file_path(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Asked of the open file, so a path that changes in between cannot slip by.
  // A device or pipe reports no size and is bounded while it is read.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size > 0 && static_cast<std::uint64_t>(size) > MAX_FILE_SIZE) return std::nullopt;
  in.clear();
  in.seekg(0, std::ios::beg);
  std::vector<std::uint8_t> bytes;
  if (size > 0) bytes.reserve(static_cast<std::size_t>(size));
  char buffer[64 * 1024];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.insert(bytes.end(), buffer, buffer + in.gcount());
    if (bytes.size() > MAX_FILE_SIZE) return std::nullopt;
  }
  // A folder opens fine on Linux but fails on the first read.
  if (in.bad() || !in.eof()) return std::nullopt;
  return bytes;
}

bool write_file_bytes(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(file_path(name), std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

bool file_writable(const std::string& name) {
  const std::filesystem::path path = file_path(name);
  std::error_code ec;
  const bool existed = std::filesystem::exists(path, ec);
  if (ec) return false;
  if (existed && std::filesystem::is_directory(path, ec)) return false;
  // Appending opens for writing without touching the content.
  std::ofstream out(path, std::ios::binary | std::ios::app);
  const bool ok = static_cast<bool>(out);
  out.close();
  if (ok && !existed) std::filesystem::remove(path, ec);
  return ok;
}

}  // namespace platform
