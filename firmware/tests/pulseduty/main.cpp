// pulsebank's own set-up and DMA_PWM_SET, driven with the duty values at the edges of their range and
// then called a second time with others while the stream runs. `phase` tells the host test where the
// program is: 1 after the first pattern, 2 when the second call begins, 3 when it has returned.
#include <stdint.h>

#define main pulsebank_main
#include "../../examples/pulsebank/main.cpp"
#undef main

extern "C" {
volatile uint32_t phase;
}

namespace {

void set_duties(const uint16_t (&duties)[6]) {
    volatile uint16_t values[16];
    for (uint16_t n = 0; n < 16; n++) {
        values[n] = n < 6 ? duties[n] : 0;
    }
    DMA_PWM_SET(values);
}

} // namespace

int main(void) {
    SystemInit();
    DMA_PWM_INIT();

    set_duties({0, 1, 99, 100, 65535, 50});
    phase = 1;
    // A few hundred microseconds of the first pattern.
    for (volatile uint32_t wait = 0; wait < 20000; wait++) {
    }
    phase = 2;
    set_duties({50, 0, 1, 99, 100, 65535});
    phase = 3;

    while (1) {
    }
}
