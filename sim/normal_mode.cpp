#include "sim/normal_mode.h"

#include "sim/sim_device.h"

namespace sim {

NormalMode::NormalMode(const NormalConfig& config) : _config(config) {}

void NormalMode::serve_one(DeviceContext& ctx) { ctx.line.get(0.1); }

}  // namespace sim
