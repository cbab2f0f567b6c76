// busyloop: a CPU-bound load for measuring how fast the virtual board runs code. After the clock set-up
// it increments busyloop_passes for ever; the counter's growth per simulated (or host) second is the
// figure of merit. Each pass is one load, one add, one store and one branch.
#include <stdint.h>

#include "system_stm32f4xx.h"

extern "C" {
// Passes of the loop so far (wraps after 2^32). Zero-initialised: in .bss.
volatile uint32_t busyloop_passes;
}

int main(void) {
    SystemInit();

    while (1) {
        busyloop_passes = busyloop_passes + 1;
    }
}
