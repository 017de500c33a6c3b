// The STM32 system boot loader of the simulated device (USART protocol of
// ST's AN3155), as an STM32F1 (chip 0x410) or STM32F3 (0x432) answers it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "sim/core.h"

namespace sim {

class DeviceContext;

struct BootloaderConfig {
  std::uint16_t chipId = 0x410;  // 0x432 gets the STM32F3 memory layout, any other the STM32F1 one
  std::uint32_t flashSize = 64 * 1024;  // bytes
  bool extendedErase = false;           // offers EXTENDED_ERASE instead of ERASE
  bool massErase = true;                // false: the whole-flash erase codes are refused
  std::uint8_t version = 0x22;
  std::array<std::uint8_t, 2> optionBytes{0x00, 0x00};
  std::uint32_t sramSize = 20 * 1024;  // bytes at 0x20000000
  double pageEraseSeconds = 0.02;      // waited only on a paced line
  double massEraseSeconds = 0.04;      // likewise
  // How long the boot loader waits for each further byte of a command before
  // it drops the command and waits for the next one.
  double byteTimeoutSeconds = 1.5;
  // Flash write block (counted from 0 since the device started) during which
  // the device also writes into its first settings page, as a firmware bug
  // that touches the calibration would.
  std::optional<std::size_t> settingsChangeBlock;
  // Page erase lists longer than this are refused (NACK), as a boot loader
  // that erases one page per command does; 0: no limit.
  std::size_t eraseListLimit = 0;
  // Erase lists holding any of these pages are refused.
  std::set<unsigned> refusedErasePages;
  // The first erase of each of these pages leaves a byte of its middle at
  // 0x00, as a worn flash cell does; the next erase clears it.
  std::set<unsigned> weakErasePages;
  // The chip's 96-bit unique ID, at its place in system memory (read with
  // READ_MEMORY, refused under read protection like every read). Absent: the
  // device makes one of its own, so that no two simulated units share one.
  std::optional<std::array<std::uint8_t, 12>> uniqueId;

  // Code started in SRAM (the RAM flasher) runs on the emulated core; these
  // shape the chip it sees. Busy times are waited only on a paced line.
  double halfWordSeconds = 52.5e-6;  // programming one half-word
  // The USART garbles every byte at a rate above this one; 0: no limit.
  unsigned maxBaud = 0;
  // The first half-word programmed into this page loses a bit afterwards, once.
  std::optional<unsigned> corruptPageOnce;
  // The core stops after programming this many half-words: a flasher that
  // stops mid-write.
  std::optional<std::size_t> haltAfterHalfWords;
  // The option bytes start the independent watchdog at reset.
  bool hardwareWatchdog = false;
  // The F37x's USART the boot loader was reached on (1 or 2), and whether it
  // left the other one enabled too; the F1's is always USART1.
  unsigned usart = 1;
  bool bothUsarts = false;
};

class Bootloader {
 public:
  static constexpr std::uint8_t ACK = 0x79;
  static constexpr std::uint8_t NACK = 0x1F;
  static constexpr std::uint8_t SYNC = 0x7F;
  static constexpr std::uint32_t SRAM_BASE = 0x20000000;
  static constexpr std::uint32_t OPTION_BYTES_BASE = 0x1FFFF800;
  static constexpr std::uint32_t OPTION_BYTES_SIZE = 16;
  // Write protection covers the flash in sectors of 4 KiB on both chips.
  static constexpr std::uint32_t SECTOR_SIZE = 4096;

  explicit Bootloader(const BootloaderConfig& config);
  // Serves at most one request: returns after a short wait when nothing came.
  void serve_one(DeviceContext& ctx);

  // The command codes GET reports, in its order.
  std::vector<std::uint8_t> commands() const;
  // Where the flash-size word (KiB, little-endian) lies in system memory.
  std::uint32_t flash_size_address() const;
  // Where the 12 bytes of the unique ID lie.
  std::uint32_t unique_id_address() const;
  // Commands dropped half-way because the host stopped sending; lets an
  // observer see that the boot loader gave up on an exchange.
  unsigned abandoned_commands() const { return _abandoned; }
  // Commands received since the device started, refused ones included:
  // WRITE_MEMORY, and ERASE or EXTENDED_ERASE for a page list (the global
  // and mass erases are not counted).
  unsigned write_commands() const { return _writeCommands; }
  unsigned erase_commands() const { return _eraseCommands; }
  // Pages the page erase commands have erased.
  unsigned erased_pages() const { return _erasedPages; }
  // The host's baud rate when it last synchronised, as the chip measures it
  // on the 0x7F; 0 before the first synchronisation or where the line does
  // not tell.
  unsigned sync_baud() const { return _syncBaud; }
  // The emulated core's record, and the reset control: a reset pulse with
  // the boot loader selected, which a pseudo-terminal cannot carry.
  const CoreStats& core_stats() const { return _coreStats; }
  void request_reset() { _resetRequest = true; }
  bool take_reset_request() { return _resetRequest.exchange(false); }

 private:
  enum class Region { Flash, System, OptionBytes, Sram };
  struct Span {
    Region region;
    std::uint32_t begin;
    std::uint32_t size;
  };

  std::uint8_t next(DeviceContext& ctx);  // throws when the host stops mid-command
  std::vector<std::uint8_t> next_n(DeviceContext& ctx, std::size_t n);
  std::optional<std::uint32_t> receive_address(DeviceContext& ctx);
  std::optional<Span> span_at(std::uint32_t address) const;
  std::vector<std::uint8_t> read_span(DeviceContext& ctx, const Span& span, std::uint32_t address,
                                      std::size_t length) const;
  std::vector<std::uint8_t> system_memory() const;
  std::vector<std::uint8_t> option_bytes() const;
  bool sector_protected(std::uint32_t flashOffset, std::size_t length) const;
  bool erase_pages(DeviceContext& ctx, const std::vector<unsigned>& pages);
  bool erase_all(DeviceContext& ctx);
  void reset(DeviceContext& ctx);

  void dispatch(DeviceContext& ctx, std::uint8_t code);
  void cmd_get(DeviceContext& ctx);
  void cmd_get_version(DeviceContext& ctx);
  void cmd_get_id(DeviceContext& ctx);
  void cmd_read_memory(DeviceContext& ctx);
  void cmd_go(DeviceContext& ctx);
  void cmd_write_memory(DeviceContext& ctx);
  void cmd_erase(DeviceContext& ctx);
  void cmd_extended_erase(DeviceContext& ctx);
  void cmd_write_protect(DeviceContext& ctx);
  void cmd_write_unprotect(DeviceContext& ctx);
  void cmd_readout_protect(DeviceContext& ctx);
  void cmd_readout_unprotect(DeviceContext& ctx);

  BootloaderConfig _config;
  // Session state: lost with every reset or re-entry of the boot loader.
  bool _synchronised = false;
  std::optional<unsigned> _seenEntries;
  // Option-byte state: survives resets, like the chip's option bytes do.
  bool _readProtected = false;
  std::set<unsigned> _protectedSectors;
  std::vector<std::uint8_t> _sram;
  std::atomic<unsigned> _abandoned{0};
  std::atomic<unsigned> _writeCommands{0};
  std::atomic<unsigned> _eraseCommands{0};
  std::atomic<unsigned> _erasedPages{0};
  std::atomic<unsigned> _syncBaud{0};
  CoreStats _coreStats;
  std::atomic<bool> _resetRequest{false};
  // Pages of weakErasePages already erased once.
  std::set<unsigned> _weakErased;
  // Flash write blocks accepted since the device started.
  std::size_t _flashWrites = 0;
};

}  // namespace sim
