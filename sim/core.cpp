#include "sim/core.h"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <exception>
#include <iostream>
#include <thread>

#include "flashing/chip_facts.h"
#include "sim/bootloader.h"
#include "sim/sim_device.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t SRAM_BASE = 0x20000000;
constexpr std::uint32_t FLASH_BASE = 0x08000000;
constexpr std::uint32_t PERIPH_BASE = 0x40000000;
constexpr std::uint32_t PERIPH_SIZE = 0x30000;
constexpr std::uint32_t SCS_BASE = 0xE000E000;
constexpr std::uint32_t OPTION_BYTES_END = 0x1FFFF810;

// Peripheral offsets from PERIPH_BASE.
constexpr std::uint32_t IWDG = 0x3000;
constexpr std::uint32_t USART1 = 0x13800;
constexpr std::uint32_t USART2 = 0x4400;
constexpr std::uint32_t RCC = 0x21000;
constexpr std::uint32_t FLASH_IF = 0x22000;
constexpr std::uint32_t CRC_UNIT = 0x23000;

constexpr std::uint32_t CR_PG = 1u << 0, CR_PER = 1u << 1, CR_MER = 1u << 2, CR_STRT = 1u << 6,
                        CR_LOCK = 1u << 7;
constexpr std::uint32_t SR_BSY = 1u << 0, SR_PGERR = 1u << 2, SR_WRPRTERR = 1u << 4,
                        SR_EOP = 1u << 5;
constexpr std::uint32_t ST_PE = 1u << 0, ST_FE = 1u << 1, ST_ORE = 1u << 3, ST_RXNE = 1u << 5,
                        ST_TC = 1u << 6, ST_TXE = 1u << 7;

// The hardware watchdog's time with the reset values of its prescaler and
// reload (40 kHz / 4, 0xFFF).
constexpr double WATCHDOG_SECONDS = 0.41;
// A sync byte after this much quiet stands for the reset pulse that a
// pseudo-terminal cannot carry.
constexpr double QUIET_BEFORE_SYNC_RESET = 0.1;
// How often the USART looks at the pseudo-terminal: far below a byte's time
// at 921600 baud, far above the cost of a look.
constexpr auto RX_LOOK_EVERY = std::chrono::microseconds(2);
// Peripheral accesses a core may make with the receive register full before
// the next byte that arrives is lost: the flasher reads it within a few, a
// core that waits for the flash instead makes hundreds.
constexpr unsigned RX_PATIENCE = 32;

// Unicorn is loaded at run time and kept out of the process's global symbol
// scope: the library exports its own partial copy of GLib's hash tables,
// which would otherwise take the place of GLib's for GTK in the same process
// (the window's tests run the simulator beside a window).
struct UnicornApi {
  decltype(&::uc_open) open;
  decltype(&::uc_close) close;
  decltype(&::uc_ctl) ctl;
  decltype(&::uc_mem_map) mem_map;
  decltype(&::uc_mem_write) mem_write;
  decltype(&::uc_mem_read) mem_read;
  decltype(&::uc_mmio_map) mmio_map;
  decltype(&::uc_reg_write) reg_write;
  decltype(&::uc_reg_read) reg_read;
  decltype(&::uc_emu_start) emu_start;
  decltype(&::uc_emu_stop) emu_stop;
  decltype(&::uc_strerror) strerror;
};

const UnicornApi& unicorn() {
  static const UnicornApi api = [] {
    void* lib = ::dlopen("libunicorn.so.2", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr)
      throw std::runtime_error(
          std::string("code in SRAM needs the emulator library libunicorn.so.2 (Debian package "
                      "libunicorn2, installed by scripts/install-deps.sh): ") +
          ::dlerror());
    auto get = [lib](const char* name) {
      void* f = ::dlsym(lib, name);
      if (f == nullptr) throw std::runtime_error(std::string("libunicorn.so.2 has no ") + name);
      return f;
    };
    UnicornApi a;
    a.open = reinterpret_cast<decltype(a.open)>(get("uc_open"));
    a.close = reinterpret_cast<decltype(a.close)>(get("uc_close"));
    a.ctl = reinterpret_cast<decltype(a.ctl)>(get("uc_ctl"));
    a.mem_map = reinterpret_cast<decltype(a.mem_map)>(get("uc_mem_map"));
    a.mem_write = reinterpret_cast<decltype(a.mem_write)>(get("uc_mem_write"));
    a.mem_read = reinterpret_cast<decltype(a.mem_read)>(get("uc_mem_read"));
    a.mmio_map = reinterpret_cast<decltype(a.mmio_map)>(get("uc_mmio_map"));
    a.reg_write = reinterpret_cast<decltype(a.reg_write)>(get("uc_reg_write"));
    a.reg_read = reinterpret_cast<decltype(a.reg_read)>(get("uc_reg_read"));
    a.emu_start = reinterpret_cast<decltype(a.emu_start)>(get("uc_emu_start"));
    a.emu_stop = reinterpret_cast<decltype(a.emu_stop)>(get("uc_emu_stop"));
    a.strerror = reinterpret_cast<decltype(a.strerror)>(get("uc_strerror"));
    return a;  // the library stays loaded for the process's life
  }();
  return api;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
Clock::duration as_duration(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

std::uint32_t crc_step(std::uint32_t crc, std::uint32_t word, std::uint32_t poly) {
  crc ^= word;
  for (int i = 0; i < 32; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ poly : crc << 1;
  return crc;
}

class Chip {
 public:
  Chip(DeviceContext& ctx, const BootloaderConfig& config, CoreStats& stats,
       std::atomic<bool>& resetRequest, unsigned syncBaud)
      : _ctx(ctx),
        _config(config),
        _stats(stats),
        _resetRequest(resetRequest),
        _f3(config.chipId == 0x432),
        _paced(ctx.line.paced()),
        _lineBaudBefore(_paced ? static_cast<unsigned>(std::lround(11.0 / ctx.line.byte_seconds()))
                               : 0) {
    const auto now = Clock::now();
    _clockChangedAt = now;
    _lastRx = now;
    _lastRefresh = now;
    // The USART as the ROM boot loader leaves it: 8 data bits with even
    // parity at the rate it measured on the host's 0x7F, on the HSI. Only the
    // F37x's boot loader also serves USART2 (on the bus clock's half below
    // 36 MHz, the same at 8 MHz).
    _line = (_f3 && config.usart == 2) ? 1 : 0;
    const unsigned rate = syncBaud ? syncBaud : 115200;
    for (unsigned n = 0; n < 2; ++n) {
      _usart[n].txFree = now;
      if (n == _line || (_f3 && config.bothUsarts)) {
        _usart[n].brr = (TVX_HSI_HZ + rate / 2) / rate;
        _usart[n].cr1 = _f3 ? 0x140Du : 0x340Cu;
      }
    }
    _rccApb2enr = 1u << 14 | 1u;
    _rccApb1enr = _f3 ? 1u << 17 : 0;
    update_rate();
  }

  ~Chip() {
    if (_lineBaudBefore) _ctx.line.set_baud(_lineBaudBefore);
  }

  uc_engine* uc = nullptr;
  std::optional<CoreExit> exit;
  bool halt = false;
  std::exception_ptr error;

  void stop() { unicorn().emu_stop(uc); }

  // Every way in from Unicorn: exceptions must not cross its C frames.
  template <typename F>
  std::uint64_t guarded(F&& f) {
    try {
      rx_update();
      return f();
    } catch (...) {
      if (!error) error = std::current_exception();
      stop();
      return 0;
    }
  }

  void check_control() {
    if (!_txQueue.empty()) send_due();
    if (_resetRequest.exchange(false)) {
      exit = CoreExit::ResetToBootloader;
      stop();
    }
    if (_config.hardwareWatchdog && seconds(Clock::now() - _lastRefresh) > WATCHDOG_SECONDS) {
      exit = CoreExit::ResetToBootloader;
      stop();
    }
    if (_ctx.line.stopping()) throw Stopped();
  }

  // --- peripherals ---------------------------------------------------------
  std::uint64_t periph_read(std::uint32_t off, unsigned size) {
    check_control();
    if (off >= USART1 && off < USART1 + 0x400) return usart_read(0, off - USART1);
    if (_f3 && off >= USART2 && off < USART2 + 0x400) return usart_read(1, off - USART2);
    if (off >= RCC && off < RCC + 0x400) return rcc_read(off - RCC);
    if (off >= FLASH_IF && off < FLASH_IF + 0x400) return flash_reg_read(off - FLASH_IF);
    if (off >= CRC_UNIT && off < CRC_UNIT + 0x400) return crc_read(off - CRC_UNIT);
    (void)size;
    return 0;
  }

  void periph_write(std::uint32_t off, unsigned size, std::uint32_t v) {
    check_control();
    (void)size;
    if (off >= USART1 && off < USART1 + 0x400) return usart_write(0, off - USART1, v);
    if (_f3 && off >= USART2 && off < USART2 + 0x400) return usart_write(1, off - USART2, v);
    if (off >= RCC && off < RCC + 0x400) return rcc_write(off - RCC, v);
    if (off >= FLASH_IF && off < FLASH_IF + 0x400) return flash_reg_write(off - FLASH_IF, v);
    if (off >= CRC_UNIT && off < CRC_UNIT + 0x400) return crc_write(off - CRC_UNIT, v);
    if (off == IWDG && (v & 0xFFFF) == 0xAAAA) {
      ++_stats.watchdogRefreshes;
      _lastRefresh = Clock::now();
    }
  }

  std::uint64_t scs_read(std::uint32_t off) {
    check_control();
    switch (off) {
      case 0x10:
        return _systCsr | (systick_wrapped() ? 1u << 16 : 0u);
      case 0x14:
        return _systRvr;
      case 0x18:
        return systick_value();
      case 0xD00:
        return 0x412FC231u;  // Cortex-M3 r2p1
      case 0xD08:
        return _vtor;
      default:
        return 0;
    }
  }

  void scs_write(std::uint32_t off, std::uint32_t v) {
    check_control();
    switch (off) {
      case 0x10:
        if ((v & 1u) && !(_systCsr & 1u)) _systBase = cycles();
        _systCsr = v & 7u;
        break;
      case 0x14:
        _systRvr = v & 0xFFFFFFu;
        break;
      case 0x18:
        _systBase = cycles();
        _systWraps = 0;
        break;
      case 0xD08:
        _vtor = v;
        break;
      case 0xD0C:
        if ((v >> 16) == 0x05FA && (v & 4u)) {
          exit = CoreExit::Reset;
          stop();
        }
        break;
      default:
        break;
    }
  }

  // --- flash memory ----------------------------------------------------------
  std::uint64_t flash_read(std::uint32_t off, unsigned size) {
    check_control();
    wait_flash();  // a read stalls while the flash is busy
    auto lock = _ctx.lock();
    const auto& bytes = _ctx.flash().bytes();
    std::uint64_t v = 0;
    for (unsigned i = 0; i < size && off + i < bytes.size(); ++i)
      v |= std::uint64_t{bytes[off + i]} << (8 * i);
    return v;
  }

  void flash_write(std::uint32_t off, unsigned size, std::uint32_t v) {
    check_control();
    wait_flash();  // so does a write
    if ((_flashCr & CR_LOCK) || !(_flashCr & CR_PG) || size != 2) {
      _flashSr |= SR_PGERR;
      return;
    }
    std::vector<std::uint8_t> half{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
    bool ok;
    std::size_t pageSize;
    {
      auto lock = _ctx.lock();
      pageSize = _ctx.flash().page_size();
      ok = _ctx.flash().write(FLASH_BASE + off, half);
      const unsigned page = off / static_cast<unsigned>(pageSize);
      if (ok && _config.corruptPageOnce == page && !_corrupted) {
        // A weak cell: one bit of the half-word just written reads 0.
        for (unsigned i = 0; i < 2 && !_corrupted; ++i)
          if (half[i] != 0) {
            _ctx.flash().set_byte(off + i, half[i] & (half[i] - 1));
            _corrupted = true;
          }
      }
    }
    if (!ok) {
      _flashSr |= SR_PGERR;  // the half-word was not erased
      return;
    }
    ++_stats.halfWords;
    busy_for(_config.halfWordSeconds);
    if (_config.haltAfterHalfWords && _stats.halfWords >= *_config.haltAfterHalfWords) {
      ++_stats.halted;
      halt = true;
      stop();
    }
  }

  void finish() {
    _stats.flashLocked = (_flashCr & CR_LOCK) != 0;
    _stats.flashIdle = !flash_busy() && !(_flashCr & (CR_PG | CR_PER | CR_MER));
  }

  bool hardware_watchdog_expired() const {
    return _config.hardwareWatchdog && seconds(Clock::now() - _lastRefresh) > WATCHDOG_SECONDS;
  }

 private:
  // --- time ------------------------------------------------------------------
  std::uint32_t sysclk() const {
    const std::uint32_t sws = (_rccCfgr >> 2) & 3u;
    if (sws == 0) return TVX_HSI_HZ;
    if (sws == 1) return 8000000;  // a crystal as on the boards
    std::uint32_t mul = ((_rccCfgr >> 18) & 0xFu) + 2u;
    if (mul > 16) mul = 16;
    const std::uint32_t in =
        (_rccCfgr & (1u << 16)) ? ((_rccCfgr & (1u << 17)) ? 4000000u : 8000000u) : TVX_HSI_HZ / 2;
    return in * mul;
  }
  std::uint32_t hclk() const {
    static const unsigned shift[8] = {1, 2, 3, 4, 6, 7, 8, 9};
    const std::uint32_t hpre = (_rccCfgr >> 4) & 0xFu;
    return hpre < 8 ? sysclk() : sysclk() >> shift[hpre - 8];
  }
  std::uint32_t pclk2() const {
    const std::uint32_t ppre = (_rccCfgr >> 11) & 7u;
    return ppre < 4 ? hclk() : hclk() >> (ppre - 3);
  }
  std::uint32_t pclk1() const {
    const std::uint32_t ppre = (_rccCfgr >> 8) & 7u;
    return ppre < 4 ? hclk() : hclk() >> (ppre - 3);
  }
  std::uint32_t usart_clock(unsigned n) const {
    if (_f3) {
      switch ((_rccCfgr3 >> (n == 0 ? 0 : 16)) & 3u) {
        case 1:
          return sysclk();
        case 2:
          return 32768;
        case 3:
          return TVX_HSI_HZ;
        default:
          break;
      }
    }
    return n == 0 ? pclk2() : pclk1();
  }

  double cycles() const {
    return _cyclesAtChange + seconds(Clock::now() - _clockChangedAt) * _hclk;
  }
  void clocks_changed() {
    _cyclesAtChange = cycles();
    _clockChangedAt = Clock::now();
    _hclk = hclk();
    update_rate();
  }

  double systick_elapsed() const { return (cycles() - _systBase) / ((_systCsr & 4u) ? 1.0 : 8.0); }
  std::uint32_t systick_value() const {
    if (!(_systCsr & 1u)) return 0;
    const auto n = std::uint64_t{_systRvr} + 1;
    return static_cast<std::uint32_t>(_systRvr - static_cast<std::uint64_t>(systick_elapsed()) % n);
  }
  bool systick_wrapped() {
    if (!(_systCsr & 1u)) return false;
    const auto wraps =
        static_cast<std::uint64_t>(systick_elapsed()) / (std::uint64_t{_systRvr} + 1);
    const bool flag = wraps != _systWraps;
    _systWraps = wraps;
    return flag;
  }

  // --- RCC -------------------------------------------------------------------
  std::uint64_t rcc_read(std::uint32_t off) {
    switch (off) {
      case 0x00:
        return _rccCr;
      case 0x04:
        return _rccCfgr;
      case 0x14:
        return _rccAhbenr;
      case 0x18:
        return _rccApb2enr;
      case 0x1C:
        return _rccApb1enr;
      case 0x24:
        return _rccCsr;
      case 0x30:
        return _f3 ? _rccCfgr3 : 0;
      default:
        return 0;
    }
  }
  void rcc_write(std::uint32_t off, std::uint32_t v) {
    switch (off) {
      case 0x00:
        // Ready flags follow their enables at once: lock times are far below
        // what the line can tell.
        _rccCr = (v & ~((1u << 1) | (1u << 17) | (1u << 25))) | ((v & 1u) << 1) |
                 ((v & (1u << 16)) << 1) | ((v & (1u << 24)) << 1);
        if (!(_rccCr & (1u << 25)) && ((_rccCfgr >> 2) & 3u) == 2) _rccCfgr &= ~0xCu;
        clocks_changed();
        break;
      case 0x04: {
        std::uint32_t sw = v & 3u;
        // A source that is not ready is not taken.
        if (sw == 2 && !(_rccCr & (1u << 25))) sw = (_rccCfgr >> 2) & 3u;
        _rccCfgr = (v & ~0xCu) | (sw << 2);
        clocks_changed();
        break;
      }
      case 0x14:
        _rccAhbenr = v;
        break;
      case 0x18:
        _rccApb2enr = v;
        break;
      case 0x1C:
        _rccApb1enr = v;
        break;
      case 0x24:
        _rccCsr = v;
        break;
      case 0x30:
        if (_f3) {
          _rccCfgr3 = v;
          clocks_changed();
        }
        break;
      default:
        break;
    }
  }

  // --- FLASH interface -------------------------------------------------------
  bool flash_busy() const { return Clock::now() < _busyUntil; }
  void wait_flash() {
    while (flash_busy()) {
      if (_ctx.line.stopping()) throw Stopped();
    }
  }
  void busy_for(double s) {
    if (!_paced) s = 0;
    _busyUntil = Clock::now() + as_duration(s);
    _flashSr |= SR_EOP;  // read back once BSY has cleared
  }

  std::uint64_t flash_reg_read(std::uint32_t off) {
    switch (off) {
      case 0x00:
        return _flashAcr;
      case 0x0C:
        return flash_busy() ? (_flashSr & ~SR_EOP) | SR_BSY : _flashSr;
      case 0x10:
        return _flashCr;
      case 0x14:
        return _flashAr;
      case 0x1C: {
        // User option bits set (their erased state), read protection off.
        std::uint32_t user = _f3 ? 0x7700u : 0x1Cu;
        const flashing::TvxChipFacts* facts = flashing::tvx_chip_facts(_config.chipId);
        const std::uint32_t wdgSw = facts ? facts->obrWatchdogSoftwareBit : (1u << 2);
        if (_config.hardwareWatchdog) user &= ~wdgSw;
        return user;
      }
      default:
        return 0;
    }
  }

  void flash_reg_write(std::uint32_t off, std::uint32_t v) {
    switch (off) {
      case 0x00:
        _flashAcr = v;
        break;
      case 0x04:
        if (_keyStep == 0 && v == 0x45670123u) {
          _keyStep = 1;
        } else if (_keyStep == 1 && v == 0xCDEF89ABu && !_keyFault) {
          _flashCr &= ~CR_LOCK;
          _stats.flashLocked = false;
          _keyStep = 0;
        } else {
          _keyFault = true;  // locked until the next reset
          _keyStep = 0;
        }
        break;
      case 0x0C:
        _flashSr &= ~(v & (SR_PGERR | SR_WRPRTERR | SR_EOP));
        break;
      case 0x10: {
        if (_flashCr & CR_LOCK) break;
        wait_flash();
        _flashCr = v & (CR_PG | CR_PER | CR_MER | CR_LOCK | (1u << 4) | (1u << 5) | (1u << 9) |
                        (1u << 10) | (1u << 12));
        if (v & CR_STRT) start_erase();
        _stats.flashLocked = (_flashCr & CR_LOCK) != 0;
        _stats.flashIdle = !(_flashCr & (CR_PG | CR_PER | CR_MER));
        break;
      }
      case 0x14:
        _flashAr = v;
        break;
      default:
        break;
    }
  }

  void start_erase() {
    auto lock = _ctx.lock();
    FlashModel& flash = _ctx.flash();
    if (_flashCr & CR_MER) {
      flash.mass_erase();
      ++_stats.massErases;
      lock.unlock();
      busy_for(_config.massEraseSeconds);
    } else if (_flashCr & CR_PER) {
      const std::uint32_t off = _flashAr - FLASH_BASE;
      if (_flashAr < FLASH_BASE || off >= flash.size()) return;
      flash.erase_page(off / flash.page_size());
      ++_stats.pageErases;
      lock.unlock();
      busy_for(_config.pageEraseSeconds);
    }
  }

  // --- CRC -------------------------------------------------------------------
  std::uint64_t crc_read(std::uint32_t off) {
    switch (off) {
      case 0x00:
        return _crc;
      case 0x04:
        return _crcIdr;
      case 0x08:
        return _crcCr & ~1u;
      case 0x10:
        return _f3 ? _crcInit : 0;
      case 0x14:
        return _f3 ? _crcPol : 0;
      default:
        return 0;
    }
  }
  void crc_write(std::uint32_t off, std::uint32_t v) {
    switch (off) {
      case 0x00:
        _crc = crc_step(_crc, v, _crcPol);
        break;
      case 0x04:
        _crcIdr = v & 0xFFu;
        break;
      case 0x08:
        _crcCr = v;
        if (v & 1u) _crc = _crcInit;
        break;
      case 0x10:
        if (_f3) _crcInit = _crc = v;
        break;
      case 0x14:
        if (_f3) _crcPol = v;
        break;
      default:
        break;
    }
  }

  // --- USART1, and USART2 of the F37x ---------------------------------------
  // The line is wired to one of them: the one the boot loader was reached on.
  unsigned rate(unsigned n) const { return _usart[n].brr ? usart_clock(n) / _usart[n].brr : 0; }
  unsigned rate() const { return rate(_line); }
  void update_rate() {
    const unsigned r = rate();
    _stats.usartRate = r;
    if (r > 0) _ctx.line.set_baud(r);
  }
  double byte_time(unsigned n) const {
    const unsigned r = rate(n);
    return (_paced && r > 0) ? 11.0 / r : 0.0;
  }
  // Bytes at a rate more than 2.5 % off the other side's, or above what this
  // USART can do, arrive as garbage.
  bool garbling() {
    // Asked for every byte: the host may have just switched.
    _hostBaud = _ctx.line.host_baud();
    const unsigned r = rate();
    if (r == 0) return true;
    if (_config.maxBaud && r > _config.maxBaud * 1.025) return true;
    if (_hostBaud == 0) return false;
    return std::abs(static_cast<double>(_hostBaud) - r) > 0.025 * r;
  }

  // The receive register as a chip's: a byte that arrives while the last one
  // is still unread is lost (overrun). Bytes are stamped with the moment they
  // have crossed the wire when the simulator reads them from the
  // pseudo-terminal. Whether the core kept up is judged by its own progress,
  // not by the wall clock: a byte is lost only when the core went through
  // more than RX_PATIENCE peripheral accesses with the register full, so a
  // simulator that the machine holds up hands the bytes over late instead.
  void rx_update() {
    Usart& u = _usart[_line];
    if (u.rxne) {
      if (++u.accessesWhileFull <= RX_PATIENCE || !_paced) return;
    }
    const auto now = Clock::now();
    if (now < _nextLook) return;
    _nextLook = now + RX_LOOK_EVERY;
    auto byte = _ctx.line.take_arrived();
    if (!byte) return;
    const double quiet = seconds(now - _lastRx);
    _lastRx = now;
    // A request starts with its mark: a lone sync byte after a pause is a
    // host that has reset the chip, at whatever rate it came back.
    if (*byte == Bootloader::SYNC && quiet >= QUIET_BEFORE_SYNC_RESET) {
      _ctx.line.unget(*byte);
      exit = CoreExit::ResetToBootloader;
      stop();
      return;
    }
    std::uint8_t value = *byte;
    bool frameError = false;
    if (garbling()) {
      ++_stats.garbled;
      value = static_cast<std::uint8_t>(value ^ (0x5A + _ctx.line.random_below(0xA5)));
      frameError = _ctx.line.chance(0.5);
    }
    if (u.rxne) {
      ++_stats.overruns;
      u.ore = true;
      return;
    }
    u.rdr = value;
    u.rxne = true;
    u.fe = frameError;
    u.accessesWhileFull = 0;
  }

  std::uint32_t usart_status(unsigned n) {
    const Usart& u = _usart[n];
    const auto now = Clock::now();
    std::uint32_t st = 0;
    if (now >= u.txFree - as_duration(byte_time(n))) st |= ST_TXE;
    if (now >= u.txFree) st |= ST_TC;
    if (u.rxne) st |= ST_RXNE;
    if (u.ore) st |= ST_ORE;
    if (u.fe) st |= ST_FE;
    return st;
  }

  std::uint8_t usart_take(unsigned n) {
    Usart& u = _usart[n];
    const std::uint8_t v = u.rdr;
    u.rxne = false;
    if (!_f3) u.ore = u.fe = false;  // SR then DR clears them on the F1
    return v;
  }

  void usart_send(unsigned n, std::uint32_t v) {
    Usart& u = _usart[n];
    const auto now = Clock::now();
    // A byte written while the register is full overwrites it on the chip;
    // the flasher waits for TXE, so that never happens here.
    u.txFree = std::max(now, u.txFree) + as_duration(byte_time(n));
    if (n != _line) return;  // nothing is wired to it
    std::uint8_t b = static_cast<std::uint8_t>(v);
    if (garbling()) {
      ++_stats.garbled;
      b = static_cast<std::uint8_t>(b ^ (0x5A + _ctx.line.random_below(0xA5)));
    }
    _txQueue.emplace_back(b, u.txFree);
    send_due();
  }

 public:
  // Bytes leave for the host once they have crossed the wire, so the host
  // cannot act on an answer before the chip has finished sending it.
  void send_due(bool all = false) {
    const auto now = Clock::now();
    while (!_txQueue.empty() && (all || _txQueue.front().second <= now)) {
      _ctx.line.send_now(_txQueue.front().first);
      _txQueue.pop_front();
    }
  }

 private:
  std::uint64_t usart_read(unsigned n, std::uint32_t off) {
    const Usart& u = _usart[n];
    if (_f3) {
      switch (off) {
        case 0x00:
          return u.cr1;
        case 0x0C:
          return u.brr;
        case 0x1C:
          return usart_status(n) | (1u << 21) | (1u << 22);  // TEACK, REACK
        case 0x24:
          return usart_take(n);
        default:
          return 0;
      }
    }
    switch (off) {
      case 0x00:
        return usart_status(n);
      case 0x04:
        return usart_take(n);
      case 0x08:
        return u.brr;
      case 0x0C:
        return u.cr1;
      default:
        return 0;
    }
  }

  void usart_write(unsigned n, std::uint32_t off, std::uint32_t v) {
    Usart& u = _usart[n];
    const std::uint32_t brrAt = _f3 ? 0x0C : 0x08, cr1At = _f3 ? 0x00 : 0x0C,
                        txAt = _f3 ? 0x28 : 0x04;
    if (off == brrAt) {
      u.brr = v & 0xFFFFu;
      update_rate();
    } else if (off == cr1At) {
      u.cr1 = v;
    } else if (off == txAt) {
      usart_send(n, v);
    } else if (_f3 && off == 0x20) {
      if (v & ST_ORE) u.ore = false;
      if (v & (ST_FE | ST_PE)) u.fe = false;
    }
  }

  DeviceContext& _ctx;
  const BootloaderConfig& _config;
  CoreStats& _stats;
  std::atomic<bool>& _resetRequest;
  bool _f3;
  bool _paced;
  unsigned _lineBaudBefore;

  std::uint32_t _rccCr = 0x83, _rccCfgr = 0, _rccAhbenr = 0x14, _rccApb2enr = 0, _rccApb1enr = 0,
                _rccCsr = 0x0C000000, _rccCfgr3 = 0;
  std::uint32_t _hclk = TVX_HSI_HZ;
  double _cyclesAtChange = 0;
  Clock::time_point _clockChangedAt;

  std::uint32_t _systCsr = 0, _systRvr = 0, _vtor = 0;
  double _systBase = 0;
  std::uint64_t _systWraps = 0;

  std::uint32_t _flashAcr = 0x30, _flashCr = CR_LOCK, _flashSr = 0, _flashAr = 0;
  int _keyStep = 0;
  bool _keyFault = false;
  Clock::time_point _busyUntil{};
  bool _corrupted = false;

  std::uint32_t _crc = 0xFFFFFFFFu, _crcIdr = 0, _crcCr = 0, _crcInit = 0xFFFFFFFFu,
                _crcPol = 0x04C11DB7u;

  struct Usart {
    std::uint32_t brr = 0, cr1 = 0;
    bool rxne = false, ore = false, fe = false;
    std::uint8_t rdr = 0;
    Clock::time_point txFree{};
    unsigned accessesWhileFull = 0;
  };
  Usart _usart[2];
  unsigned _line = 0;  // the USART wired to the line
  Clock::time_point _lastRx, _nextLook{};
  unsigned _hostBaud = 0;

  Clock::time_point _lastRefresh;
  std::deque<std::pair<std::uint8_t, Clock::time_point>> _txQueue;
};

std::uint32_t word_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
         std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
}

struct Engine {
  uc_engine* uc = nullptr;
  ~Engine() {
    if (uc) unicorn().close(uc);
  }
};

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK)
    throw std::runtime_error(std::string("emulated core: ") + what + ": " +
                             unicorn().strerror(err));
}

}  // namespace

bool runnable_in_sram(const std::vector<std::uint8_t>& sram, std::uint32_t address) {
  if (address < SRAM_BASE || address - SRAM_BASE + 8 > sram.size() || address % 4 != 0)
    return false;
  const std::uint32_t sp = word_at(sram, address - SRAM_BASE);
  const std::uint32_t pc = word_at(sram, address - SRAM_BASE + 4);
  const std::uint32_t end = SRAM_BASE + static_cast<std::uint32_t>(sram.size());
  return sp > SRAM_BASE && sp <= end && (pc & 1u) && (pc & ~1u) >= SRAM_BASE && (pc & ~1u) < end;
}

CoreExit run_core(DeviceContext& ctx, const BootloaderConfig& config,
                  std::vector<std::uint8_t>& sram, const std::vector<std::uint8_t>& systemMemory,
                  std::uint32_t systemBase, std::uint32_t address, CoreStats& stats,
                  std::atomic<bool>& resetRequest, unsigned syncBaud) {
  ++stats.runs;
  Engine engine;
  check(
      unicorn().open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &engine.uc),
      "open");
  uc_engine* uc = engine.uc;
  check(unicorn().ctl(uc, UC_CTL_WRITE(UC_CTL_CPU_MODEL, 1), UC_CPU_ARM_CORTEX_M3), "cpu model");

  Chip chip(ctx, config, stats, resetRequest, syncBaud);
  chip.uc = uc;

  const std::size_t sramMapped = (sram.size() + 0xFFF) & ~std::size_t{0xFFF};
  check(unicorn().mem_map(uc, SRAM_BASE, sramMapped, UC_PROT_ALL), "map SRAM");
  check(unicorn().mem_write(uc, SRAM_BASE, sram.data(), sram.size()), "load SRAM");

  std::size_t flashSize;
  {
    auto lock = ctx.lock();
    flashSize = ctx.flash().size();
  }
  const std::size_t flashMapped = (flashSize + 0xFFF) & ~std::size_t{0xFFF};
  check(unicorn().mmio_map(
            uc, FLASH_BASE, flashMapped,
            [](uc_engine*, std::uint64_t off, unsigned size, void* c) -> std::uint64_t {
              auto* chip = static_cast<Chip*>(c);
              return chip->guarded(
                  [&] { return chip->flash_read(static_cast<std::uint32_t>(off), size); });
            },
            &chip,
            [](uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* c) {
              auto* chip = static_cast<Chip*>(c);
              chip->guarded([&] {
                chip->flash_write(static_cast<std::uint32_t>(off), size,
                                  static_cast<std::uint32_t>(v));
                return std::uint64_t{0};
              });
            },
            &chip),
        "map flash");

  struct Rom {
    const std::vector<std::uint8_t>* bytes;
    std::uint32_t base, mappedBase;
  } rom{&systemMemory, systemBase, systemBase & ~0xFFFu};
  check(unicorn().mmio_map(
            uc, rom.mappedBase, 0x20000000u - rom.mappedBase,
            [](uc_engine*, std::uint64_t off, unsigned size, void* r) -> std::uint64_t {
              const auto* rom = static_cast<const Rom*>(r);
              std::uint64_t v = 0;
              for (unsigned i = 0; i < size; ++i) {
                const std::uint64_t at = rom->mappedBase + off + i;
                std::uint8_t b = 0xFF;
                if (at >= rom->base && at - rom->base < rom->bytes->size())
                  b = (*rom->bytes)[at - rom->base];
                v |= std::uint64_t{b} << (8 * i);
              }
              return v;
            },
            &rom, [](uc_engine*, std::uint64_t, unsigned, std::uint64_t, void*) {}, nullptr),
        "map system memory");

  check(unicorn().mmio_map(
            uc, PERIPH_BASE, PERIPH_SIZE,
            [](uc_engine*, std::uint64_t off, unsigned size, void* c) -> std::uint64_t {
              auto* chip = static_cast<Chip*>(c);
              return chip->guarded(
                  [&] { return chip->periph_read(static_cast<std::uint32_t>(off), size); });
            },
            &chip,
            [](uc_engine*, std::uint64_t off, unsigned size, std::uint64_t v, void* c) {
              auto* chip = static_cast<Chip*>(c);
              chip->guarded([&] {
                chip->periph_write(static_cast<std::uint32_t>(off), size,
                                   static_cast<std::uint32_t>(v));
                return std::uint64_t{0};
              });
            },
            &chip),
        "map peripherals");
  check(unicorn().mmio_map(
            uc, SCS_BASE, 0x1000,
            [](uc_engine*, std::uint64_t off, unsigned, void* c) -> std::uint64_t {
              auto* chip = static_cast<Chip*>(c);
              return chip->guarded([&] { return chip->scs_read(static_cast<std::uint32_t>(off)); });
            },
            &chip,
            [](uc_engine*, std::uint64_t off, unsigned, std::uint64_t v, void* c) {
              auto* chip = static_cast<Chip*>(c);
              chip->guarded([&] {
                chip->scs_write(static_cast<std::uint32_t>(off), static_cast<std::uint32_t>(v));
                return std::uint64_t{0};
              });
            },
            &chip),
        "map system control space");

  std::uint32_t sp = word_at(sram, address - SRAM_BASE);
  std::uint32_t pc = word_at(sram, address - SRAM_BASE + 4);
  check(unicorn().reg_write(uc, UC_ARM_REG_SP, &sp), "stack pointer");

  // One run, never resumed: Unicorn loses the Thumb IT state when stopped
  // and started again. The flasher touches a peripheral on every turn of its
  // loop, where the reset control and a stop are seen; code that spins
  // without one is stopped from here.
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      if (ctx.line.stopping() || resetRequest) unicorn().emu_stop(uc);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const uc_err err = unicorn().emu_start(uc, pc | 1u, 0, 0, 0);
  done = true;
  watcher.join();
  if (chip.error) std::rethrow_exception(chip.error);
  chip.send_due(true);
  if (!chip.exit && !chip.halt) {
    if (ctx.line.stopping()) throw Stopped();
    unicorn().reg_read(uc, UC_ARM_REG_PC, &pc);
    if (resetRequest.exchange(false)) {
      chip.exit = CoreExit::ResetToBootloader;
    } else if (pc >= FLASH_BASE && pc < FLASH_BASE + flashSize) {
      // Unicorn runs no code out of the modelled flash: this is the jump
      // into the firmware.
      chip.exit = CoreExit::Firmware;
    } else {
      ++stats.faults;
      std::cerr << "tarvex-sim: the code in SRAM stopped at 0x" << std::hex << pc << std::dec
                << ": " << unicorn().strerror(err) << std::endl;
      chip.halt = true;
    }
  }
  if (chip.halt) {
    // A core that stopped runs nothing: the chip waits for its reset.
    chip.finish();
    auto lastByte = Clock::now();
    while (!chip.exit) {
      if (resetRequest.exchange(false) || chip.hardware_watchdog_expired()) {
        chip.exit = CoreExit::ResetToBootloader;
        break;
      }
      auto byte = ctx.line.get(0.05);  // throws Stopped
      if (!byte) continue;
      const auto now = Clock::now();
      if (*byte == Bootloader::SYNC && seconds(now - lastByte) >= QUIET_BEFORE_SYNC_RESET) {
        ctx.line.unget(*byte);
        chip.exit = CoreExit::ResetToBootloader;
      }
      lastByte = now;
    }
  }
  chip.finish();
  std::vector<std::uint8_t> back(sram.size());
  if (unicorn().mem_read(uc, SRAM_BASE, back.data(), back.size()) == UC_ERR_OK) sram = back;
  return *chip.exit;
}

}  // namespace sim
