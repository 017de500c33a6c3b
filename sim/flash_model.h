// Flash memory of the simulated microcontroller: erased bytes read 0xFF, a
// write onto bytes that are not erased is refused as the real flash
// controller refuses it, and the last eight pages carry the device's
// settings until someone erases them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

class FlashModel {
 public:
  static constexpr std::uint32_t BASE = 0x08000000;
  static constexpr std::size_t SETTINGS_PAGES = 8;

  // pageSize follows the chip: 1 KiB on small STM32F1 parts, 2 KiB otherwise.
  FlashModel(std::size_t size, std::size_t pageSize);

  std::size_t size() const { return _bytes.size(); }
  std::size_t page_size() const { return _pageSize; }
  std::size_t page_count() const { return _bytes.size() / _pageSize; }
  const std::vector<std::uint8_t>& bytes() const { return _bytes; }

  bool contains(std::uint32_t address, std::size_t length) const;
  // Returns false (and changes nothing) when the range leaves the flash or
  // any target byte is not erased.
  bool write(std::uint32_t address, const std::vector<std::uint8_t>& data);
  bool erase_page(std::size_t page);
  // Sets one byte whatever it holds: a fault of the flash cells themselves.
  void set_byte(std::size_t offset, std::uint8_t value);
  void mass_erase();
  // Puts an image at the start of flash as if it had been programmed before.
  void load(const std::vector<std::uint8_t>& image);

  // The bytes the settings pages start with: recognisable in a dump and
  // checkable by tests ("did the update keep my settings?").
  static std::vector<std::uint8_t> settings_pattern(std::size_t page);
  bool settings_intact() const;

 private:
  std::size_t _pageSize;
  std::vector<std::uint8_t> _bytes;
};

}  // namespace sim
