/*
 * Works out how much flash an image may fill and whether cutting it to that space would lose data.
 */
#include "flashing/image_fit.h"

#include <algorithm>

namespace flashing {

long long image_space(long long flashSize, long long pageSize, bool keepSettings,
                      int settingsPages) {
  // 128 KiB of flash with 1 KiB pages and 8 settings pages gives 131072 - 8192 = 122880 bytes.
  const long long space = keepSettings ? flashSize - settingsPages * pageSize : flashSize;
  return std::max(space, 0LL);
}

std::optional<std::size_t> lost_tail(std::span<const std::uint8_t> image, long long space) {
  // Clamped before the cast: a negative space would become a huge size_t and let any image pass.
  const auto limit = static_cast<std::size_t>(std::max(space, 0LL));
  if (image.size() <= limit) return std::nullopt;
  const auto tail = image.subspan(limit);
  // Erased flash reads 0xFF: padding to the end of a flash-sized file loses
  // nothing.
  if (std::all_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b == 0xFF; }))
    return std::nullopt;
  // Counts the whole tail, including any 0xFF bytes in it.
  return tail.size();
}

std::string cut_line(std::size_t lostBytes) {
  return "The firmware image is longer than the space for it on this device: the last " +
         std::to_string(lostBytes) +
         " bytes would not be written. Nothing was erased; the device keeps its firmware.";
}

}  // namespace flashing
