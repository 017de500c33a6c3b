// The simulated Tarvex device on a pseudo-terminal: the application's normal
// mode and the STM32 system boot loader, served by one thread. Usable in
// process by tests and as the program tarvex-sim.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/bootloader.h"
#include "sim/flash_model.h"
#include "sim/line.h"
#include "sim/normal_mode.h"

namespace sim {

enum class Mode { Normal, Bootloader };

struct SimConfig {
  BootloaderConfig bootloader;
  NormalConfig normal;
  FaultConfig faults;
  unsigned baud = 0;  // 0: no pacing
  Mode startMode = Mode::Normal;
  // Start as the chip does: in the boot loader when the flash holds no
  // program that can start, whatever startMode says.
  bool bootFromFlash = false;
  // The program in flash was cut short by an interrupted update: it starts
  // but answers nothing, until the host resets the chip into its boot loader.
  bool brokenApplication = false;
  std::vector<std::uint8_t> image;  // programmed into flash before start
};

// What a mode's handler may touch while it serves one request. Flash and mode
// are shared with the test thread, so they are read and changed under lock().
class DeviceContext {
 public:
  DeviceContext(Line& line, FlashModel& flash, Mode& mode, unsigned& entries, std::mutex& mutex)
      : line(line), _flash(flash), _mode(mode), _entries(entries), _mutex(mutex) {}
  Line& line;
  std::unique_lock<std::mutex> lock() { return std::unique_lock(_mutex); }
  // Callers hold lock() while using these.
  FlashModel& flash() { return _flash; }
  Mode mode() const { return _mode; }
  // Entering a mode restarts it (a reset of the microcontroller): each half
  // compares entries() with what it saw last to drop its session state.
  void set_mode(Mode m) {
    _mode = m;
    ++_entries;
  }
  unsigned entries() const { return _entries; }

 private:
  FlashModel& _flash;
  Mode& _mode;
  unsigned& _entries;
  std::mutex& _mutex;
};

class SimDevice {
 public:
  explicit SimDevice(SimConfig config);
  ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  // Creates the pseudo-terminal and starts serving; returns the port name a
  // host opens (the slave side).
  const std::string& start();
  void stop();
  const std::string& port() const { return _port; }
  const SimConfig& config() const { return _config; }

  Mode mode() const;
  void set_mode(Mode mode);
  // A silent device reads and drops everything, like one that was unplugged.
  void set_silent(bool silent);
  // The reset pulse with the boot loader selected (a pseudo-terminal has no
  // modem lines to carry it): whatever runs, the chip restarts in its boot
  // loader within a few milliseconds.
  void reset_to_bootloader();
  std::vector<std::uint8_t> flash_contents() const;
  bool settings_intact() const;

  // Everything the host sent and the device answered since start or the last
  // clear_record().
  std::vector<std::uint8_t> received() const;
  std::vector<std::uint8_t> sent() const;
  void clear_record();

  Bootloader& bootloader() { return *_bootloader; }
  const Line& line() const { return *_line; }

 private:
  void run();
  // The broken program's side of the line: see SimConfig::brokenApplication.
  void serve_broken(DeviceContext& ctx);

  SimConfig _config;
  int _master = -1;
  int _slaveKeeper = -1;  // keeps the line up between two hosts
  std::string _port;
  mutable std::mutex _mutex;
  Mode _mode;
  unsigned _entries = 0;  // how often a mode was entered
  FlashModel _flash;
  std::unique_ptr<Line> _line;
  std::unique_ptr<Bootloader> _bootloader;
  std::unique_ptr<NormalMode> _normal;
  bool _broken = false;  // the device thread's, once started
  std::thread _thread;
};

}  // namespace sim
