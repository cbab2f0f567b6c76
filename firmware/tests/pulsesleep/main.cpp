// pulsebank's own set-up and pattern, with a main loop that sleeps in WFI instead of spinning: the
// stream runs on while the core sleeps. SysTick wakes it about every 0.4 ms (at a different point of
// the pattern each time), and its handler switches a long second pulse of PA0 on or off, so the
// pattern changes under the running stream at every wake-up.
#include <stdint.h>

#define main pulsebank_main
#include "../../examples/pulsebank/main.cpp"
#undef main

extern "C" void SysTick_Handler(void) {
    for (uint16_t x = 53; x < 99; x++) {
        Pwm_Memory[x] = static_cast<uint16_t>(Pwm_Memory[x] ^ 1U);
    }
}

namespace {

// SysTick from the 168 MHz core clock, interrupting every `cycles`.
void start_systick(uint32_t cycles) {
    volatile uint32_t *const systick = reinterpret_cast<volatile uint32_t *>(0xE000E010);
    systick[1] = cycles - 1; // LOAD
    systick[2] = 0;          // VAL
    systick[0] = 7;          // ENABLE | TICKINT | CLKSOURCE = core clock
}

} // namespace

int main(void) {
    SystemInit();
    DMA_PWM_INIT();

    // PA0-PA5 at 1, 11, 21, 31, 41 and 51 of 100 slots.
    volatile uint16_t duties[16];
    for (uint16_t n = 0; n < 16; n++) {
        duties[n] = n < 6 ? static_cast<uint16_t>(1 + 10 * n) : 0;
    }
    DMA_PWM_SET(duties);

    start_systick(67733);
    while (1) {
        __asm volatile("wfi");
    }
}
