// Reading a firmware image file for an update, with the reader's reason when
// it fails, so the operator learns what is wrong with the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace flashing {

struct ImageFile {
  std::optional<std::vector<std::uint8_t>> image;
  // Why there is no image: "no such file", "line 51: wrong checksum 0x00,
  // expected 0x24". Empty when the image was read.
  std::string reason;
  // The file's bytes as read, HEX text included: what a signature covers, so
  // that the image checked is the image written even if the file changes.
  std::vector<std::uint8_t> fileBytes;
};

// Reads path (in the file layer's encoding) as Intel HEX placed from the
// flash start when hex is set, else as raw bytes.
ImageFile read_image_file(const std::string& path, bool hex);

// The reason as a line of its own: first letter capitalised, a full stop.
std::string reason_line(const std::string& reason);

}  // namespace flashing
