/*
 * Pairs the embedded program for a chip id with the load address from that chip's facts row.
 */
#include "flasher/flasher_image.h"

#include "flashing/chip_facts.h"

namespace flasher {

namespace data {
extern const std::uint8_t flasher_410[];
extern const unsigned flasher_410_size;
extern const std::uint8_t flasher_432[];
extern const unsigned flasher_432_size;
}  // namespace data

std::optional<FlasherImage> flasher_image(std::uint16_t chipId) {
  const flashing::TvxChipFacts* facts = flashing::tvx_chip_facts(chipId);
  if (facts == nullptr) return std::nullopt;
  if (chipId == 0x410)
    return FlasherImage{{data::flasher_410, data::flasher_410_size}, facts->flasherLoad};
  // Only 0x432 gets here; a third row in the chip facts would need its own case above.
  return FlasherImage{{data::flasher_432, data::flasher_432_size}, facts->flasherLoad};
}

}  // namespace flasher
