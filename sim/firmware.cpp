#include "sim/firmware.h"

#include <algorithm>
#include <random>
#include <string>

#include "sim/bootloader.h"
#include "sim/flash_model.h"

namespace sim {

namespace {
std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < 4; ++i) word |= std::uint32_t{bytes[offset + i]} << (8 * i);
  return word;
}

void put_word(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t word) {
  for (std::size_t i = 0; i < 4; ++i)
    bytes[offset + i] = static_cast<std::uint8_t>(word >> (8 * i));
}
}  // namespace

bool application_present(const std::vector<std::uint8_t>& flash, std::uint32_t sramSize) {
  if (flash.size() < 4) return false;
  const std::uint32_t stack = word_at(flash, 0);
  // The top is inclusive because a descending stack starts one past the last RAM byte, the very
  // value sample_firmware stores.
  return stack > Bootloader::SRAM_BASE && stack <= Bootloader::SRAM_BASE + sramSize;
}

std::vector<std::uint8_t> sample_firmware(std::size_t size, std::uint32_t sramSize,
                                          std::uint32_t seed) {
  // put_word does not check bounds, and the two calls below fill bytes 0 to 7.
  std::vector<std::uint8_t> image(std::max<std::size_t>(size, 8));
  std::mt19937 rng(seed);
  for (auto& byte : image) byte = static_cast<std::uint8_t>(rng());
  put_word(image, 0, Bootloader::SRAM_BASE + sramSize);
  // Just past a small vector table, odd for Thumb code.
  put_word(image, 4, FlashModel::BASE + 0x101);
  return image;
}

std::optional<int> carried_software_version(const std::vector<std::uint8_t>& program) {
  const auto mark = SOFTWARE_VERSION_MARK;
  auto at = program.begin();
  while (true) {
    at = std::search(at, program.end(), mark.begin(), mark.end());
    if (at == program.end()) return std::nullopt;
    at += static_cast<std::ptrdiff_t>(mark.size());
    int value = 0;
    std::size_t digits = 0;
    for (auto d = at; d != program.end() && *d >= '0' && *d <= '9' && digits <= 5; ++d, ++digits)
      value = value * 10 + (*d - '0');
    if (digits >= 1 && digits <= 5 && value <= 0xFFFF) return value;
  }
}

void carry_software_version(std::vector<std::uint8_t>& image, std::size_t offset, int version) {
  std::string text(SOFTWARE_VERSION_MARK);
  text += std::to_string(version);
  text += '\0';
  if (image.size() < offset + text.size()) image.resize(offset + text.size(), 0xFF);
  std::copy(text.begin(), text.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

}  // namespace sim
