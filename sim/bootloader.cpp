#include "sim/bootloader.h"

#include <algorithm>

#include "sim/sim_device.h"

namespace sim {

namespace {

constexpr std::uint8_t GET = 0x00;
constexpr std::uint8_t GET_VERSION = 0x01;
constexpr std::uint8_t GET_ID = 0x02;
constexpr std::uint8_t READ_MEMORY = 0x11;
constexpr std::uint8_t GO = 0x21;
constexpr std::uint8_t WRITE_MEMORY = 0x31;
constexpr std::uint8_t ERASE = 0x43;
constexpr std::uint8_t EXTENDED_ERASE = 0x44;
constexpr std::uint8_t WRITE_PROTECT = 0x63;
constexpr std::uint8_t WRITE_UNPROTECT = 0x73;
constexpr std::uint8_t READOUT_PROTECT = 0x82;
constexpr std::uint8_t READOUT_UNPROTECT = 0x92;

constexpr std::uint16_t CHIP_F3 = 0x432;
// System memory (the boot loader's own ROM, with the device signature at its
// end) ends where the option bytes start on both chips.
constexpr std::uint32_t SYSTEM_BASE_F1 = 0x1FFFF000;
constexpr std::uint32_t SYSTEM_BASE_F3 = 0x1FFFD800;
constexpr std::uint32_t FLASH_SIZE_ADDRESS_F1 = 0x1FFFF7E0;
constexpr std::uint32_t FLASH_SIZE_ADDRESS_F3 = 0x1FFFF7CC;
constexpr std::uint32_t UNIQUE_ID_ADDRESS_F1 = 0x1FFFF7E8;
constexpr std::uint32_t UNIQUE_ID_ADDRESS_F3 = 0x1FFFF7AC;
// Read-protection level 0 as the option byte RDP holds it.
constexpr std::uint8_t RDP_OPEN_F1 = 0xA5;
constexpr std::uint8_t RDP_OPEN_F3 = 0xAA;

// The host stopped sending in the middle of a command.
struct Abandoned {};

std::uint8_t xor_of(std::uint8_t first, const std::vector<std::uint8_t>& rest) {
  for (auto b : rest) first ^= b;
  return first;
}

}  // namespace

Bootloader::Bootloader(const BootloaderConfig& config)
    : _config(config), _sram(config.sramSize, 0x00) {}

std::vector<std::uint8_t> Bootloader::commands() const {
  return {GET,
          GET_VERSION,
          GET_ID,
          READ_MEMORY,
          GO,
          WRITE_MEMORY,
          _config.extendedErase ? EXTENDED_ERASE : ERASE,
          WRITE_PROTECT,
          WRITE_UNPROTECT,
          READOUT_PROTECT,
          READOUT_UNPROTECT};
}

std::uint32_t Bootloader::flash_size_address() const {
  return _config.chipId == CHIP_F3 ? FLASH_SIZE_ADDRESS_F3 : FLASH_SIZE_ADDRESS_F1;
}

std::uint32_t Bootloader::unique_id_address() const {
  return _config.chipId == CHIP_F3 ? UNIQUE_ID_ADDRESS_F3 : UNIQUE_ID_ADDRESS_F1;
}

void Bootloader::serve_one(DeviceContext& ctx) {
  auto first = ctx.line.get(0.1);
  if (!first) return;
  {
    // Looked at once a byte is there: the device may have been switched
    // while this waited for it.
    auto lock = ctx.lock();
    if (ctx.mode() != Mode::Bootloader) {
      ctx.line.unget(*first);
      return;
    }
    if (_seenEntries != ctx.entries()) {
      // Entered afresh (a reset): the host has to synchronise again.
      _seenEntries = ctx.entries();
      _synchronised = false;
    }
  }
  if (!_synchronised) {
    // Until the first 0x7F the real one is still measuring the baud rate on
    // that byte and answers nothing else.
    if (*first == SYNC) {
      _synchronised = true;
      _syncBaud = ctx.line.host_baud();
      ctx.line.put(ACK);
    }
    return;
  }
  if (*first == SYNC && ctx.line.host_baud() != 0 && _syncBaud != 0 &&
      ctx.line.host_baud() != _syncBaud) {
    // A pseudo-terminal carries no reset: a host that comes back at another
    // rate has pulsed it (as the boot-loader client does before it
    // synchronises), so the chip measures the new rate afresh.
    _syncBaud = ctx.line.host_baud();
    ctx.line.put(ACK);
    return;
  }
  if (*first == SYNC) {
    // A host that lost track of the session synchronises again. No command
    // has this code, so it is refused at once: hosts take that NACK as "still
    // synchronised" instead of waiting for a complement that never comes.
    ctx.line.put(NACK);
    return;
  }
  try {
    std::uint8_t complement = next(ctx);
    if ((*first ^ complement) != 0xFF) {
      ctx.line.put(NACK);
      return;
    }
    dispatch(ctx, *first);
  } catch (const Abandoned&) {
    ++_abandoned;
  }
}

std::uint8_t Bootloader::next(DeviceContext& ctx) {
  auto byte = ctx.line.get(_config.byteTimeoutSeconds);
  if (!byte) throw Abandoned{};
  return *byte;
}

std::vector<std::uint8_t> Bootloader::next_n(DeviceContext& ctx, std::size_t n) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(n);
  while (bytes.size() < n) bytes.push_back(next(ctx));
  return bytes;
}

std::optional<std::uint32_t> Bootloader::receive_address(DeviceContext& ctx) {
  auto frame = next_n(ctx, 5);
  if ((frame[0] ^ frame[1] ^ frame[2] ^ frame[3]) != frame[4]) return std::nullopt;
  return std::uint32_t{frame[0]} << 24 | std::uint32_t{frame[1]} << 16 |
         std::uint32_t{frame[2]} << 8 | frame[3];
}

std::optional<Bootloader::Span> Bootloader::span_at(std::uint32_t address) const {
  std::uint32_t systemBase = _config.chipId == CHIP_F3 ? SYSTEM_BASE_F3 : SYSTEM_BASE_F1;
  const Span spans[] = {
      {Region::Flash, FlashModel::BASE, _config.flashSize},
      {Region::System, systemBase, OPTION_BYTES_BASE - systemBase},
      {Region::OptionBytes, OPTION_BYTES_BASE, OPTION_BYTES_SIZE},
      {Region::Sram, SRAM_BASE, _config.sramSize},
  };
  for (const auto& span : spans)
    if (address >= span.begin && address - span.begin < span.size) return span;
  return std::nullopt;
}

std::vector<std::uint8_t> Bootloader::read_span(DeviceContext& ctx, const Span& span,
                                                std::uint32_t address, std::size_t length) const {
  std::size_t offset = address - span.begin;
  auto slice = [&](const std::vector<std::uint8_t>& bytes) {
    return std::vector<std::uint8_t>(bytes.begin() + offset, bytes.begin() + offset + length);
  };
  switch (span.region) {
    case Region::Flash: {
      auto lock = ctx.lock();
      return slice(ctx.flash().bytes());
    }
    case Region::System:
      return slice(system_memory());
    case Region::OptionBytes:
      return slice(option_bytes());
    case Region::Sram:
      return slice(_sram);
  }
  return {};
}

std::vector<std::uint8_t> Bootloader::system_memory() const {
  std::uint32_t base = _config.chipId == CHIP_F3 ? SYSTEM_BASE_F3 : SYSTEM_BASE_F1;
  std::vector<std::uint8_t> bytes(OPTION_BYTES_BASE - base, 0xFF);
  std::uint32_t kib = _config.flashSize / 1024;
  std::size_t at = flash_size_address() - base;
  bytes[at] = static_cast<std::uint8_t>(kib & 0xFF);
  bytes[at + 1] = static_cast<std::uint8_t>(kib >> 8);
  if (_config.uniqueId)
    std::copy(_config.uniqueId->begin(), _config.uniqueId->end(),
              bytes.begin() + static_cast<std::ptrdiff_t>(unique_id_address() - base));
  return bytes;
}

std::vector<std::uint8_t> Bootloader::option_bytes() const {
  // Each option byte is followed by its complement, as the flash stores them.
  // Reads are refused while read protection is on, so RDP always shows level 0.
  std::uint8_t rdp = _config.chipId == CHIP_F3 ? RDP_OPEN_F3 : RDP_OPEN_F1;
  std::array<std::uint8_t, 4> wrp{0xFF, 0xFF, 0xFF, 0xFF};  // a cleared bit protects a sector
  for (unsigned sector : _protectedSectors)
    if (sector < 32) wrp[sector / 8] &= static_cast<std::uint8_t>(~(1u << (sector % 8)));
  std::vector<std::uint8_t> values{rdp, 0xFF, 0xFF, 0xFF, wrp[0], wrp[1], wrp[2], wrp[3]};
  std::vector<std::uint8_t> bytes;
  for (auto v : values) {
    bytes.push_back(v);
    bytes.push_back(static_cast<std::uint8_t>(~v));
  }
  return bytes;
}

bool Bootloader::sector_protected(std::uint32_t flashOffset, std::size_t length) const {
  if (length == 0) return false;
  unsigned first = flashOffset / SECTOR_SIZE;
  unsigned last = static_cast<unsigned>((flashOffset + length - 1) / SECTOR_SIZE);
  auto it = _protectedSectors.lower_bound(first);
  return it != _protectedSectors.end() && *it <= last;
}

bool Bootloader::erase_pages(DeviceContext& ctx, const std::vector<unsigned>& pages) {
  std::size_t pageSize, pageCount;
  {
    auto lock = ctx.lock();
    pageSize = ctx.flash().page_size();
    pageCount = ctx.flash().page_count();
  }
  // Checked before the first page goes, so a refused list erases nothing.
  if (_config.eraseListLimit > 0 && pages.size() > _config.eraseListLimit) return false;
  for (unsigned page : pages)
    if (page >= pageCount || sector_protected(page * pageSize, pageSize) ||
        _config.refusedErasePages.count(page) > 0)
      return false;
  if (ctx.line.chance(ctx.line.faults().nackRate)) return false;
  for (unsigned page : pages) {
    ctx.line.busy(_config.pageEraseSeconds);
    auto lock = ctx.lock();
    ctx.flash().erase_page(page);
    ++_erasedPages;
    if (_config.weakErasePages.count(page) > 0 && _weakErased.insert(page).second) {
      ctx.flash().set_byte(page * pageSize + pageSize / 2, 0x00);
    }
  }
  return true;
}

bool Bootloader::erase_all(DeviceContext& ctx) {
  // A write-protected sector stops the whole-flash erase, as on the chip.
  if (!_config.massErase || sector_protected(0, _config.flashSize)) return false;
  if (ctx.line.chance(ctx.line.faults().nackRate)) return false;
  ctx.line.busy(_config.massEraseSeconds);
  auto lock = ctx.lock();
  ctx.flash().mass_erase();
  return true;
}

void Bootloader::reset(DeviceContext& ctx) {
  // The option bytes only take effect after a system reset, which also
  // restarts the boot loader: the host must synchronise again.
  _synchronised = false;
  auto lock = ctx.lock();
  ctx.set_mode(Mode::Bootloader);
}

void Bootloader::dispatch(DeviceContext& ctx, std::uint8_t code) {
  auto offered = commands();
  if (std::find(offered.begin(), offered.end(), code) == offered.end()) {
    ctx.line.put(NACK);
    return;
  }
  bool allowedWhileProtected =
      code == GET || code == GET_VERSION || code == GET_ID || code == READOUT_UNPROTECT;
  if (_readProtected && !allowedWhileProtected) {
    ctx.line.put(NACK);
    return;
  }
  switch (code) {
    case GET:
      return cmd_get(ctx);
    case GET_VERSION:
      return cmd_get_version(ctx);
    case GET_ID:
      return cmd_get_id(ctx);
    case READ_MEMORY:
      return cmd_read_memory(ctx);
    case GO:
      return cmd_go(ctx);
    case WRITE_MEMORY:
      return cmd_write_memory(ctx);
    case ERASE:
      return cmd_erase(ctx);
    case EXTENDED_ERASE:
      return cmd_extended_erase(ctx);
    case WRITE_PROTECT:
      return cmd_write_protect(ctx);
    case WRITE_UNPROTECT:
      return cmd_write_unprotect(ctx);
    case READOUT_PROTECT:
      return cmd_readout_protect(ctx);
    case READOUT_UNPROTECT:
      return cmd_readout_unprotect(ctx);
  }
}

void Bootloader::cmd_get(DeviceContext& ctx) {
  auto codes = commands();
  // The count byte is the number of bytes that follow less one: the version
  // byte and the codes.
  std::vector<std::uint8_t> answer{ACK, static_cast<std::uint8_t>(codes.size()), _config.version};
  answer.insert(answer.end(), codes.begin(), codes.end());
  answer.push_back(ACK);
  ctx.line.put(answer);
}

void Bootloader::cmd_get_version(DeviceContext& ctx) {
  ctx.line.put(std::vector<std::uint8_t>{ACK, _config.version, _config.optionBytes[0],
                                         _config.optionBytes[1], ACK});
}

void Bootloader::cmd_get_id(DeviceContext& ctx) {
  ctx.line.put(std::vector<std::uint8_t>{ACK, 0x01, static_cast<std::uint8_t>(_config.chipId >> 8),
                                         static_cast<std::uint8_t>(_config.chipId & 0xFF), ACK});
}

void Bootloader::cmd_read_memory(DeviceContext& ctx) {
  ctx.line.put(ACK);
  auto address = receive_address(ctx);
  auto span = address ? span_at(*address) : std::nullopt;
  if (!span || ctx.line.chance(ctx.line.faults().nackRate)) {
    ctx.line.put(NACK);
    return;
  }
  ctx.line.put(ACK);
  auto count = next_n(ctx, 2);
  std::size_t length = count[0] + 1u;
  bool inside = std::uint64_t{*address - span->begin} + length <= span->size;
  if ((count[0] ^ count[1]) != 0xFF || !inside || ctx.line.chance(ctx.line.faults().nackRate)) {
    ctx.line.put(NACK);
    return;
  }
  std::vector<std::uint8_t> answer{ACK};
  auto data = read_span(ctx, *span, *address, length);
  answer.insert(answer.end(), data.begin(), data.end());
  ctx.line.put(answer);
}

void Bootloader::cmd_go(DeviceContext& ctx) {
  ctx.line.put(ACK);
  auto address = receive_address(ctx);
  auto span = address ? span_at(*address) : std::nullopt;
  bool runnable = span && (span->region == Region::Flash || span->region == Region::Sram);
  if (!runnable || ctx.line.chance(ctx.line.faults().nackRate)) {
    ctx.line.put(NACK);
    return;
  }
  ctx.line.put(ACK);
  if (span->region == Region::Sram && runnable_in_sram(_sram, *address)) {
    std::vector<std::uint8_t> system = system_memory();
    const auto options = option_bytes();
    system.insert(system.end(), options.begin(), options.end());
    const std::uint32_t systemBase = _config.chipId == CHIP_F3 ? SYSTEM_BASE_F3 : SYSTEM_BASE_F1;
    const CoreExit exit = run_core(ctx, _config, _sram, system, systemBase, *address, _coreStats,
                                   _resetRequest, _syncBaud);
    auto lock = ctx.lock();
    ctx.set_mode(exit == CoreExit::ResetToBootloader ? Mode::Bootloader : Mode::Normal);
    return;
  }
  // What runs next is the device's application: code in SRAM that does not
  // look like a program is taken as a stub that resets the chip into it.
  auto lock = ctx.lock();
  ctx.set_mode(Mode::Normal);
}

void Bootloader::cmd_write_memory(DeviceContext& ctx) {
  ++_writeCommands;
  ctx.line.put(ACK);
  auto address = receive_address(ctx);
  auto span = address ? span_at(*address) : std::nullopt;
  // Flash is programmed in words; the option bytes and the ROM are not
  // writable here.
  bool writable = span && ((span->region == Region::Flash && *address % 4 == 0) ||
                           span->region == Region::Sram);
  if (!writable || ctx.line.chance(ctx.line.faults().nackRate)) {
    ctx.line.put(NACK);
    return;
  }
  ctx.line.put(ACK);
  // The whole block is taken in before anything is judged, so a refused block
  // leaves nothing behind that would pass for the next command.
  std::uint8_t count = next(ctx);
  auto data = next_n(ctx, count + 1u);
  std::uint8_t check = next(ctx);
  std::uint32_t offset = *address - span->begin;
  bool ok = xor_of(count, data) == check && data.size() % 4 == 0 &&
            std::uint64_t{offset} + data.size() <= span->size &&
            !(span->region == Region::Flash && sector_protected(offset, data.size()));
  if (!ok || ctx.line.chance(ctx.line.faults().nackRate)) {
    ctx.line.put(NACK);
    return;
  }
  const bool placed =
      span->region == Region::Flash && ctx.line.faults().corruptBlocks.count(_flashWrites++) > 0;
  if (placed) {
    data[data.size() / 2] ^= 0x01;
  } else if (ctx.line.chance(ctx.line.faults().corruptRate)) {
    std::size_t at = ctx.line.random_below(data.size());
    data[at] ^= static_cast<std::uint8_t>(1u << ctx.line.random_below(8));
  }
  if (span->region == Region::Flash) {
    auto lock = ctx.lock();
    ok = ctx.flash().write(*address, data);
    if (ok && _config.settingsChangeBlock == _flashWrites - 1) {
      // Into the erased part of the page, past its pattern: a real write.
      FlashModel& flash = ctx.flash();
      const auto page = flash.page_count() - FlashModel::SETTINGS_PAGES;
      flash.write(static_cast<std::uint32_t>(FlashModel::BASE + page * flash.page_size() + 0x40),
                  {0x5A, 0xA5, 0x5A, 0xA5});
    }
  } else {
    std::copy(data.begin(), data.end(), _sram.begin() + offset);
  }
  ctx.line.put(ok ? ACK : NACK);
}

void Bootloader::cmd_erase(DeviceContext& ctx) {
  ctx.line.put(ACK);
  std::uint8_t count = next(ctx);
  if (count == 0xFF) {
    // FF 00: the global erase.
    std::uint8_t check = next(ctx);
    ctx.line.put(check == 0x00 && erase_all(ctx) ? ACK : NACK);
    return;
  }
  ++_eraseCommands;
  auto pages = next_n(ctx, count + 1u);
  std::uint8_t check = next(ctx);
  if (xor_of(count, pages) != check) {
    ctx.line.put(NACK);
    return;
  }
  ctx.line.put(erase_pages(ctx, {pages.begin(), pages.end()}) ? ACK : NACK);
}

void Bootloader::cmd_extended_erase(DeviceContext& ctx) {
  ctx.line.put(ACK);
  auto head = next_n(ctx, 2);
  unsigned count = head[0] << 8 | head[1];
  if (count >= 0xFFF0) {
    // FFFF: mass erase. FFFE and FFFD erase one bank of a dual-bank part,
    // which these single-bank chips refuse, as they do the reserved codes.
    std::uint8_t check = next(ctx);
    bool massErase = count == 0xFFFF && check == 0x00;
    ctx.line.put(massErase && erase_all(ctx) ? ACK : NACK);
    return;
  }
  ++_eraseCommands;
  auto body = next_n(ctx, 2 * (count + 1u));
  std::uint8_t check = next(ctx);
  if (xor_of(head[0] ^ head[1], body) != check) {
    ctx.line.put(NACK);
    return;
  }
  std::vector<unsigned> pages;
  for (std::size_t i = 0; i < body.size(); i += 2) pages.push_back(body[i] << 8 | body[i + 1]);
  ctx.line.put(erase_pages(ctx, pages) ? ACK : NACK);
}

void Bootloader::cmd_write_protect(DeviceContext& ctx) {
  ctx.line.put(ACK);
  std::uint8_t count = next(ctx);
  auto sectors = next_n(ctx, count + 1u);
  std::uint8_t check = next(ctx);
  if (xor_of(count, sectors) != check) {
    ctx.line.put(NACK);
    return;
  }
  _protectedSectors.insert(sectors.begin(), sectors.end());
  ctx.line.put(ACK);
  reset(ctx);
}

void Bootloader::cmd_write_unprotect(DeviceContext& ctx) {
  ctx.line.put(ACK);
  _protectedSectors.clear();
  ctx.line.put(ACK);
  reset(ctx);
}

void Bootloader::cmd_readout_protect(DeviceContext& ctx) {
  ctx.line.put(ACK);
  _readProtected = true;
  ctx.line.put(ACK);
  reset(ctx);
}

void Bootloader::cmd_readout_unprotect(DeviceContext& ctx) {
  ctx.line.put(ACK);
  // Lifting read protection erases the whole flash first, settings pages
  // included, and resets the option bytes to their defaults.
  ctx.line.busy(_config.massEraseSeconds);
  {
    auto lock = ctx.lock();
    ctx.flash().mass_erase();
  }
  _readProtected = false;
  _protectedSectors.clear();
  ctx.line.put(ACK);
  reset(ctx);
}

}  // namespace sim
