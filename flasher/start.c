/* The flasher's vector table and entry: GO takes the stack pointer from the
 * first word and jumps to the second. RAM holds whatever the ROM left there,
 * so the zero-initialised variables are cleared first. */
#include <stddef.h>
#include <stdint.h>

extern uint32_t __bss_start__, __bss_end__, __stack_top__;
void flasher_main(void);
void flasher_entry(void);

__attribute__((section(".vectors"), used)) static void* const vectors[2] = {&__stack_top__,
                                                                            (void*)flasher_entry};

void flasher_entry(void) {
  uint32_t* p;
  for (p = &__bss_start__; p < &__bss_end__; ++p) *(volatile uint32_t*)p = 0;
  flasher_main();
  for (;;) {
  }
}

/* The compiler may copy and clear structures with these. */
void* memcpy(void* dest, const void* src, size_t n) {
  volatile uint8_t* d = dest;
  const uint8_t* s = src;
  while (n--) *d++ = *s++;
  return dest;
}

void* memset(void* dest, int c, size_t n) {
  volatile uint8_t* d = dest;
  while (n--) *d++ = (uint8_t)c;
  return dest;
}
