// The simulated device's application firmware: its normal-mode serial
// protocol (echo, binary and text answers, module probes, identity, build
// identifier) and the switch into the boot loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace sim {

class DeviceContext;

struct NormalConfig {
  // Identity numbers answered by GVN, GVS and GVT; the firmware keeps them in
  // 16-bit registers, so values outside 0 to 65535 are clamped. A program in
  // flash that carries its own software version (see SOFTWARE_VERSION_MARK)
  // answers that one instead of softwareVersion.
  int serialNumber = 4711;
  int softwareVersion = 103;
  int deviceType = 12;
  bool laser = true;
  bool pilot = false;
  std::string tecPrefixes = "L";  // TEC controllers present, by prefix (of "LC3412")
  // Second line of the build-identifier answer, as the compiler's __DATE__ and
  // __TIME__ would have stamped it.
  std::string buildTime = "Mar 18 2024 14:05:33";
};

// CRC-32 as zlib and the STM32 tool chains compute it (reflected polynomial
// 0x04C11DB7, start value and final inversion 0xFFFFFFFF).
std::uint32_t crc32(const std::uint8_t* data, std::size_t size);

class NormalMode {
 public:
  // TEC controller prefixes the firmware knows of.
  static constexpr const char* TEC_PREFIXES = "LC3412";
  // The bit of the mode word (GM) that selects binary answers.
  static constexpr std::uint16_t MODE_BINARY = 8;
  // Longest command line the firmware buffers; further characters are dropped
  // without an echo.
  static constexpr std::size_t MAX_LINE = 64;

  explicit NormalMode(const NormalConfig& config);
  // Serves at most one received byte: returns after a short wait when nothing
  // came.
  void serve_one(DeviceContext& ctx);

 private:
  using Value = std::variant<bool, std::uint16_t, float>;
  enum class Op { None, Set, Clear, Toggle };
  struct Register {
    Value value;
    bool writeable;
    std::string target;  // actions (GMS, ...) work on another register
    Op op = Op::None;
  };

  // True while the application runs; restarts it first when the device was
  // reset since the last look (the boot loader's GO, a test's mode switch).
  bool running(DeviceContext& ctx);
  // What a freshly started application holds: power-on mode, empty line
  // buffer, default values, and the build identifier of the flashed image.
  // Called with the device lock held.
  void power_on(DeviceContext& ctx);
  void take(DeviceContext& ctx, std::uint8_t byte);
  void answer(DeviceContext& ctx, const std::string& line);
  void answer_value(DeviceContext& ctx, const Value& value);
  void reject(DeviceContext& ctx, const std::string& line, const char* reason);
  bool binary() const;

  NormalConfig _config;
  std::optional<unsigned> _entries;  // mode entries seen at the last power-on
  std::map<std::string, Register> _registers;
  std::string _input;  // the command line received so far
  std::string _buildId;
  int _softwareVersion = 0;  // of the program started last
};

}  // namespace sim
