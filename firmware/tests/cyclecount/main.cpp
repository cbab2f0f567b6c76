// cyclecount: the firmware times itself with the DWT's cycle counter through the core register
// header. The timed stretches are written in assembly so that the instructions between the two
// reads of CYCCNT are known exactly: a countdown loop (which the board may solve instead of
// running), the same with each read sharing its block with a store, a counter that stands while
// CYCCNTENA or TRCENA is clear, a wrap past 2^32, and a delay that polls the counter. The host
// reads the figures from cycle_report; afterwards the core sleeps with the counter running.
#include <stdint.h>

#include "cortex_m4.h"
#include "system_stm32f4xx.h"

// The CoreSight lock access and status registers at the end of the DWT's 4 KiB block.
#define DWT_LAR (*(volatile uint32_t *)(DWT_BASE + 0xFB0UL))
#define DWT_LSR (*(volatile uint32_t *)(DWT_BASE + 0xFB4UL))

extern "C" {

struct CycleReport {
    uint32_t ctrl_at_reset;    // DWT_CTRL before anything touched it
    uint32_t ctrl_counting;    // ... with CYCCNTENA set
    uint32_t lsr;              // the CoreSight lock status after writing the unlock key
    uint32_t countdown;        // from the read in front of a 1000-pass countdown to the read after it
    uint32_t countdown_shared; // the same, each read in a block with a store in front of it
    uint32_t stopped;          // counts seen across work with CYCCNTENA clear
    uint32_t untraced;         // ... with CYCCNTENA set but TRCENA clear
    uint32_t wrapped;          // read 21 instructions after writing 0xFFFFFFF0
    uint32_t delay;            // cycles a delay of kDelayCycles polling CYCCNT took, as counted
    uint32_t done;
};
volatile CycleReport cycle_report;
volatile uint32_t sink;

constexpr uint32_t kCountdownPasses = 1000;
constexpr uint32_t kDelayCycles = 100000;
constexpr uint32_t kUnlockKey = 0xC5ACCE55;

// Two instructions a pass; the first read is counted, the second is not.
uint32_t time_countdown(volatile uint32_t *cyccnt, uint32_t passes) {
    uint32_t t0, t1;
    __asm volatile("ldr %0, [%2]\n"
                   "1: subs %3, %3, #1\n"
                   "bne 1b\n"
                   "ldr %1, [%2]\n"
                   : "=&r"(t0), "=&r"(t1), "+r"(cyccnt), "+r"(passes)
                   :
                   : "cc", "memory");
    return t1 - t0;
}

// As time_countdown with a store in front of each read: one more instruction between the reads.
uint32_t time_countdown_shared(volatile uint32_t *cyccnt, uint32_t passes, volatile uint32_t *to) {
    uint32_t t0, t1;
    __asm volatile("str %3, [%4]\n"
                   "ldr %0, [%2]\n"
                   "1: subs %3, %3, #1\n"
                   "bne 1b\n"
                   "str %3, [%4]\n"
                   "ldr %1, [%2]\n"
                   : "=&r"(t0), "=&r"(t1), "+r"(cyccnt), "+r"(passes), "+r"(to)
                   :
                   : "cc", "memory");
    return t1 - t0;
}

// Writes `from` to CYCCNT and reads it back 21 instructions later (the store and 20 NOPs).
uint32_t read_after_write(volatile uint32_t *cyccnt, uint32_t from) {
    uint32_t t;
    __asm volatile("str %2, [%1]\n"
                   ".rept 20\n"
                   "nop\n"
                   ".endr\n"
                   "ldr %0, [%1]\n"
                   : "=&r"(t), "+r"(cyccnt)
                   : "r"(from)
                   : "memory");
    return t;
}

// The difference of two reads with a countdown between them.
uint32_t standing(volatile uint32_t *cyccnt) {
    const uint32_t before = *cyccnt;
    time_countdown(&sink, 100);
    return *cyccnt - before;
}

int main(void) {
    cycle_report.ctrl_at_reset = DWT->CTRL;
    SystemInit();
    DWT_LAR = kUnlockKey;
    cycle_report.lsr = DWT_LSR;
    f4kit_cycle_counter_start();
    cycle_report.ctrl_counting = DWT->CTRL;

    cycle_report.countdown = time_countdown(&DWT->CYCCNT, kCountdownPasses);
    cycle_report.countdown_shared = time_countdown_shared(&DWT->CYCCNT, kCountdownPasses, &sink);

    DWT->CTRL &= ~DWT_CTRL_CYCCNTENA;
    cycle_report.stopped = standing(&DWT->CYCCNT);
    DWT->CTRL |= DWT_CTRL_CYCCNTENA;
    CoreDebug->DEMCR &= ~CoreDebug_DEMCR_TRCENA;
    cycle_report.untraced = standing(&DWT->CYCCNT);
    CoreDebug->DEMCR |= CoreDebug_DEMCR_TRCENA;

    cycle_report.wrapped = read_after_write(&DWT->CYCCNT, 0xFFFFFFF0U);

    const uint32_t start = DWT->CYCCNT;
    while (DWT->CYCCNT - start < kDelayCycles) {
    }
    cycle_report.delay = DWT->CYCCNT - start;

    cycle_report.done = 1;
    for (;;)
        __WFI();
}

} // extern "C"
