// pwmchannels: pulsebank's DMA_PWM_SET over all sixteen channels, for the host test: every channel
// at 100 of 100 slots (always high), then every channel at 0 (never). `phase` is 1 after the first
// call and 2 after the second.
#include <stdint.h>

#define main pulsebank_main
#include "../../examples/pulsebank/main.cpp"
#undef main

extern "C" {
volatile uint32_t phase;
}

namespace {

void set_all(uint16_t duty) {
    volatile uint16_t values[16];
    for (uint16_t n = 0; n < 16; n++) {
        values[n] = duty;
    }
    DMA_PWM_SET(values);
}

} // namespace

int main(void) {
    SystemInit();
    DMA_PWM_INIT();
    set_all(100);
    phase = 1;
    set_all(0);
    phase = 2;
    while (1) {
    }
}
