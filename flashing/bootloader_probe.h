// A quick look for the STM32 boot loader on a port whose device did not
// answer in its normal mode: a unit left by an interrupted update sits there,
// and can still be given its firmware.
#pragma once

#include <string>

namespace flashing {

// Longest the probe may take once the port is open: the reset sequence and
// two synchronisation tries. Each write gives up after 0.5 s, so a port whose
// output stalls ends the probe within 3 s.
inline constexpr double BOOTLOADER_PROBE_SECONDS = 1.3;

// Opens the port as the flash worker does (38400 baud, even parity, RTS off,
// DTR pulsed to reset the chip into its boot loader), sends the
// synchronisation byte up to twice and closes the port again. True when the
// boot loader answers with ACK, or with NACK (it was synchronised already).
// Anything else, silence or a port that will not open is no boot loader.
// Sends nothing that changes the flash.
bool bootloader_answers(const std::string& port);

}  // namespace flashing
