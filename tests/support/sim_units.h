// Firmware images and simulated units as the production tests plug them,
// and a folder of a test's own that holds the image it writes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/sim_device.h"

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// A program for the chip: its vector table points into RAM and flash; the
// rest is a pattern of step and wrap, so that images of one size from
// different tests, or a salt, tell apart.
inline Bytes program_image(std::size_t size = 8 * 1024, unsigned step = 7, unsigned wrap = 251,
                           std::uint8_t salt = 0) {
  Bytes image(size);
  for (std::size_t i = 0; i < size; ++i)
    image[i] = static_cast<std::uint8_t>(i * step + i / wrap + salt);
  const Bytes table{0x00, 0x10, 0x00, 0x20, 0x01, 0x01, 0x00, 0x08};
  std::copy(table.begin(), table.end(), image.begin());
  return image;
}

// A unit in a small flash running this firmware.
inline sim::SimConfig unit_running(const Bytes& firmware, unsigned baud = 0) {
  sim::SimConfig config;
  config.bootloader.flashSize = 32 * 1024;
  config.image = firmware;
  config.baud = baud;
  return config;
}

// A unit fresh from the shelf: it runs an older firmware.
inline sim::SimConfig shelf_unit(int serialNumber, int deviceType = 12) {
  sim::SimConfig config = unit_running(program_image(4 * 1024, 7, 251, 3));
  config.normal.serialNumber = serialNumber;
  config.normal.deviceType = deviceType;
  return config;
}

// A unit fresh from assembly: empty flash, the chip sits in its boot loader.
inline sim::SimConfig blank_unit() {
  sim::SimConfig config;
  config.bootloader.flashSize = 32 * 1024;
  config.startMode = sim::Mode::Bootloader;
  return config;
}

inline void write_bytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A folder of the running test's own (its process and name), empty at the
// start and removed at the end.
class TestFolder {
 public:
  explicit TestFolder(const std::string& prefix)
      : _path(std::filesystem::temp_directory_path() /
              (prefix + std::to_string(::getpid()) + "-" + test_name())) {
    std::filesystem::remove_all(_path);
    std::filesystem::create_directories(_path);
  }
  ~TestFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;
  const std::filesystem::path& path() const { return _path; }
  std::string file(const std::string& name) const { return (_path / name).string(); }

 private:
  // A parameterised test's name holds a '/': one folder all the same, so
  // that removing it leaves nothing behind.
  static std::string test_name() {
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    return name;
  }

  std::filesystem::path _path;
};

}  // namespace testsupport
