#include "sim/sim_device.h"

#include "sim/firmware.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>

namespace sim {

namespace {
std::size_t page_size_for(const BootloaderConfig& c) {
  return (c.chipId == 0x410 && c.flashSize < 256 * 1024) ? 1024 : 2048;
}
}  // namespace

namespace {
// From the serial number and the seed, and from this process and the units
// it made before, so that two simulated units never share one; FNV-1a, as
// the ID has no meaning beyond telling chips apart.
std::array<std::uint8_t, 12> own_unique_id(int serialNumber, std::uint32_t seed) {
  static std::atomic<unsigned> made{0};
  const std::string text = std::to_string(serialNumber) + "/" + std::to_string(seed) + "/" +
                           std::to_string(::getpid()) + "/" + std::to_string(made++);
  std::array<std::uint8_t, 12> id{};
  std::uint64_t h = 14695981039346656037ULL;
  for (std::size_t i = 0; i < id.size(); ++i) {
    for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
    h = (h ^ i) * 1099511628211ULL;
    id[i] = static_cast<std::uint8_t>(h >> 32);
  }
  return id;
}
}  // namespace

SimDevice::SimDevice(SimConfig config)
    : _config(std::move(config)),
      _mode(_config.startMode),
      _flash(_config.bootloader.flashSize, page_size_for(_config.bootloader)) {
  _flash.load(_config.image);
  if (!_config.bootloader.uniqueId)
    _config.bootloader.uniqueId = own_unique_id(_config.normal.serialNumber, _config.faults.seed);
  if (_config.bootFromFlash && !application_present(_flash.bytes(), _config.bootloader.sramSize))
    _mode = Mode::Bootloader;
  _broken = _config.brokenApplication && _mode == Mode::Normal;
}

SimDevice::~SimDevice() { stop(); }

const std::string& SimDevice::start() {
  if (_thread.joinable()) return _port;
  _master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (_master < 0 || ::grantpt(_master) != 0 || ::unlockpt(_master) != 0)
    throw std::system_error(errno, std::generic_category(), "posix_openpt");
  char name[128];
  if (::ptsname_r(_master, name, sizeof name) != 0)
    throw std::system_error(errno, std::generic_category(), "ptsname_r");
  _port = name;
  _slaveKeeper = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (_slaveKeeper < 0) throw std::system_error(errno, std::generic_category(), _port);
  termios tio{};
  ::tcgetattr(_slaveKeeper, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(_slaveKeeper, TCSANOW, &tio);

  _line = std::make_unique<Line>(_master, _config.baud, _config.faults);
  _line->set_host_side(_slaveKeeper);
  _bootloader = std::make_unique<Bootloader>(_config.bootloader);
  _normal = std::make_unique<NormalMode>(_config.normal);
  _thread = std::thread([this] { run(); });
  return _port;
}

void SimDevice::stop() {
  if (_thread.joinable()) {
    _line->stop();
    _thread.join();
  }
  if (_slaveKeeper >= 0) ::close(_slaveKeeper);
  if (_master >= 0) ::close(_master);
  _slaveKeeper = _master = -1;
}

void SimDevice::run() {
  DeviceContext ctx(*_line, _flash, _mode, _entries, _mutex);
#ifdef PR_SET_TIMERSLACK
  // A paced line sleeps once per answer; the default 50 us of slack would
  // show up in every exchange of a timed run.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  try {
    while (!_line->stopping()) {
      if (_bootloader->take_reset_request()) {
        std::lock_guard lock(_mutex);
        _mode = Mode::Bootloader;
        ++_entries;
        _broken = false;
      }
      // The mode is read only once a byte is there, so a switch made from
      // outside while the line was idle decides who reads that byte.
      if (!_line->wait(0.05)) continue;
      Mode mode;
      {
        std::lock_guard lock(_mutex);
        mode = _mode;
      }
      // Once in the boot loader the chip has left the broken program.
      if (mode == Mode::Bootloader) _broken = false;
      if (mode == Mode::Normal && _broken)
        serve_broken(ctx);
      else if (mode == Mode::Bootloader)
        _bootloader->serve_one(ctx);
      else
        _normal->serve_one(ctx);
    }
  } catch (const Stopped&) {
  } catch (const std::exception& e) {
    // A device that breaks must not take the test process with it.
    std::cerr << "tarvex-sim: " << e.what() << std::endl;
  }
}

void SimDevice::serve_broken(DeviceContext& ctx) {
  auto byte = ctx.line.get(0.0);
  // A program that crashed answers nothing.
  if (!byte || *byte != Bootloader::SYNC) return;
  // A host resets the chip into its boot loader before it synchronises; a
  // pseudo-terminal carries no reset line, so the sync byte stands for it.
  ctx.line.unget(*byte);
  auto lock = ctx.lock();
  ctx.set_mode(Mode::Bootloader);
  _broken = false;
}

Mode SimDevice::mode() const {
  std::lock_guard lock(_mutex);
  return _mode;
}

void SimDevice::set_mode(Mode mode) {
  std::lock_guard lock(_mutex);
  _mode = mode;
  ++_entries;
}

void SimDevice::set_silent(bool silent) { _line->set_silent(silent); }

void SimDevice::reset_to_bootloader() { _bootloader->request_reset(); }

std::vector<std::uint8_t> SimDevice::flash_contents() const {
  std::lock_guard lock(_mutex);
  return _flash.bytes();
}

bool SimDevice::settings_intact() const {
  std::lock_guard lock(_mutex);
  return _flash.settings_intact();
}

std::vector<std::uint8_t> SimDevice::received() const { return _line->received(); }
std::vector<std::uint8_t> SimDevice::sent() const { return _line->sent(); }
void SimDevice::clear_record() { _line->clear_record(); }

}  // namespace sim
