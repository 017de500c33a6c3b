/* Facts about the chips the RAM flasher serves, one row per chip: read by the
 * host side, the simulated device and (compiled in) the flasher itself, so
 * none of them spreads `if (chip == ...)` around. Plain C on purpose: the
 * flasher's compiler includes it too. No dependencies beyond <stdint.h>. */
#ifndef TARVEX_FLASHING_CHIP_FACTS_H
#define TARVEX_FLASHING_CHIP_FACTS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
namespace flashing {
#endif

/* The device's settings live in the last pages of the flash, kept with -k. */
#define TVX_SETTINGS_PAGES 8u
#define TVX_FLASH_BASE 0x08000000u
#define TVX_RAM_BASE 0x20000000u
#define TVX_OPTION_BYTES_BASE 0x1FFFF800u
#define TVX_OPTION_BYTES_SIZE 16u
/* The internal RC oscillator both chips (and their ROM boot loaders) run on. */
#define TVX_HSI_HZ 8000000u

typedef struct TvxChipFacts {
  uint16_t chipId; /* as GET_ID answers it */
  const char* name;
  uint32_t pageSize;          /* bytes of one erase page */
  uint32_t ramSize;           /* bytes at TVX_RAM_BASE on the smallest part of this id */
  uint32_t romRamEnd;         /* the ROM boot loader uses RAM below this (AN2606) */
  uint32_t flasherLoad;       /* where the flasher is written and started */
  uint32_t flasherSpace;      /* bytes from flasherLoad the flasher may use, stack included */
  uint32_t flashSizeRegister; /* 16-bit, flash size in KiB */
  uint32_t uniqueIdAddress;   /* 96 bits */
  uint32_t systemMemoryBase;  /* the ROM, up to the option bytes */
  /* FLASH_OBR bit that reads 1 when the watchdog is started by software, 0
   * when the option bytes start it at reset (then the flasher refreshes it). */
  uint32_t obrWatchdogSoftwareBit;
  uint8_t usartCount; /* 1: USART1 only; 2: USART1 and USART2 */
} TvxChipFacts;

static const TvxChipFacts TVX_CHIP_FACTS[] = {
    {0x410, "STM32F1 medium density", 1024, 20 * 1024, 0x20000200u, 0x20000200u, 9 * 1024,
     0x1FFFF7E0u, 0x1FFFF7E8u, 0x1FFFF000u, 1u << 2, 1},
    {0x432, "STM32F37x", 2048, 16 * 1024, 0x20001800u, 0x20001800u, 9 * 1024, 0x1FFFF7CCu,
     0x1FFFF7ACu, 0x1FFFD800u, 1u << 8, 2},
};

/* The row of a chip, or a null pointer for a chip the flasher does not serve. */
static inline const TvxChipFacts* tvx_chip_facts(uint16_t chipId) {
  size_t i;
  for (i = 0; i < sizeof TVX_CHIP_FACTS / sizeof TVX_CHIP_FACTS[0]; ++i)
    if (TVX_CHIP_FACTS[i].chipId == chipId) return &TVX_CHIP_FACTS[i];
  return 0;
}

#ifdef __cplusplus
}  // namespace flashing
#endif

#endif
