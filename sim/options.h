// Command-line options of tarvex-sim, one registration per half of the device.
#pragma once

#include <CLI/CLI.hpp>

#include "sim/bootloader.h"
#include "sim/normal_mode.h"

namespace sim {

void add_bootloader_options(CLI::App& app, BootloaderConfig& config);
void add_normal_options(CLI::App& app, NormalConfig& config);

}  // namespace sim
