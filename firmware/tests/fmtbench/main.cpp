// fmtbench: the cost of sprintf(buf, "%d", 2954), built three ways from this one source:
//   FMTBENCH_COMPACT  the compact formatter (printf.h)
//   FMTBENCH_NANO     newlib-nano's sprintf
//   otherwise         an sprintf that formats nothing, the baseline for the flash each formatter adds
// The host counts the instructions between writes to GPIOD BSRR (bench_mark): two marks back to back,
// then kCalls calls in a row, then a third mark. Then the image parks.
#include <stdint.h>

#include "stm32f4xx.h"
#include "stm32f4xx_rcc.h"

#if defined(FMTBENCH_COMPACT)
#include "printf.h"
#elif defined(FMTBENCH_NANO)
#include <stdio.h>
#else
extern "C" int sprintf(char *pStr, const char *pFormat, ...);
extern "C" __attribute__((noinline)) int sprintf(char *pStr, const char *pFormat, ...) {
    (void)pFormat;
    pStr[0] = 0;
    return 0;
}
#endif

extern "C" {
char bench_text[20];
volatile int bench_result;
void bench_mark(void) __attribute__((noinline));

void bench_mark(void) {
    GPIOD->BSRR = 1U << 12;
}
}

namespace {

constexpr int kCalls = 16;

template <int N> __attribute__((always_inline)) inline void format_many() {
    if constexpr (N > 0) {
        bench_result = sprintf(bench_text, "%d", 2954);
        format_many<N - 1>();
    }
}

} // namespace

int main(void) {
    RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOD, ENABLE);
    bench_mark();
    bench_mark();
    format_many<kCalls>();
    bench_mark();
    for (;;) {
    }
}
