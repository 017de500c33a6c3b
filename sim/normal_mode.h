// The simulated device's application firmware: its normal-mode serial
// protocol (echo, binary and text answers, module probes, identity, build
// identifier) and the switch into the boot loader.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

class DeviceContext;

struct NormalConfig {
  int serialNumber = 4711;
  int softwareVersion = 103;
  int deviceType = 12;
  bool laser = true;
  bool pilot = false;
  std::string tecPrefixes = "L";  // TEC controllers present, by prefix
};

class NormalMode {
 public:
  explicit NormalMode(const NormalConfig& config);
  // Serves at most one request: returns after a short wait when nothing came.
  void serve_one(DeviceContext& ctx);

 private:
  NormalConfig _config;
};

}  // namespace sim
