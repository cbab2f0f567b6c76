// cyclekernels: small kernels whose cycle counts the Cortex-M4 Technical Reference Manual gives, each
// timed by the firmware itself with the DWT's cycle counter at 168 MHz (the kit's SystemInit: five
// flash wait states, instruction and data caches on, prefetch off).
//
// Every timed part is assembly, so the instruction sequence, and where each instruction lies (word
// alignment, 16-byte flash lines), is known. A kernel function reads CYCCNT, runs its loop `passes`
// times and reads CYCCNT again. main() calls each one four times: twice to warm the caches, then with
// kShortPasses and with kLongPasses; the host takes the difference of the last two, so the calls, the
// reads and the loop's last (not taken) branch cancel and what is left is whole passes.
//
// The exception kernel instead reads the counter at each edge (in front of the SVC, as the handler's
// first instruction, in front of its return, as the first instruction back in thread mode) and keeps
// the raw counts; it runs four times and keeps the last (after a loop that has thrashed the cache,
// round-robin replacement takes three rounds to bring its few lines back for good).
//
// The host reads the figures from the cycles_* words; kernels_done is 1 when all are in.
#include <stdint.h>

#include "cortex_m4.h"
#include "system_stm32f4xx.h"

extern "C" {

// The frame of a timed loop: r5 counts the passes, r4 holds CYCCNT's address and r6 the first read.
// The body may use r0-r3, r12 and lr; CYC_END leaves the cycles in r0.
__asm__(R"(
    .syntax unified
    .thumb

    .macro KERNEL name
    .section .text.\name, "ax", %progbits
    .balign 16
    .global \name
    .thumb_func
    .type \name, %function
\name:
    push {r4-r7, lr}
    mov r5, r0
    movw r4, #0x1004          @ DWT_CYCCNT, 0xE0001004
    movt r4, #0xE000
    ldr r6, [r4]
    .endm

    .macro KERNEL_END name
    ldr r0, [r4]
    subs r0, r0, r6
    pop {r4-r7, pc}
    .size \name, . - \name
    .endm

@ The kit's Delay() as GCC compiles it at -Os: the count lives in a stack slot, so each pass loads it,
@ decrements it, stores it back and compares the old value with 0. nCount = n runs n + 1 passes.
    KERNEL kernel_delay_loop
    sub sp, #8
    str r5, [sp, #4]
    .balign 16
1:  ldr r3, [sp, #4]
    subs r2, r3, #1
    str r2, [sp, #4]
    cmp r3, #0
    bne 1b
    add sp, #8
    KERNEL_END kernel_delay_loop

@ Three calls deep: push with lr, call, pop with pc, and a leaf that returns with bx lr. Every function
@ starts on a word, and each BL of the loop sits on a word, so every direct branch's target is a
@ 16-bit instruction or a word-aligned 32-bit one.
    KERNEL kernel_call_chain
    .balign 4
1:  bl chain_outer
    subs r5, #1
    bne 1b
    KERNEL_END kernel_call_chain

    .balign 4
    .thumb_func
chain_outer:
    push {r4, lr}
    bl chain_middle
    pop {r4, pc}

    .balign 4
    .thumb_func
chain_middle:
    push {r4, r5, lr}
    bl chain_leaf
    pop {r4, r5, pc}

    .balign 4
    .thumb_func
chain_leaf:
    bx lr

@ A divide then a square root of its result: each waits for the one before, so nothing overlaps.
@ 2 / 1 and then square roots: the values stay finite and normal (they converge on 1).
    KERNEL kernel_fp_divide
    vmov.f32 s0, #2.0
    vmov.f32 s1, #1.0
    .balign 4
1:  vdiv.f32 s0, s0, s1
    vsqrt.f32 s0, s0
    subs r5, #1
    bne 1b
    KERNEL_END kernel_fp_divide

@ Four divisions of r1 by r2 a pass (the operands are the second and third arguments).
    .macro DIVIDE name, op
    KERNEL \name
    .balign 4
1:  \op r3, r1, r2
    \op r3, r1, r2
    \op r3, r1, r2
    \op r3, r1, r2
    subs r5, #1
    bne 1b
    KERNEL_END \name
    .endm
    DIVIDE kernel_udiv, udiv
    DIVIDE kernel_sdiv, sdiv

@ A straight run of NOPs closed by a counted branch back, starting on a 16-byte flash line and filling
@ whole lines: `nops` + 3 halfwords (subs, bne.w) = `lines` * 8.
    .macro NOP_LOOP name, nops
    KERNEL \name
    .balign 16
1:  .rept \nops
    nop
    .endr
    subs r5, #1
    bne.w 1b
    KERNEL_END \name
    .endm
    NOP_LOOP kernel_flash_large, 1021   @ 2 KiB, 128 lines: twice the instruction cache
    NOP_LOOP kernel_flash_small, 253    @ 512 bytes, 32 lines: half of it

@ kernel_exception(counts, store_to, store_value): SVC, and the handler stores store_value at store_to
@ (PENDSVSET to ICSR makes PendSV tail-chain onto the SVC handler's return; a store to a spare word
@ does not). The reads land in registers the exception entry does not stack (r4-r9) and counts[]
@ gets, in order: t0 in front of the SVC, t1 the SVC handler's first instruction, t2 in front of its
@ return, tp PendSV's first instruction, tq in front of PendSV's return, t3 the first instruction
@ back in thread mode (tp and tq stay 0 when PendSV does not run).
    .section .text.kernel_exception, "ax", %progbits
    .balign 16
    .global kernel_exception
    .thumb_func
    .type kernel_exception, %function
kernel_exception:
    push {r4-r9, lr}
    mov r12, r2
    mov r2, r1
    movw r1, #0x1004
    movt r1, #0xE000
    movs r4, #0
    movs r5, #0
    mov r8, r4
    mov r9, r4
    ldr r6, [r1]              @ t0
    svc #0
    ldr r7, [r1]              @ t3
    str r6, [r0]
    str r4, [r0, #4]
    str r5, [r0, #8]
    str r8, [r0, #12]
    str r9, [r0, #16]
    str r7, [r0, #20]
    pop {r4-r9, pc}
    .size kernel_exception, . - kernel_exception

    .balign 4
    .global SVC_Handler
    .thumb_func
    .type SVC_Handler, %function
SVC_Handler:
    ldr r4, [r1]              @ t1
    str r12, [r2]
    movs r3, #0               @ keeps the next load from pairing with the store
    ldr r5, [r1]              @ t2
    bx lr
    .size SVC_Handler, . - SVC_Handler

    .balign 4
    .global PendSV_Handler
    .thumb_func
    .type PendSV_Handler, %function
PendSV_Handler:
    ldr r8, [r1]              @ tp
    movs r3, #0
    ldr r9, [r1]              @ tq
    bx lr
    .size PendSV_Handler, . - PendSV_Handler

    .text
)");

uint32_t kernel_delay_loop(uint32_t passes, uint32_t, uint32_t);
uint32_t kernel_call_chain(uint32_t passes, uint32_t, uint32_t);
uint32_t kernel_fp_divide(uint32_t passes, uint32_t, uint32_t);
uint32_t kernel_udiv(uint32_t passes, uint32_t dividend, uint32_t divisor);
uint32_t kernel_sdiv(uint32_t passes, uint32_t dividend, uint32_t divisor);
uint32_t kernel_flash_large(uint32_t passes, uint32_t, uint32_t);
uint32_t kernel_flash_small(uint32_t passes, uint32_t, uint32_t);
void kernel_exception(volatile uint32_t *counts, volatile uint32_t *store_to, uint32_t store_value);

constexpr uint32_t kShortPasses = 4, kLongPasses = 36;
constexpr int kQuotientWidths = 33; // 0 to 32 bits

// For each kernel, the cycles of kShortPasses and of kLongPasses passes.
volatile uint32_t cycles_passes[2];
volatile uint32_t cycles_delay_loop[2];
volatile uint32_t cycles_call_chain[2];
volatile uint32_t cycles_fp_divide[2];
volatile uint32_t cycles_udiv[kQuotientWidths][2]; // by the quotient's width in bits
volatile uint32_t cycles_sdiv[kQuotientWidths][2];
volatile uint32_t cycles_flash_large[3][2]; // ICEN on, ICEN off, ICEN off with PRFTEN on
volatile uint32_t cycles_flash_small[3][2];
// The exception kernel's six counts: SVC alone, SVC with PendSV tail-chained, and SVC alone once the
// thread has an FP context (CONTROL.FPCA set, so the entry reserves the FP frame, lazily).
volatile uint32_t cycles_exception[3][6];
volatile uint32_t kernels_acr;     // FLASH_ACR as SystemInit left it
volatile uint32_t kernels_control; // CONTROL at the first exceptions (FPCA, bit 2, clear)
volatile uint32_t kernels_done;

volatile uint32_t spare_word;

using Kernel = uint32_t (*)(uint32_t, uint32_t, uint32_t);

// Two calls first: the first brings the kernel's lines into the instruction cache, the second
// those the first evicted (round-robin replacement can take a line of the caller's), so that both
// timed calls start from the same cache contents.
void time_kernel(volatile uint32_t *out, Kernel kernel, uint32_t a = 0, uint32_t b = 0) {
    kernel(kShortPasses, a, b);
    kernel(kShortPasses, a, b);
    out[0] = kernel(kShortPasses, a, b);
    out[1] = kernel(kLongPasses, a, b);
}

void time_exception(volatile uint32_t *out, volatile uint32_t *store_to, uint32_t store_value) {
    for (int round = 0; round < 4; ++round)
        kernel_exception(out, store_to, store_value);
}

// Operands whose quotient is `width` bits wide: all ones over a power of two (unsigned), the most
// negative number over a negative power of two (signed, both operands negative). Width 0: 5 / 7.
void quotient_operands(int width, bool is_signed, uint32_t &dividend, uint32_t &divisor) {
    if (width == 0) {
        dividend = 5;
        divisor = is_signed ? static_cast<uint32_t>(-7) : 7;
    } else if (!is_signed) {
        dividend = 0xFFFFFFFFU;
        divisor = 1U << (32 - width); // quotient 2^width - 1
    } else {
        dividend = 0x80000000U;                              // -2^31
        divisor = width == 32 ? 1 : 0U - (1U << (32 - width)); // -2^(32-width): quotient 2^(width-1)
    }
}

int main(void) {
    SystemInit();
    f4kit_cycle_counter_start();
    kernels_acr = FLASH->ACR;
    kernels_control = __get_CONTROL();
    cycles_passes[0] = kShortPasses;
    cycles_passes[1] = kLongPasses;

    time_exception(cycles_exception[0], &spare_word, 0);
    time_exception(cycles_exception[1], &SCB->ICSR, SCB_ICSR_PENDSVSET);

    time_kernel(cycles_delay_loop, kernel_delay_loop);
    time_kernel(cycles_call_chain, kernel_call_chain);
    time_kernel(cycles_fp_divide, kernel_fp_divide);
    for (int width = 0; width < kQuotientWidths; ++width) {
        uint32_t dividend, divisor;
        quotient_operands(width, false, dividend, divisor);
        time_kernel(cycles_udiv[width], kernel_udiv, dividend, divisor);
        quotient_operands(width, true, dividend, divisor);
        time_kernel(cycles_sdiv[width], kernel_sdiv, dividend, divisor);
    }

    const uint32_t acr = kernels_acr;
    const uint32_t flash_setups[3] = {acr | FLASH_ACR_ICEN, acr & ~FLASH_ACR_ICEN,
                                      (acr & ~FLASH_ACR_ICEN) | FLASH_ACR_PRFTEN};
    for (int setup = 0; setup < 3; ++setup) {
        FLASH->ACR = flash_setups[setup];
        time_kernel(cycles_flash_large[setup], kernel_flash_large);
        time_kernel(cycles_flash_small[setup], kernel_flash_small);
    }
    FLASH->ACR = acr;

    // The FP kernel above left CONTROL.FPCA set: the thread has an FP context now.
    time_exception(cycles_exception[2], &spare_word, 0);

    kernels_done = 1;
    for (;;)
        __WFI();
}

} // extern "C"
