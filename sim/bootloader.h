// The STM32 system boot loader of the simulated device (USART protocol of
// ST's AN3155), as an STM32F1 (chip 0x410) or STM32F3 (0x432) answers it.
#pragma once

#include <array>
#include <cstdint>

namespace sim {

class DeviceContext;

struct BootloaderConfig {
  std::uint16_t chipId = 0x410;
  std::uint32_t flashSize = 64 * 1024;  // bytes
  bool extendedErase = false;           // offers EXTENDED_ERASE instead of ERASE
  std::uint8_t version = 0x22;
  std::array<std::uint8_t, 2> optionBytes{0x00, 0x00};
  double pageEraseSeconds = 0.02;  // waited only on a paced line
};

class Bootloader {
 public:
  explicit Bootloader(const BootloaderConfig& config);
  // Serves at most one request: returns after a short wait when nothing came.
  void serve_one(DeviceContext& ctx);

 private:
  BootloaderConfig _config;
};

}  // namespace sim
