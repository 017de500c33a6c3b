#include "flashing/image_check.h"

#include <cstdio>

namespace flashing {

namespace {

std::uint32_t word_at(std::span<const std::uint8_t> image, std::size_t offset) {
  return static_cast<std::uint32_t>(image[offset]) |
         static_cast<std::uint32_t>(image[offset + 1]) << 8 |
         static_cast<std::uint32_t>(image[offset + 2]) << 16 |
         static_cast<std::uint32_t>(image[offset + 3]) << 24;
}

std::string hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(value));
  return text;
}

// The first bytes of the image when they are printable text: up to the
// vector table's 8 characters, cut at the first line end or tab.
std::optional<std::string> text_start(std::span<const std::uint8_t> image) {
  const auto head = image.first(8);
  for (const std::uint8_t b : head) {
    const bool printable = b >= 0x20 && b < 0x7F;
    if (!printable && b != '\t' && b != '\r' && b != '\n') return std::nullopt;
  }
  std::string text;
  for (const std::uint8_t b : head) {
    if (b < 0x20) break;
    text += static_cast<char>(b);
  }
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> image_problem(std::span<const std::uint8_t> image) {
  if (image.size() < 8) {
    return "it is " + std::to_string(image.size()) + (image.size() == 1 ? " byte" : " bytes") +
           " long, shorter than the 8 bytes of a vector table";
  }
  const std::uint32_t stack = word_at(image, 0);
  if (stack <= IMAGE_RAM_START || stack > IMAGE_RAM_END) {
    // A document or a HEX file read raw: its own first characters say more
    // to the operator than an address made of them. A stack pointer in RAM
    // never reads as text, so no program is taken for one.
    if (const auto text = text_start(image)) return "it is text (\"" + *text + "\"), not a program";
    return "its initial stack pointer " + hex32(stack) + " is not in RAM (" +
           hex32(IMAGE_RAM_START + 1) + " to " + hex32(IMAGE_RAM_END) + ")";
  }
  const std::uint32_t reset = word_at(image, 4);
  if ((reset & 1U) == 0) {
    return "its reset vector " + hex32(reset) + " is even, not a Thumb address";
  }
  if (reset < IMAGE_FLASH_START + 8 || reset >= IMAGE_FLASH_END) {
    return "its reset vector " + hex32(reset) + " is outside the flash (" +
           hex32(IMAGE_FLASH_START + 8) + " to " + hex32(IMAGE_FLASH_END - 1) + ")";
  }
  return std::nullopt;
}

std::string image_refusal_line(const std::string& reason) {
  return "The firmware image does not look like a program for this device: " + reason + ".";
}

}  // namespace flashing
