// The questions a station asks a port between two units: is a unit there,
// who is it, and is it still the same one. None of them writes the flash,
// and only the boot-loader probe after a reset pulses the reset line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "production/line_observer.h"

namespace production {

struct NormalProbe {
  // The port would not open: the OS's reason.
  std::optional<std::string> openError;
  // The unit answered in its normal mode; its fields may be empty when the
  // unit stopped answering half-way.
  std::optional<UnitIdentity> identity;
};

// The normal-mode identity, as the window's link asks it: the escape probe,
// then the serial number, the device type and the build identifier.
// Bounded by the link's time-outs (0.2 s for a port where nothing answers).
NormalProbe probe_normal_mode(const std::string& port);

// The rate a waiting port's boot loader is synchronised at by the probe.
inline constexpr unsigned PROBE_BOOTLOADER_BAUD = 38400;

// The boot loader after a reset pulse: one synchronisation try, then the
// chip's identifier and its unique ID (left unknown when the chip is not
// one whose ID we know, or the read is refused). Absent: no boot loader
// answered. It restarts whatever the unit runs: only for a port where
// nothing has answered in normal mode for a while.
std::optional<UnitIdentity> bootloader_after_reset(const std::string& port);

// What a boot loader says to a synchronisation byte, without a reset.
enum class BootloaderAnswer {
  Silent,        // no boot loader answers
  Fresh,         // ACK: one that was never synchronised (a unit plugged since)
  Synchronised,  // NACK: the one already synchronised, still there
};

struct BootloaderReply {
  BootloaderAnswer answer = BootloaderAnswer::Silent;
  // Fresh: the unit's unique ID, when its chip tells it.
  std::optional<std::string> chipUid;
};

// Sends 0x7F at the rate the boot loader was synchronised at; a second one
// when the first is taken as the start of a command. No reset: a unit left
// in its boot loader stays as it is. Each answer is waited for 0.3 s: 0.6 s
// where nothing answers, about 3 s at most for a fresh boot loader that stops
// answering while its ID is read.
BootloaderReply bootloader_sync_answer(const std::string& port, unsigned baud);

// Where the chip keeps its 96-bit unique ID; absent for chips we do not know.
std::optional<std::uint32_t> unique_id_address(int chipId);

// The ID as 24 hex digits; absent when it reads all 0xFF or all 0x00 (an ID
// that no chip has) or is not 12 bytes.
std::optional<std::string> unique_id_text(const std::vector<std::uint8_t>& bytes);

}  // namespace production
