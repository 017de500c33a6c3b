#include "sim/options.h"

namespace sim {

void add_bootloader_options(CLI::App& app, BootloaderConfig& config) {
  app.add_option("--chip", config.chipId, "Chip identifier (0x410 STM32F1, 0x432 STM32F3)")
      ->capture_default_str();
}

}  // namespace sim
