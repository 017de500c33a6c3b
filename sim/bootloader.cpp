#include "sim/bootloader.h"

#include "sim/sim_device.h"

namespace sim {

Bootloader::Bootloader(const BootloaderConfig& config) : _config(config) {}

void Bootloader::serve_one(DeviceContext& ctx) { ctx.line.get(0.1); }

}  // namespace sim
