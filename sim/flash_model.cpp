/*
 * Keeps the flash as one byte vector that starts erased, with a recognisable pattern stamped on
 * the last pages. contains and write take absolute addresses from BASE, while the other methods
 * take page numbers or offsets from the start. settings_intact builds the stamped patterns again
 * and compares, so an erase, load or set_byte that alters them shows up there.
 */
#include "sim/flash_model.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace sim {

FlashModel::FlashModel(std::size_t size, std::size_t pageSize)
    : _pageSize(pageSize), _bytes(size, 0xFF) {
  // Zero is tested first because the modulo and division after it would be undefined.
  if (pageSize == 0 || size % pageSize != 0 || size / pageSize < SETTINGS_PAGES)
    throw std::invalid_argument("flash size must be a whole number of at least 8 pages");
  // With 64 pages this stamps pages 56 to 63.
  for (std::size_t page = page_count() - SETTINGS_PAGES; page < page_count(); ++page) {
    auto pattern = settings_pattern(page);
    std::copy(pattern.begin(), pattern.end(), _bytes.begin() + page * _pageSize);
  }
}

bool FlashModel::contains(std::uint32_t address, std::size_t length) const {
  if (address < BASE) return false;
  // In 64 bits, a 32-bit length added to the offset cannot wrap round and pass.
  std::uint64_t offset = address - BASE;
  return offset + length <= _bytes.size();
}

bool FlashModel::write(std::uint32_t address, const std::vector<std::uint8_t>& data) {
  if (!contains(address, data.size())) return false;
  auto first = _bytes.begin() + (address - BASE);
  // The whole range is checked before the copy, so a refusal leaves no partial write.
  if (!std::all_of(first, first + data.size(), [](std::uint8_t b) { return b == 0xFF; }))
    return false;
  std::copy(data.begin(), data.end(), first);
  return true;
}

bool FlashModel::erase_page(std::size_t page) {
  if (page >= page_count()) return false;
  std::fill_n(_bytes.begin() + page * _pageSize, _pageSize, 0xFF);
  return true;
}

void FlashModel::set_byte(std::size_t offset, std::uint8_t value) {
  if (offset < _bytes.size()) _bytes[offset] = value;
}

void FlashModel::mass_erase() { std::fill(_bytes.begin(), _bytes.end(), 0xFF); }

void FlashModel::load(const std::vector<std::uint8_t>& image) {
  // A longer image is cut to the flash; a shorter one leaves the bytes behind it untouched.
  std::size_t n = std::min(image.size(), _bytes.size());
  std::copy_n(image.begin(), n, _bytes.begin());
}

std::vector<std::uint8_t> FlashModel::settings_pattern(std::size_t page) {
  std::string text = "TARVEX-SETTINGS-PAGE-" + std::to_string(page);
  return {text.begin(), text.end()};
}

bool FlashModel::settings_intact() const {
  for (std::size_t page = page_count() - SETTINGS_PAGES; page < page_count(); ++page) {
    auto pattern = settings_pattern(page);
    if (!std::equal(pattern.begin(), pattern.end(), _bytes.begin() + page * _pageSize))
      return false;
  }
  return true;
}

}  // namespace sim
