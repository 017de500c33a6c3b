// The simulated chip's Cortex-M3 core, for code that a host starts in SRAM
// with GO (the RAM flasher): the instructions run on Unicorn, and what the
// code touches of the chip is modelled here as memory-mapped peripherals
// after the reference manuals (RM0008, RM0313): RCC, FLASH with its busy
// times, CRC, IWDG, USART1 with its one-byte receive register, SysTick and the
// system reset of the SCB. Unicorn has no interrupt controller or SysTick of
// its own; the flasher needs neither interrupts nor more than polling.
//
// Time: SysTick counts cycles of the emulated clock, which runs level with
// the wall clock (the line and the flash are paced in real time too), at
// whatever rate RCC sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class DeviceContext;
struct BootloaderConfig;

// How the code on the core ended.
enum class CoreExit {
  Firmware,           // it jumped into flash: the new firmware runs
  Reset,              // a system reset (SCB AIRCR), which starts the application
  ResetToBootloader,  // the reset control: the chip restarts in its boot loader
};

// What tests look at afterwards; counted since the device started.
struct CoreStats {
  std::atomic<unsigned> runs{0};       // GOs that started code on the core
  std::atomic<unsigned> halfWords{0};  // half-words programmed
  std::atomic<unsigned> pageErases{0};
  std::atomic<unsigned> massErases{0};
  std::atomic<unsigned> overruns{0};  // received bytes lost in a full register
  std::atomic<unsigned> garbled{0};   // bytes at a rate the other side does not use
  std::atomic<unsigned> watchdogRefreshes{0};
  std::atomic<unsigned> faults{0};      // code that crashed
  std::atomic<unsigned> halted{0};      // stopped on purpose (a fault injection)
  std::atomic<unsigned> usartRate{0};   // the USART's rate from its divider, last seen
  std::atomic<bool> flashLocked{true};  // FLASH_CR LOCK
  std::atomic<bool> flashIdle{true};    // no BSY, and none of PG, PER, MER set
};

// Whether the SRAM words at an address look like a vector table (stack
// pointer and Thumb entry in SRAM): what GO starts on the core.
bool runnable_in_sram(const std::vector<std::uint8_t>& sram, std::uint32_t address);

// Runs the code whose vector table is at address until it leaves: into
// flash, by a reset, or by the reset control. Throws Stopped when the device
// is stopped. The SRAM is the boot loader's, copied in and back.
CoreExit run_core(DeviceContext& ctx, const BootloaderConfig& config,
                  std::vector<std::uint8_t>& sram, const std::vector<std::uint8_t>& systemMemory,
                  std::uint32_t systemBase, std::uint32_t address, CoreStats& stats,
                  std::atomic<bool>& resetRequest, unsigned syncBaud);

}  // namespace sim
