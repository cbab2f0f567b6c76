// nohandler: a TIM2 handler written without C linkage, as a C++ newcomer writes it. Its name in the
// image is the C++ one, so TIM2's slot keeps the start-up code's Default_Handler: pending the line
// parks the core there, in exception 44. The f4sim messages must say which exception that was.
#include "cortex_m4.h"

volatile unsigned tim2_runs;

void TIM2_IRQHandler(void) { // missing extern "C": never called
    tim2_runs = tim2_runs + 1;
}

extern "C" int main(void) {
    NVIC_EnableIRQ(TIM2_IRQn);
    NVIC_SetPendingIRQ(TIM2_IRQn);
    for (;;) {
    }
}
