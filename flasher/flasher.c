/* The RAM flasher: runs on the chip from RAM after the ROM boot loader's GO,
 * takes the image over the USART at a higher rate than the ROM's protocol
 * allows, programs it while the next data arrives, and checks each page with
 * the CRC unit. docs/developers/flasher-protocol.md is its protocol.
 *
 * One source for both chips: TVX_CHIP is 0x410 (STM32F1) or 0x432 (STM32F37x).
 * It polls with interrupts off and touches only SysTick, RCC, FLASH, CRC,
 * IWDG and the USART the ROM was reached on. */
#include <stdint.h>

#include "flashing/chip_facts.h"
#include "flashing/flasher_protocol.h"

#ifndef TVX_CHIP
#error "TVX_CHIP must name the chip (0x410 or 0x432)"
#endif
#define F3 (TVX_CHIP == 0x432)

#define REG(a) (*(volatile uint32_t*)(a))

/* RCC */
#define RCC_CR REG(0x40021000u)
#define RCC_CFGR REG(0x40021004u)
#define RCC_AHBENR REG(0x40021014u)
#define RCC_CFGR3 REG(0x40021030u)
#define RCC_CR_PLLON (1u << 24)
#define RCC_CR_PLLRDY (1u << 25)
#define RCC_CFGR_SW_MASK 3u
#define RCC_CFGR_SWS(c) (((c) >> 2) & 3u)
#define RCC_AHBENR_CRCEN (1u << 6)
/* HSI/2 into the PLL, times 12: 48 MHz; AHB and APB2 undivided, APB1 halved
 * (its limit is 36 MHz). */
#define CFGR_PLL48 ((10u << 18) | (4u << 8) | 2u)
/* SWS (bits 2 and 3) is left out because hardware sets it, and the ADC prescaler because no rate
   depends on it; clocks_apply() carries those bits over as they stand. */
#define CFGR_CLOCK_FIELDS 0x003F3FF3u /* PLLMUL, PLLXTPRE, PLLSRC, PPRE2, PPRE1, HPRE, SW */

/* FLASH */
#define FLASH_ACR REG(0x40022000u)
#define FLASH_KEYR REG(0x40022004u)
#define FLASH_SR REG(0x4002200Cu)
#define FLASH_CR REG(0x40022010u)
#define FLASH_AR REG(0x40022014u)
#define FLASH_OBR REG(0x4002201Cu)
#define SR_BSY (1u << 0)
#define SR_PGERR (1u << 2)
#define SR_WRPRTERR (1u << 4)
#define SR_EOP (1u << 5)
#define CR_PG (1u << 0)
#define CR_PER (1u << 1)
#define CR_MER (1u << 2)
#define CR_STRT (1u << 6)
#define CR_LOCK (1u << 7)

/* CRC */
#define CRC_DR REG(0x40023000u)
#define CRC_CR REG(0x40023008u)
#define CRC_INIT REG(0x40023010u)
#define CRC_POL REG(0x40023014u)

#define IWDG_KR REG(0x40003000u)

/* SysTick */
#define SYST_CSR REG(0xE000E010u)
#define SYST_RVR REG(0xE000E014u)
#define SYST_CVR REG(0xE000E018u)

#define USART1_BASE 0x40013800u
#define USART2_BASE 0x40004400u
#if F3
#define U_CR1(b) REG((b) + 0x00u)
#define U_BRR(b) REG((b) + 0x0Cu)
#define U_ISR(b) REG((b) + 0x1Cu)
#define U_ICR(b) REG((b) + 0x20u)
#define U_RDR(b) REG((b) + 0x24u)
#define U_TDR(b) REG((b) + 0x28u)
#define CR1_UE (1u << 0)
#else
#define U_SR(b) REG((b) + 0x00u)
#define U_DR(b) REG((b) + 0x04u)
#define U_BRR(b) REG((b) + 0x08u)
#define U_CR1(b) REG((b) + 0x0Cu)
#define CR1_UE (1u << 13)
#endif
/* These four bits sit at the same positions in the F1's SR and the F37x's ISR, so both builds
   share them. */
#define ST_ORE (1u << 3)
#define ST_RXNE (1u << 5)
#define ST_TC (1u << 6)
#define ST_TXE (1u << 7)

static const TvxChipFacts* const chip = &TVX_CHIP_FACTS[F3 ? 1 : 0];

/* ------------------------------------------------------------------------ */
/* Clocks */

typedef struct Clocks {
  /* The four registers that together fix the line rate. They are saved and put back as one set,
     since a divider means nothing without the clock it divides. */
  uint32_t cr, cfgr, acr, brr;
} Clocks;

static Clocks romClocks;  /* as the ROM left them: put back before START */
static Clocks prevClocks; /* before the last rate switch: put back if it is not confirmed */
/* Saved on entry to flasher_main() and written back by start_firmware(), so the firmware finds
   these registers as the ROM left them. */
static uint32_t romAhbenr, romSystCsr, romSystRvr, romPrimask;

static uint32_t usart; /* base of the USART in use */
static uint8_t usartNumber;

/* Works from a register value, not the hardware, so a planned clock can be worked out before it is
   switched on. 0 means unknown. Example: a PLLMUL field of 10 gives times 12, and 8 MHz / 2 * 12
   is 48 MHz; field 15 would give 17 and is capped at 16. */
static uint32_t sysclk_of(uint32_t cfgr) {
  switch (RCC_CFGR_SWS(cfgr)) {
    case 0:
      return TVX_HSI_HZ;
    case 2: {
      uint32_t mul = ((cfgr >> 18) & 0xFu) + 2u;
      if (mul > 16u) mul = 16u;
      /* A PLL fed by the crystal runs at a rate the flasher cannot know. */
      return (cfgr & (1u << 16)) ? 0u : TVX_HSI_HZ / 2u * mul;
    }
    default:
      return 0; /* the crystal */
  }
}

static uint32_t hclk_of(uint32_t cfgr) {
  /* Shifts for HPRE values 8 to 15. The divider 32 does not exist, so the table jumps from 4
     (divide by 16) to 6 (divide by 64). */
  static const uint8_t shift[8] = {1, 2, 3, 4, 6, 7, 8, 9};
  uint32_t hpre = (cfgr >> 4) & 0xFu;
  uint32_t f = sysclk_of(cfgr);
  return hpre < 8u ? f : f >> shift[hpre - 8u];
}

static uint32_t apb_of(uint32_t cfgr, unsigned shiftOfPpre) {
  uint32_t ppre = (cfgr >> shiftOfPpre) & 7u;
  uint32_t f = hclk_of(cfgr);
  /* PPRE 4 to 7 divide by 2 to 16: with the 48 MHz setting APB1 has PPRE 4, shift 1, hence 24 MHz. */
  return ppre < 4u ? f : f >> (ppre - 3u);
}

/* The clock that feeds the USART in use, for a given RCC_CFGR. */
static uint32_t usart_clock_of(uint32_t cfgr) {
  uint32_t bus = usartNumber == 1 ? apb_of(cfgr, 11) : apb_of(cfgr, 8);
#if F3
  /* On this chip each USART has its own clock selector; value 0 means the bus clock. With the HSI
     selected, turning the PLL on does not change the USART's clock at all. */
  uint32_t sw = (RCC_CFGR3 >> (usartNumber == 1 ? 0 : 16)) & 3u;
  if (sw == 1u) return sysclk_of(cfgr);
  if (sw == 2u) return 0; /* LSE */
  if (sw == 3u) return TVX_HSI_HZ;
#endif
  return bus;
}

static void usart_set_brr(uint32_t brr) {
#if F3
  /* BRR can only be written while the USART is disabled. */
  uint32_t cr1 = U_CR1(usart);
  U_CR1(usart) = cr1 & ~CR1_UE;
  U_BRR(usart) = brr;
  U_CR1(usart) = cr1;
#else
  U_BRR(usart) = brr;
#endif
}

static void wait_sws(uint32_t sw) {
  uint32_t guard = 1000000u; /* a clock that never becomes ready must not hang the flasher */
  while (RCC_CFGR_SWS(RCC_CFGR) != sw && --guard) {
  }
}

/* ready must be exactly 0 or 1, because it is compared with the result of a test. */
static void wait_pllrdy(uint32_t ready) {
  uint32_t guard = 1000000u;
  while (((RCC_CR & RCC_CR_PLLRDY) != 0) != ready && --guard) {
  }
}

/* Switches SYSCLK over to the HSI, sets the PLL up (or off) as cfgr and cr
 * say, then to the wanted source; one wait state while anything may run
 * faster than 24 MHz. */
static void clocks_apply(const Clocks* c) {
  /* When source, prescalers and PLL already match, the core clock is left alone and just the wait
     states and the divider are written. */
  if ((RCC_CFGR & CFGR_CLOCK_FIELDS) != (c->cfgr & CFGR_CLOCK_FIELDS) ||
      (RCC_CR & RCC_CR_PLLON) != (c->cr & RCC_CR_PLLON)) {
    /* The wait state goes in before anything can speed up; the wanted value, which may be smaller,
       is written at the end, when the final clock is running. */
    FLASH_ACR = (FLASH_ACR & ~7u) | 1u;
    /* The PLL cannot be reconfigured while it runs, nor turned off while it drives SYSCLK, so the
       core moves to the HSI first. */
    RCC_CFGR = RCC_CFGR & ~RCC_CFGR_SW_MASK;
    wait_sws(0);
    RCC_CR &= ~RCC_CR_PLLON;
    wait_pllrdy(0);
    /* SW is masked out here and so stays on the HSI; the new source is selected below, after the
       PLL has had time to lock. */
    RCC_CFGR = (RCC_CFGR & ~CFGR_CLOCK_FIELDS) | (c->cfgr & CFGR_CLOCK_FIELDS & ~RCC_CFGR_SW_MASK);
    if (c->cr & RCC_CR_PLLON) {
      RCC_CR |= RCC_CR_PLLON;
      wait_pllrdy(1);
    }
    RCC_CFGR = (RCC_CFGR & ~RCC_CFGR_SW_MASK) | (c->cfgr & RCC_CFGR_SW_MASK);
    wait_sws(c->cfgr & RCC_CFGR_SW_MASK);
  }
  FLASH_ACR = c->acr;
  usart_set_brr(c->brr);
}

static Clocks clocks_now(void) {
  Clocks c;
  c.cr = RCC_CR;
  c.cfgr = RCC_CFGR;
  c.acr = FLASH_ACR;
  c.brr = U_BRR(usart);
  return c;
}

/* ------------------------------------------------------------------------ */
/* Time: SysTick runs free on the core clock; milliseconds are counted from
 * its steps, so a changed clock changes only the step's length. */

static uint32_t cyclesPerMs;
/* msNow wraps around, so times are compared by their difference. tickRest holds the cycles that do
   not yet make a whole millisecond. */
static uint32_t msNow, tickLast, tickRest;

/* Must follow every change of the core clock, or milliseconds get the wrong length. An unknown
   clock is counted as if it were the HSI. */
static void time_restart(void) {
  cyclesPerMs = hclk_of(RCC_CFGR) / 1000u;
  if (cyclesPerMs == 0) cyclesPerMs = TVX_HSI_HZ / 1000u;
}

static void time_poll(void) {
  uint32_t now = SYST_CVR;
  /* SysTick counts down, so elapsed cycles are last minus now, and the mask carries this across a
     reload: from 0x000010 to 0xFFFFF0 gives 0x20. Just one reload can be told apart, so polls must
     come within 2^24 cycles, about 0.35 s at 48 MHz. */
  tickRest += (tickLast - now) & 0xFFFFFFu;
  tickLast = now;
  if (tickRest >= cyclesPerMs) {
    uint32_t q = tickRest / cyclesPerMs;
    msNow += q;
    tickRest -= q * cyclesPerMs;
  }
}

/* ------------------------------------------------------------------------ */
/* Session state */

#define SLOT_SIZE (TVXF_REQUEST_HEADER + TVXF_MAX_PAYLOAD + TVXF_CHECK_SIZE)

/* Each slot holds a whole request frame. A write is programmed straight from its slot, so the slot
   stays taken until op_end() or fail() gives it back. */
static uint8_t slots[TVXF_SLOTS][SLOT_SIZE] __attribute__((aligned(4)));
/* Bit i set means slot i is free. */
static uint8_t slotFree = (1u << TVXF_SLOTS) - 1u;
/* A ring of slot numbers in order of arrival. The entry at queueHead stays in place while its work
   is under way and is removed by op_end(). */
static uint8_t queue[TVXF_SLOTS];
static uint8_t queueHead, queueCount;

static uint8_t watchdogRuns;
static uint8_t setUp, keepSettings, failed, stopped;
static uint32_t failedAddress, failedStatus;
static uint16_t repeatsSent;
/* The ends are exclusive. appPages and appEnd leave out the settings pages at the top of the
   flash. */
static uint32_t flashPages, appPages, flashEnd, appEnd;

/* The last setup, erase or write that was answered, kept so that handle() can recognise the same
   request sent again. */
static uint8_t haveLast, lastCommand, lastSequence, lastStatus;

/* SWITCHED: the new rate is set and nothing but a hello is accepted. TENTATIVE: that hello was
   answered and the next request confirms the rate. If rateDeadline passes in either state, the
   main loop returns to prevClocks. */
enum { RATE_STEADY, RATE_SWITCHED, RATE_TENTATIVE };
static uint8_t rateState;
static uint32_t rateDeadline;
static uint32_t lastAnswerMs;

static void watchdog_poll(void) {
  if (watchdogRuns) IWDG_KR = 0xAAAAu;
}

/* ------------------------------------------------------------------------ */
/* Flash work, one step at a time: nothing here waits for the flash. */

enum { OP_NONE, OP_MASS, OP_PAGES, OP_WRITE };
/* busy is set while the controller works on a step. address has by then already moved past the
   item being worked on. */
static struct {
  uint8_t kind, busy, slot;
  uint32_t address, end; /* pages: first and end page; write: flash addresses */
  const uint8_t* data;
} op;

/* Drops all waiting work and keeps the place and the status flags for the answers. Nothing clears
   failed again, so later erases and writes are turned down with this same error. */
static void fail(uint32_t address, uint32_t status) {
  failed = 1;
  failedAddress = address;
  failedStatus = status;
  queueCount = 0;
  slotFree = (1u << TVXF_SLOTS) - 1u;
  op.kind = OP_NONE;
}

static void flash_unlock(void) {
  /* The two keys must arrive in this order, and a wrong sequence blocks the controller until the
     next reset, so they are written only while LOCK is set. */
  if (FLASH_CR & CR_LOCK) {
    FLASH_KEYR = 0x45670123u;
    FLASH_KEYR = 0xCDEF89ABu;
  }
}

/* Needs a non-empty queue. It checks nothing itself: handle() queues a frame only after
   check_erase() or check_write() has passed it. */
static void op_begin(void) {
  uint8_t* f = slots[queue[queueHead]];
  const uint8_t* p = f + TVXF_REQUEST_HEADER;
  uint16_t len = (uint16_t)(f[3] | f[4] << 8);
  op.slot = queue[queueHead];
  op.busy = 0;
  flash_unlock();
  if (f[1] == TVXF_ERASE) {
    op.kind = p[0] == TVXF_ERASE_MASS ? OP_MASS : OP_PAGES;
    op.address = (uint32_t)(p[1] | p[2] << 8);
    op.end = op.address + (uint32_t)(p[3] | p[4] << 8);
  } else {
    op.kind = OP_WRITE;
    op.address = (uint32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24);
    /* len includes the 4 address bytes: len 20 at 0x08001000 is 16 data bytes, so end is
       0x08001010. */
    op.end = op.address + len - 4u;
    op.data = p + 4;
  }
}

static void op_end(void) {
  slotFree |= (uint8_t)(1u << op.slot);
  queueHead = (uint8_t)((queueHead + 1u) % TVXF_SLOTS);
  --queueCount;
  op.kind = OP_NONE;
}

/* Each call starts at most one page erase or half-word, or finds the last one still running and
   returns. When a step has ended and work remains, the next one starts in the same call. */
static void flash_poll(void) {
  if (op.kind == OP_NONE) {
    if (queueCount == 0 || failed) return;
    op_begin();
  }
  if (op.busy) {
    uint32_t sr = FLASH_SR;
    if (sr & SR_BSY) return;
    /* These flags are cleared by writing ones; the errors were already captured in sr. */
    FLASH_SR = SR_EOP | SR_PGERR | SR_WRPRTERR;
    FLASH_CR &= ~(CR_PG | CR_PER | CR_MER);
    op.busy = 0;
    if (sr & (SR_PGERR | SR_WRPRTERR)) {
      /* address was advanced when the step was started, so one half-word or one page is taken back
         to name the item that failed. */
      fail(op.kind == OP_WRITE ? op.address - 2u
                               : TVX_FLASH_BASE + (op.address - 1u) * chip->pageSize,
           sr);
      return;
    }
    if (op.kind == OP_MASS || (op.kind != OP_WRITE && op.address >= op.end) ||
        (op.kind == OP_WRITE && op.address >= op.end)) {
      op_end();
      return;
    }
  }
  switch (op.kind) {
    case OP_MASS:
      FLASH_CR |= CR_MER;
      FLASH_CR |= CR_STRT;
      op.busy = 1;
      break;
    case OP_PAGES:
      FLASH_CR |= CR_PER;
      /* The order matters: page erase mode first, then the page's address, then the start bit. */
      FLASH_AR = TVX_FLASH_BASE + op.address * chip->pageSize;
      FLASH_CR |= CR_STRT;
      ++op.address;
      op.busy = 1;
      break;
    case OP_WRITE: {
      /* An erased half-word needs no programming: padding costs nothing. */
      while (op.address < op.end && op.data[0] == 0xFF && op.data[1] == 0xFF) {
        op.address += 2u;
        op.data += 2;
      }
      /* Reached when the rest of the data is all 0xFF; a block of nothing but padding ends here
         without one flash operation. */
      if (op.address >= op.end) {
        op_end();
        return;
      }
      /* The half-word store below is what starts programming, and it needs PG set first.
         check_write() has made sure that address and length are even. */
      FLASH_CR |= CR_PG;
      *(volatile uint16_t*)op.address = (uint16_t)(op.data[0] | op.data[1] << 8);
      op.address += 2u;
      op.data += 2;
      op.busy = 1;
      break;
    }
  }
}

/* The body of nearly every waiting loop: it keeps time, watchdog and flash work going. It does not
   read the line, so no request is received while something waits here. */
static void service(void) {
  time_poll();
  watchdog_poll();
  flash_poll();
}

/* Runs the queued flash work to its end or to a failure, so that a following CRC or read sees
   finished pages and no clock changes during programming. */
static void drain(void) {
  while (queueCount > 0 && !failed) service();
}

/* ------------------------------------------------------------------------ */
/* The line */

static uint32_t crc_byte(uint32_t crc, uint8_t b) {
  int i;
  /* Top bit first, with no final inversion; callers start from 0xFFFFFFFF. The CRC unit uses the
     same polynomial but takes each word from its highest byte, so over the same little-endian
     memory its result differs from this one. */
  crc ^= (uint32_t)b << 24;
  for (i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  return crc;
}

static uint32_t usart_status(uint32_t base) {
#if F3
  return U_ISR(base);
#else
  return U_SR(base);
#endif
}

/* The other USART that a greeting goes out on at the same time, or 0. */
static uint32_t usartAlso;

/* Flash work goes on while a byte waits for room, so long answers do not hold up programming. */
static void usart_put(uint8_t b) {
  while (!(usart_status(usart) & ST_TXE) || (usartAlso && !(usart_status(usartAlso) & ST_TXE)))
    service();
#if F3
  U_TDR(usart) = b;
  if (usartAlso) U_TDR(usartAlso) = b;
#else
  U_DR(usart) = b;
#endif
}

/* Waits until the last stop bit has left the pin. An empty data register is not enough before the
   clock or divider changes, as a byte may still be shifting out. */
static void usart_flush(void) {
  while (!(usart_status(usart) & ST_TC)) service();
}

/* Reads a byte when one is there; -1 otherwise. */
static int usart_get(void) {
  uint32_t st = usart_status(usart);
#if F3
  /* Here an overrun is cleared through ICR, not by reading data. The byte still held is returned;
     the lost one shows up later as a wrong check or a gap in the frame. */
  if (st & ST_ORE) U_ICR(usart) = ST_ORE;
  if (!(st & ST_RXNE)) return -1;
  return (int)(U_RDR(usart) & 0xFFu);
#else
  /* Reading SR then DR also clears an overrun. */
  if (!(st & (ST_RXNE | ST_ORE))) return -1;
  {
    /* DR is read even when only the overrun flag is set, since the read is what clears it; the
       value counts only with RXNE. */
    int b = (int)(U_DR(usart) & 0xFFu);
    return (st & ST_RXNE) ? b : -1;
  }
#endif
}

/* The check covers header and payload and is built as the bytes go out. payload may be null when
   length is 0. The end of each answer restarts the session timeout. */
static void answer(uint8_t command, uint8_t status, uint8_t sequence, const uint8_t* payload,
                   uint16_t length) {
  uint8_t head[TVXF_ANSWER_HEADER] = {TVXF_ANSWER_MARK, command,         status,
                                      sequence,         (uint8_t)length, (uint8_t)(length >> 8)};
  uint32_t crc = 0xFFFFFFFFu;
  uint16_t i;
  for (i = 0; i < TVXF_ANSWER_HEADER; ++i) {
    crc = crc_byte(crc, head[i]);
    usart_put(head[i]);
  }
  for (i = 0; i < length; ++i) {
    crc = crc_byte(crc, payload[i]);
    usart_put(payload[i]);
  }
  for (i = 0; i < 4; ++i) usart_put((uint8_t)(crc >> (8 * i)));
  time_poll();
  lastAnswerMs = msNow;
}

static void put16(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
static void put32(uint8_t* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}
/* Little-endian, and read byte by byte because fields in a frame need not be aligned. */
static uint32_t get32(const uint8_t* p) {
  return (uint32_t)(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24);
}
static uint32_t get16(const uint8_t* p) { return (uint32_t)(p[0] | p[1] << 8); }

static uint8_t state_bits(void) {
  /* Each flag must be 0 or 1 to keep to its bit: set up, settings kept and watchdog running give 1
     + 2 + 8 = 11. */
  return (uint8_t)(setUp | keepSettings << 1 | failed << 2 | watchdogRuns << 3);
}

static uint32_t line_rate(void) {
  uint32_t brr = U_BRR(usart);
  /* The rate really in use, rounding of the divider included; 0 if the clock is unknown. */
  return brr ? usart_clock_of(RCC_CFGR) / brr : 0;
}

/* Answers a hello request and also serves, with sequence 0, as the unasked greeting at start-up. */
static void answer_hello(uint8_t sequence) {
  uint8_t p[TVXF_HELLO_SIZE];
  const uint8_t* uid = (const uint8_t*)chip->uniqueIdAddress;
  int i;
  p[0] = 'T';
  p[1] = 'V';
  p[2] = 'X';
  p[3] = 'F';
  p[4] = TVXF_PROTOCOL_VERSION;
  p[5] = usartNumber;
  put16(p + 6, TVX_CHIP);
  put32(p + 8, chip->pageSize);
  put16(p + 12, flashPages * chip->pageSize / 1024u);
  p[14] = TVXF_SLOTS;
  p[15] = state_bits();
  put16(p + 16, TVXF_MAX_WRITE);
  put32(p + 18, sysclk_of(RCC_CFGR));
  put32(p + 22, line_rate());
  for (i = 0; i < 12; ++i) p[26 + i] = uid[i];
  answer(TVXF_HELLO, TVXF_OK, sequence, p, sizeof p);
}

static void answer_failed(uint8_t command, uint8_t sequence) {
  uint8_t p[8];
  put32(p, failedAddress);
  put32(p + 4, failedStatus);
  answer(command, TVXF_FLASH_ERROR, sequence, p, sizeof p);
}

/* ------------------------------------------------------------------------ */
/* Requests */

static uint8_t check_range(uint32_t address, uint32_t length) {
  uint32_t end = address + length;
  /* Catches a sum that wraps: 0xFFFFFFF0 plus 0x20 gives 0x10, which would otherwise look like a
     low end address. */
  if (end < address) return TVXF_REFUSED_OUTSIDE_FLASH;
  /* Tested before the flash limits so that touching the option bytes, even by one byte, gets its
     own status. */
  if (address < TVX_OPTION_BYTES_BASE + TVX_OPTION_BYTES_SIZE && end > TVX_OPTION_BYTES_BASE)
    return TVXF_REFUSED_OPTION_BYTES;
  if (address < TVX_FLASH_BASE || end > flashEnd) return TVXF_REFUSED_OUTSIDE_FLASH;
  return TVXF_OK;
}

static uint8_t check_write(const uint8_t* p, uint16_t len) {
  uint32_t address, n, status;
  /* 4 address bytes followed by an even, non-zero number of data bytes, so 6 is the shortest valid
     length. */
  if (len < 6u || (len & 1u) || len - 4u > TVXF_MAX_WRITE) return TVXF_BAD_REQUEST;
  address = get32(p);
  n = len - 4u;
  if (address & 1u) return TVXF_BAD_REQUEST;
  status = check_range(address, n);
  if (status != TVXF_OK) return (uint8_t)status;
  /* Comparing the end is enough: a write that begins inside the settings pages also ends beyond
     appEnd. */
  if (keepSettings && address + n > appEnd) return TVXF_REFUSED_SETTINGS;
  return TVXF_OK;
}

static uint8_t check_erase(const uint8_t* p, uint16_t len) {
  uint32_t first, count;
  if (len != 5u) return TVXF_BAD_REQUEST;
  /* A mass erase cannot spare any page, so it is refused as a whole while the settings are to be
     kept. */
  if (p[0] == TVXF_ERASE_MASS) return keepSettings ? TVXF_REFUSED_SETTINGS : TVXF_OK;
  if (p[0] != TVXF_ERASE_PAGES) return TVXF_BAD_REQUEST;
  first = get16(p + 1);
  count = get16(p + 3);
  if (count == 0) return TVXF_BAD_REQUEST;
  /* Both values are at most 65535, so the 32-bit sum cannot wrap. With 128 pages, first 120 and
     count 8 just fits. */
  if (first + count > flashPages) return TVXF_REFUSED_OUTSIDE_FLASH;
  if (keepSettings && first + count > appPages) return TVXF_REFUSED_SETTINGS;
  return TVXF_OK;
}

static void do_crc(uint8_t sequence, const uint8_t* p, uint16_t len) {
  uint8_t out[TVXF_MAX_CRC_PAGES * 4];
  uint32_t first, count, i, w;
  if (len != 4u) return answer(TVXF_CRC, TVXF_BAD_REQUEST, sequence, 0, 0);
  first = get16(p);
  count = get16(p + 2);
  if (count == 0 || count > TVXF_MAX_CRC_PAGES)
    return answer(TVXF_CRC, TVXF_BAD_REQUEST, sequence, 0, 0);
  if (first + count > flashPages)
    return answer(TVXF_CRC, TVXF_REFUSED_OUTSIDE_FLASH, sequence, 0, 0);
  RCC_AHBENR |= RCC_AHBENR_CRCEN;
#if F3
  /* This chip's CRC unit has a programmable start value and polynomial; they are set to the ones
     fixed in the F1, so both chips give the same result for the same page. */
  CRC_INIT = 0xFFFFFFFFu;
  CRC_POL = 0x04C11DB7u;
#endif
  for (i = 0; i < count; ++i) {
    const volatile uint32_t* word =
        (const volatile uint32_t*)(TVX_FLASH_BASE + (first + i) * chip->pageSize);
    CRC_CR = 1u; /* RESET: DR back to its initial value; 32-bit, no reversal */
    for (w = 0; w < chip->pageSize / 4u; ++w) CRC_DR = word[w];
    put32(out + 4 * i, CRC_DR);
    /* service() does not run in this loop, so the watchdog is fed after each page. */
    watchdog_poll();
  }
  answer(TVXF_CRC, TVXF_OK, sequence, out, (uint16_t)(count * 4u));
}

static void do_read(uint8_t sequence, const uint8_t* p, uint16_t len) {
  uint32_t address, n, status;
  if (len != 6u) return answer(TVXF_READ, TVXF_BAD_REQUEST, sequence, 0, 0);
  address = get32(p);
  n = get16(p + 4);
  if (n == 0 || n > TVXF_MAX_READ) return answer(TVXF_READ, TVXF_BAD_REQUEST, sequence, 0, 0);
  status = check_range(address, n);
  if (status != TVXF_OK) return answer(TVXF_READ, (uint8_t)status, sequence, 0, 0);
  /* Sent straight from flash without a buffer; handle() has drained the queue first, so no
     operation is changing it meanwhile. */
  answer(TVXF_READ, TVXF_OK, sequence, (const uint8_t*)address, (uint16_t)n);
}

static void do_status(uint8_t sequence) {
  uint8_t p[12];
  p[0] = state_bits();
  p[1] = queueCount;
  put32(p + 2, failedAddress);
  put32(p + 6, failedStatus);
  put16(p + 10, repeatsSent);
  answer(TVXF_STATUS, TVXF_OK, sequence, p, sizeof p);
}

/* Plans the divider (and the PLL where the ROM's clock cannot reach the rate
 * within 1 %); 0 when nothing reaches it. */
static int plan_rate(uint32_t rate, Clocks* plan) {
  static const uint32_t cfgrs[2] = {0, CFGR_PLL48};
  int i;
  /* Also keeps a rate of 0 away from the divisions below. */
  if (rate < 1200u) return 0;
  for (i = 0; i < 2; ++i) {
    uint32_t cfgr, clock, brr, actual, off;
    /* The present clock is tried first, so the PLL is brought in only when the divider alone
       cannot do it. */
    if (i == 0) {
      cfgr = RCC_CFGR;
      *plan = clocks_now();
    } else {
      cfgr = (RCC_CFGR & ~CFGR_CLOCK_FIELDS) | cfgrs[1];
      plan->cfgr = cfgr;
      plan->cr = RCC_CR | RCC_CR_PLLON;
      plan->acr = (FLASH_ACR & ~7u) | 1u;
      /* The PLL's register cannot take the SWS field: its source is read back. */
      cfgr = (cfgr & ~0xCu) | (2u << 2);
    }
    clock = usart_clock_of(cfgr);
    if (clock == 0) continue;
    /* Rounded to the nearest divider. For 921600 baud, 8 MHz gives 9, too small; 48 MHz gives 52,
       really 923076 baud, 0.16 % off and accepted. */
    brr = (clock + rate / 2u) / rate;
    /* Below 16 the USART cannot take its 16 samples per bit, and the register holds 16 bits. */
    if (brr < 16u || brr > 0xFFFFu) continue;
    actual = clock / brr;
    off = actual > rate ? actual - rate : rate - actual;
    if (off * 100u > rate) continue;
    plan->brr = brr;
    return 1;
  }
  return 0;
}

static void do_set_baud(uint8_t sequence, const uint8_t* p, uint16_t len) {
  Clocks plan;
  uint8_t out[8];
  if (len != 4u) return answer(TVXF_SET_BAUD, TVXF_BAD_REQUEST, sequence, 0, 0);
  if (!plan_rate(get32(p), &plan))
    return answer(TVXF_SET_BAUD, TVXF_RATE_UNAVAILABLE, sequence, 0, 0);
  {
    /* usart_clock_of() goes by SWS, the source in effect, so the planned SW is copied there to
       work out the clock after the switch. */
    uint32_t cfgr = (plan.cfgr & ~0xCu) | ((plan.cfgr & 3u) << 2);
    uint32_t clock = usart_clock_of(cfgr);
    put32(out, clock / plan.brr);
    put32(out + 4, clock);
  }
  answer(TVXF_SET_BAUD, TVXF_OK, sequence, out, sizeof out);
  /* The answer must leave completely at the old rate, which is still what the host is listening
     at; only then may the clocks change. */
  usart_flush();
  prevClocks = clocks_now();
  clocks_apply(&plan);
  /* The core clock may have changed, so the length of a millisecond is worked out anew before the
     deadline is set from msNow. */
  time_restart();
  time_poll();
  rateState = RATE_SWITCHED;
  rateDeadline = msNow + TVXF_RATE_CONFIRM_MS;
}

static void rate_fall_back(void) {
  usart_flush();
  clocks_apply(&prevClocks);
  time_restart();
  time_poll();
  rateState = RATE_STEADY;
}

static void start_firmware(uint8_t sequence, const uint8_t* p, uint16_t len) {
  uint32_t table, sp, pc;
  if (len != 4u) return answer(TVXF_START, TVXF_BAD_REQUEST, sequence, 0, 0);
  table = get32(p);
  /* The first two words of the vector table are read below, so 8 bytes must lie in flash,
     word-aligned. */
  if ((table & 3u) || check_range(table, 8) != TVXF_OK)
    return answer(TVXF_START, TVXF_REFUSED_OUTSIDE_FLASH, sequence, 0, 0);
  sp = REG(table);
  pc = REG(table + 4u);
  /* The stack pointer may equal the end of RAM, as the stack grows down from it, and the entry
     address needs its Thumb bit. Erased flash reads 0xFFFFFFFF for both words and fails on the
     stack pointer. */
  if (sp <= TVX_RAM_BASE || sp > TVX_RAM_BASE + 512u * 1024u || !(pc & 1u) ||
      check_range(pc & ~1u, 2) != TVXF_OK)
    return answer(TVXF_START, TVXF_BAD_IMAGE, sequence, 0, 0);
  answer(TVXF_START, TVXF_OK, sequence, 0, 0);
  /* Answer first, then wait for it to go out: the clock change below would garble bytes still
     being sent. */
  usart_flush();
  FLASH_CR = CR_LOCK;
  clocks_apply(&romClocks);
  RCC_AHBENR = romAhbenr;
  SYST_CSR = 0;
  SYST_RVR = romSystRvr;
  SYST_CVR = 0;
  SYST_CSR = romSystCsr;
  /* From the first instruction on, the flasher's own stack is gone, so all values are in registers
     beforehand and nothing may follow the branch. */
  __asm__ volatile(
      "msr msp, %0\n"
      "msr primask, %2\n"
      "bx %1\n" ::"r"(sp),
      "r"(pc), "r"(romPrimask));
  for (;;) {
  }
}

/* The host is gone: let the flash finish what it does, leave its controller
 * locked and idle, and wait for the reset. */
static void stop_session(void) {
  while (FLASH_SR & SR_BSY) watchdog_poll();
  FLASH_SR = SR_EOP | SR_PGERR | SR_WRPRTERR;
  /* Writing LOCK alone also drops the program and erase mode bits. */
  FLASH_CR = CR_LOCK;
  queueCount = 0;
  slotFree = (1u << TVXF_SLOTS) - 1u;
  op.kind = OP_NONE;
  /* Nothing clears this: later requests get TVXF_STOPPED, while the main loop goes on feeding a
     running watchdog. */
  stopped = 1;
}

/* Takes over a slot whose check was correct. Each path must give the slot back, except for a
   queued erase or write, whose slot op_end() or fail() releases. */
static void handle(uint8_t slot) {
  uint8_t* f = slots[slot];
  uint8_t command = f[1], sequence = f[2], status = TVXF_OK;
  uint16_t len = (uint16_t)(f[3] | f[4] << 8);
  const uint8_t* p = f + TVXF_REQUEST_HEADER;
  int queued = 0, once = command == TVXF_ERASE || command == TVXF_WRITE || command == TVXF_SETUP ||
                         command == TVXF_START;

  if (stopped) {
    slotFree |= (uint8_t)(1u << slot);
    return answer(command, TVXF_STOPPED, sequence, 0, 0);
  }
  if (rateState == RATE_SWITCHED) {
    if (command != TVXF_HELLO) {
      slotFree |= (uint8_t)(1u << slot);
      return answer(command, TVXF_BAD_REQUEST, sequence, 0, 0);
    }
    rateState = RATE_TENTATIVE;
    slotFree |= (uint8_t)(1u << slot);
    answer_hello(sequence);
    time_poll();
    /* The hello's answer starts a fresh period in which the host must send one more request at the
       new rate. */
    rateDeadline = msNow + TVXF_RATE_CONFIRM_MS;
    return;
  }
  rateState = RATE_STEADY; /* any request at the new rate confirms it */

  if (once && haveLast && command == lastCommand && sequence == lastSequence) {
    /* The host did not hear the answer: it gets it again, nothing is done twice. */
    slotFree |= (uint8_t)(1u << slot);
    if (lastStatus == TVXF_FLASH_ERROR) return answer_failed(command, sequence);
    return answer(command, lastStatus, sequence, 0, 0);
  }

  switch (command) {
    case TVXF_HELLO:
      slotFree |= (uint8_t)(1u << slot);
      return answer_hello(sequence);
    case TVXF_SETUP:
      /* Setup is accepted once per session, so the protection of the settings cannot be changed
         later. */
      if (len != 1u || setUp)
        status = TVXF_BAD_REQUEST;
      else {
        setUp = 1;
        keepSettings = (p[0] & TVXF_SETUP_KEEP_SETTINGS) ? 1 : 0;
      }
      break;
    case TVXF_ERASE:
    case TVXF_WRITE:
      if (!setUp)
        status = TVXF_BAD_REQUEST;
      else if (failed)
        status = TVXF_FLASH_ERROR;
      else
        status = command == TVXF_ERASE ? check_erase(p, len) : check_write(p, len);
      if (status == TVXF_OK) {
        /* The place behind the last waiting entry: with 4 slots, head 3 and count 2 it is (3 + 2)
           % 4 = 1. The ring has one place per slot, so it cannot overflow. */
        queue[(queueHead + queueCount) % TVXF_SLOTS] = slot;
        ++queueCount;
        queued = 1;
      }
      break;
    default:
      /* p still points into the freed slot. That holds because slots are handed out only in
         receive(), which does not run again until this call returns. */
      slotFree |= (uint8_t)(1u << slot);
      drain();
      /* Status and rate changes still work after a flash failure, so the host can learn what
         happened. */
      if (failed && command != TVXF_STATUS && command != TVXF_SET_BAUD)
        return answer_failed(command, sequence);
      switch (command) {
        case TVXF_SET_BAUD:
          return do_set_baud(sequence, p, len);
        case TVXF_CRC:
          return do_crc(sequence, p, len);
        case TVXF_READ:
          return do_read(sequence, p, len);
        case TVXF_STATUS:
          return do_status(sequence);
        case TVXF_START:
          return start_firmware(sequence, p, len);
        default:
          return answer(command, TVXF_UNKNOWN_COMMAND, sequence, 0, 0);
      }
  }
  if (!queued) slotFree |= (uint8_t)(1u << slot);
  haveLast = 1;
  lastCommand = command;
  lastSequence = sequence;
  lastStatus = status;
  /* The answer promises room for the next request. */
  while (queued && slotFree == 0 && !failed) service();
  if (status == TVXF_FLASH_ERROR) return answer_failed(command, sequence);
  /* OK for an erase or write means accepted and queued, not done; a later failure is reported in
     the answer to a following request. */
  answer(command, status, sequence, 0, 0);
}

/* ------------------------------------------------------------------------ */
/* Receiving */

enum { RX_HUNT, RX_FRAME, RX_DISCARD };
/* rxSlot is meaningful only in RX_FRAME. RX_DISCARD drops bytes until the line has been quiet for
   TVXF_BYTE_GAP_MS. */
static uint8_t rxState, rxSlot;
static uint16_t rxHave, rxNeed;
static uint32_t rxCrc, rxLastMs;

static int take_slot(void) {
  int i;
  for (i = 0; i < (int)TVXF_SLOTS; ++i)
    if (slotFree & (1u << i)) {
      slotFree &= (uint8_t) ~(1u << i);
      return i;
    }
  return -1;
}

/* Command and sequence are echoed as received and may themselves be damaged; 0 stands for a byte
   that did not arrive. */
static void ask_repeat(uint8_t command, uint8_t sequence) {
  ++repeatsSent;
  answer(command, TVXF_REPEAT, sequence, 0, 0);
}

static void receive(uint8_t b) {
  rxLastMs = msNow;
  if (rxState == RX_DISCARD) return;
  if (rxState == RX_HUNT) {
    int s;
    if (b != TVXF_REQUEST_MARK) return;
    s = take_slot();
    if (s < 0) {
      rxState = RX_DISCARD;
      return;
    }
    rxSlot = (uint8_t)s;
    rxState = RX_FRAME;
    rxHave = 0;
    /* First just the header is awaited; once its length field is known, rxNeed grows to the whole
       frame. */
    rxNeed = TVXF_REQUEST_HEADER;
    rxCrc = 0xFFFFFFFFu;
  }
  {
    uint8_t* f = slots[rxSlot];
    f[rxHave++] = b;
    /* Leaves the check bytes themselves out of the CRC. While only the header is awaited nothing
       is subtracted, as the frame's end is not yet known. */
    if (rxHave <= rxNeed - (rxNeed > TVXF_REQUEST_HEADER ? TVXF_CHECK_SIZE : 0u))
      rxCrc = crc_byte(rxCrc, b);
    if (rxHave == TVXF_REQUEST_HEADER && rxNeed == TVXF_REQUEST_HEADER) {
      uint16_t len = (uint16_t)(f[3] | f[4] << 8);
      /* With such a length the frame's end cannot be found and it would not fit the slot, so the
         receiver waits for silence and then asks for a repeat. */
      if (len > TVXF_MAX_PAYLOAD) {
        slotFree |= (uint8_t)(1u << rxSlot);
        rxState = RX_DISCARD;
        return;
      }
      rxNeed = (uint16_t)(TVXF_REQUEST_HEADER + len + TVXF_CHECK_SIZE);
      return;
    }
    if (rxHave < rxNeed) return;
    /* Set before handle() runs, because from here on the slot belongs to handle() and no longer to
       the receiver. */
    rxState = RX_HUNT;
    if (get32(f + rxNeed - TVXF_CHECK_SIZE) != rxCrc) {
      slotFree |= (uint8_t)(1u << rxSlot);
      ask_repeat(f[1], f[2]);
      return;
    }
    handle(rxSlot);
  }
}

static void receive_timeouts(void) {
  /* The unsigned difference stays right when msNow wraps. */
  if (rxState == RX_FRAME && msNow - rxLastMs > TVXF_BYTE_GAP_MS) {
    uint8_t* f = slots[rxSlot];
    slotFree |= (uint8_t)(1u << rxSlot);
    rxState = RX_HUNT;
    ask_repeat(rxHave > 1 ? f[1] : 0, rxHave > 2 ? f[2] : 0);
  } else if (rxState == RX_DISCARD && msNow - rxLastMs > TVXF_BYTE_GAP_MS) {
    rxState = RX_HUNT;
    ask_repeat(0, 0);
  }
}

/* Drops a half-received frame without asking for a repeat; used before falling back, when the
   bytes came in at a rate that is being given up. */
static void rx_reset(void) {
  if (rxState == RX_FRAME) slotFree |= (uint8_t)(1u << rxSlot);
  rxState = RX_HUNT;
}

/* ------------------------------------------------------------------------ */

static int usart_enabled(uint32_t base) { return (U_CR1(base) & CR1_UE) && U_BRR(base) != 0; }

void flasher_main(void) {
  uint32_t flashKiB;
  __asm__ volatile("mrs %0, primask" : "=r"(romPrimask));
  __asm__ volatile("cpsid i");

  romAhbenr = RCC_AHBENR;
  romSystCsr = SYST_CSR;
  romSystRvr = SYST_RVR;
  SYST_CSR = 0;
  /* The full 24-bit range, which the mask in time_poll() relies on. */
  SYST_RVR = 0xFFFFFFu;
  SYST_CVR = 0;
  SYST_CSR = 5u; /* core clock, no interrupt, on */
  tickLast = SYST_CVR;
  time_restart();

  /* With this option bit clear, the watchdog is started by hardware at reset and cannot be
     stopped, so the flasher has to feed it. */
  watchdogRuns = (FLASH_OBR & chip->obrWatchdogSoftwareBit) ? 0 : 1;
  flashKiB = *(const volatile uint16_t*)chip->flashSizeRegister;
  flashEnd = TVX_FLASH_BASE + flashKiB * 1024u;
  flashPages = flashKiB * 1024u / chip->pageSize;
  /* Stays at 0 on a flash no larger than the settings area, where the subtraction would wrap. */
  appPages = flashPages > TVX_SETTINGS_PAGES ? flashPages - TVX_SETTINGS_PAGES : 0;
  appEnd = TVX_FLASH_BASE + appPages * chip->pageSize;

  usart = USART1_BASE;
  usartNumber = 1;
#if F3
  if (!usart_enabled(USART1_BASE) && usart_enabled(USART2_BASE)) {
    usart = USART2_BASE;
    usartNumber = 2;
  } else if (usart_enabled(USART1_BASE) && usart_enabled(USART2_BASE)) {
    /* Both are up: greet on both at once (the host may answer as soon as its
     * greeting has ended), keep the one the host answers on. The greeting
     * names USART 0: not chosen yet. */
    usartAlso = USART2_BASE;
    usartNumber = 0;
    romClocks = clocks_now();
    answer_hello(0);
    usartAlso = 0;
    usartNumber = 1;
    for (;;) {
      service();
      /* Only the flag is looked at; the byte stays in the USART for usart_get(), as it is the
         first one of the host's request. */
      if (usart_status(USART1_BASE) & ST_RXNE) break;
      if (usart_status(USART2_BASE) & ST_RXNE) {
        usart = USART2_BASE;
        usartNumber = 2;
        break;
      }
    }
    goto greeted;
  }
#else
  (void)usart_enabled;
#endif
  romClocks = clocks_now();
  answer_hello(0);
#if F3
greeted:
  /* Taken again now that the USART is chosen, since the saved divider must be the one of the USART
     in use. */
  romClocks = clocks_now();
#endif
  time_poll();
  lastAnswerMs = msNow;

  for (;;) {
    int b;
    service();
    b = usart_get();
    if (b >= 0) receive((uint8_t)b);
    receive_timeouts();
    /* The signed difference works across a wrap of msNow, as long as the two are less than 2^31 ms
       apart. */
    if (rateState != RATE_STEADY && (int32_t)(msNow - rateDeadline) > 0) {
      rx_reset();
      rate_fall_back();
      /* Gives the host a full session timeout to find the flasher again at the old rate. */
      lastAnswerMs = msNow;
    }
    /* A session does not end in the middle of a frame; receive_timeouts() first brings a
       broken-off one back to RX_HUNT. */
    if (!stopped && rxState == RX_HUNT && msNow - lastAnswerMs > TVXF_SESSION_TIMEOUT_MS)
      stop_session();
  }
}
