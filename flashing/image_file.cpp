/*
 * Loads a firmware file either as raw bytes or as a flash image decoded from Intel HEX. When the
 * read fails, the path is examined a second time to turn the bare failure into a short clause,
 * which reason_line can make into a sentence.
 */
#include "flashing/image_file.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "platform/files.h"
#include "platform/intel_hex.h"

namespace flashing {

namespace {

// Why read_file_bytes gave nothing, asked again of the file system.
std::string unreadable_reason(const std::string& name) {
  const std::filesystem::path path = platform::file_path(name);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return "no such file";
  if (std::filesystem::is_directory(path, ec)) return "it is a folder";
  // On failure file_size returns the largest uintmax_t value, so ec has to be tested before the
  // size is compared.
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > platform::MAX_FILE_SIZE) {
    return "larger than the limit of " + std::to_string(platform::MAX_FILE_SIZE / (1024 * 1024)) +
           " MiB";
  }
  // Cleared so that an error left by an earlier call is not reported as the cause of this failed
  // open.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in && errno != 0) {
    std::string text = std::strerror(errno);
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
  }
  return "it cannot be read";
}

}  // namespace

ImageFile read_image_file(const std::string& path, bool hex) {
  ImageFile file;
  auto bytes = platform::read_file_bytes(path);
  if (!bytes) {
    file.reason = unreadable_reason(path);
    return file;
  }
  // Copied before the move below empties bytes; a HEX file that fails to parse still leaves
  // fileBytes filled.
  file.fileBytes = *bytes;
  if (!hex) {
    file.image = std::move(bytes);
    return file;
  }
  try {
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Placed from the flash start, so the vector table is checked where the
    // chip will look for it.
    file.image = platform::flash_image(platform::parse_intel_hex(text));
  } catch (const platform::HexReadError& error) {
    file.reason = error.what();
  }
  return file;
}

std::string reason_line(const std::string& reason) {
  std::string line = reason;
  if (!line.empty()) line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
  if (!line.empty() && line.back() != '.') line += '.';
  return line;
}

}  // namespace flashing
