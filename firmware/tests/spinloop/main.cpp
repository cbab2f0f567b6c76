// spinloop: a CPU-bound load that stays in registers, for measuring the virtual board's raw
// instruction rate. After the clock set-up it spins for ever in a four-instruction loop that
// touches no memory (compare busyloop, whose counter lives in RAM).
#include "system_stm32f4xx.h"

int main(void) {
    SystemInit();

    __asm volatile("    movs r0, #0     \n"
                   "    movs r1, #0     \n"
                   "1:  adds r0, r0, #1 \n"
                   "    eors r1, r1, r0 \n"
                   "    adds r1, r1, #3 \n"
                   "    b 1b            \n" ::
                       : "r0", "r1", "cc");
    for (;;) {
    }
}
