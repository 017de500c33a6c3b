#include "sim/options.h"

namespace sim {

void add_normal_options(CLI::App& app, NormalConfig& config) {
  app.add_option("--serial-number", config.serialNumber, "Serial number (GVN)")
      ->capture_default_str();
}

}  // namespace sim
