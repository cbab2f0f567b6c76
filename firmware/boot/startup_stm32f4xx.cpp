// Start-up of every f4kit image on the STM32F40x: the stack, the vector table and the reset routine.
//
// At reset the Cortex-M4 loads SP from word 0 of the table and jumps to word 1; the chip aliases the start
// of flash at address 0 when it boots from flash, so the table lives at 0x08000000 (section .isr_vector,
// placed first by the linker script). SystemInit later points VTOR at the same place.
//
// STACK_WORDS (the size of pulStack in 32-bit words) is given per image by the build.

#include <stdint.h>

#ifndef STACK_WORDS
#error "STACK_WORDS must be defined: the size of pulStack in 32-bit words"
#endif

static_assert(STACK_WORDS > 0 && STACK_WORDS % 2 == 0, "the stack must be a whole number of 8-byte units");

extern "C" {

// Symbols of the linker script. Only their addresses mean something.
extern unsigned long _sidata; // initial values of .data, in flash
extern unsigned long _sdata;  // start of .data in RAM
extern unsigned long _edata;  // end of .data
extern unsigned long _sbss;   // start of .bss
extern unsigned long _ebss;   // end of .bss

// The stack. Nothing uses it by name: it reserves the RAM, and its end is the initial stack pointer.
// The AAPCS wants SP 8-byte aligned at public interfaces, so the array starts on an 8-byte boundary and
// is a whole number of double words long.
__attribute__((section(".co_stack"), aligned(8))) unsigned long pulStack[STACK_WORDS];

void Default_Reset_Handler(void);
static void Default_Handler(void);

// Every handler name stands for Default_Handler unless the image defines a function of that name.
#define F4KIT_WEAK_HANDLER(name) void name(void) __attribute__((weak, nothrow, alias("Default_Handler")))

void Reset_Handler(void) __attribute__((weak, nothrow, alias("Default_Reset_Handler")));
F4KIT_WEAK_HANDLER(NMI_Handler);
F4KIT_WEAK_HANDLER(HardFault_Handler);
F4KIT_WEAK_HANDLER(MemManage_Handler);
F4KIT_WEAK_HANDLER(BusFault_Handler);
F4KIT_WEAK_HANDLER(UsageFault_Handler);
F4KIT_WEAK_HANDLER(SVC_Handler);
F4KIT_WEAK_HANDLER(DebugMon_Handler);
F4KIT_WEAK_HANDLER(PendSV_Handler);
F4KIT_WEAK_HANDLER(SysTick_Handler);
F4KIT_WEAK_HANDLER(WWDG_IRQHandler);
F4KIT_WEAK_HANDLER(PVD_IRQHandler);
F4KIT_WEAK_HANDLER(TAMP_STAMP_IRQHandler);
F4KIT_WEAK_HANDLER(RTC_WKUP_IRQHandler);
F4KIT_WEAK_HANDLER(FLASH_IRQHandler);
F4KIT_WEAK_HANDLER(RCC_IRQHandler);
F4KIT_WEAK_HANDLER(EXTI0_IRQHandler);
F4KIT_WEAK_HANDLER(EXTI1_IRQHandler);
F4KIT_WEAK_HANDLER(EXTI2_IRQHandler);
F4KIT_WEAK_HANDLER(EXTI3_IRQHandler);
F4KIT_WEAK_HANDLER(EXTI4_IRQHandler);
F4KIT_WEAK_HANDLER(DMA1_Stream0_IRQHandler);
F4KIT_WEAK_HANDLER(DMA1_Stream1_IRQHandler);
F4KIT_WEAK_HANDLER(DMA1_Stream2_IRQHandler);
F4KIT_WEAK_HANDLER(DMA1_Stream3_IRQHandler);
F4KIT_WEAK_HANDLER(DMA1_Stream4_IRQHandler);
F4KIT_WEAK_HANDLER(DMA1_Stream5_IRQHandler);
F4KIT_WEAK_HANDLER(DMA1_Stream6_IRQHandler);
F4KIT_WEAK_HANDLER(ADC_IRQHandler);
F4KIT_WEAK_HANDLER(CAN1_TX_IRQHandler);
F4KIT_WEAK_HANDLER(CAN1_RX0_IRQHandler);
F4KIT_WEAK_HANDLER(CAN1_RX1_IRQHandler);
F4KIT_WEAK_HANDLER(CAN1_SCE_IRQHandler);
F4KIT_WEAK_HANDLER(EXTI9_5_IRQHandler);
F4KIT_WEAK_HANDLER(TIM1_BRK_TIM9_IRQHandler);
F4KIT_WEAK_HANDLER(TIM1_UP_TIM10_IRQHandler);
F4KIT_WEAK_HANDLER(TIM1_TRG_COM_TIM11_IRQHandler);
F4KIT_WEAK_HANDLER(TIM1_CC_IRQHandler);
F4KIT_WEAK_HANDLER(TIM2_IRQHandler);
F4KIT_WEAK_HANDLER(TIM3_IRQHandler);
F4KIT_WEAK_HANDLER(TIM4_IRQHandler);
F4KIT_WEAK_HANDLER(I2C1_EV_IRQHandler);
F4KIT_WEAK_HANDLER(I2C1_ER_IRQHandler);
F4KIT_WEAK_HANDLER(I2C2_EV_IRQHandler);
F4KIT_WEAK_HANDLER(I2C2_ER_IRQHandler);
F4KIT_WEAK_HANDLER(SPI1_IRQHandler);
F4KIT_WEAK_HANDLER(SPI2_IRQHandler);
F4KIT_WEAK_HANDLER(USART1_IRQHandler);
F4KIT_WEAK_HANDLER(USART2_IRQHandler);
F4KIT_WEAK_HANDLER(USART3_IRQHandler);
F4KIT_WEAK_HANDLER(EXTI15_10_IRQHandler);
F4KIT_WEAK_HANDLER(RTC_Alarm_IRQHandler);
F4KIT_WEAK_HANDLER(OTG_FS_WKUP_IRQHandler);
F4KIT_WEAK_HANDLER(TIM8_BRK_TIM12_IRQHandler);
F4KIT_WEAK_HANDLER(TIM8_UP_TIM13_IRQHandler);
F4KIT_WEAK_HANDLER(TIM8_TRG_COM_TIM14_IRQHandler);
F4KIT_WEAK_HANDLER(TIM8_CC_IRQHandler);
F4KIT_WEAK_HANDLER(DMA1_Stream7_IRQHandler);
F4KIT_WEAK_HANDLER(FSMC_IRQHandler);
F4KIT_WEAK_HANDLER(SDIO_IRQHandler);
F4KIT_WEAK_HANDLER(TIM5_IRQHandler);
F4KIT_WEAK_HANDLER(SPI3_IRQHandler);
F4KIT_WEAK_HANDLER(UART4_IRQHandler);
F4KIT_WEAK_HANDLER(UART5_IRQHandler);
F4KIT_WEAK_HANDLER(TIM6_DAC_IRQHandler);
F4KIT_WEAK_HANDLER(TIM7_IRQHandler);
F4KIT_WEAK_HANDLER(DMA2_Stream0_IRQHandler);
F4KIT_WEAK_HANDLER(DMA2_Stream1_IRQHandler);
F4KIT_WEAK_HANDLER(DMA2_Stream2_IRQHandler);
F4KIT_WEAK_HANDLER(DMA2_Stream3_IRQHandler);
F4KIT_WEAK_HANDLER(DMA2_Stream4_IRQHandler);
F4KIT_WEAK_HANDLER(ETH_IRQHandler);
F4KIT_WEAK_HANDLER(ETH_WKUP_IRQHandler);
F4KIT_WEAK_HANDLER(CAN2_TX_IRQHandler);
F4KIT_WEAK_HANDLER(CAN2_RX0_IRQHandler);
F4KIT_WEAK_HANDLER(CAN2_RX1_IRQHandler);
F4KIT_WEAK_HANDLER(CAN2_SCE_IRQHandler);
F4KIT_WEAK_HANDLER(OTG_FS_IRQHandler);
F4KIT_WEAK_HANDLER(DMA2_Stream5_IRQHandler);
F4KIT_WEAK_HANDLER(DMA2_Stream6_IRQHandler);
F4KIT_WEAK_HANDLER(DMA2_Stream7_IRQHandler);
F4KIT_WEAK_HANDLER(USART6_IRQHandler);
F4KIT_WEAK_HANDLER(I2C3_EV_IRQHandler);
F4KIT_WEAK_HANDLER(I2C3_ER_IRQHandler);
F4KIT_WEAK_HANDLER(OTG_HS_EP1_OUT_IRQHandler);
F4KIT_WEAK_HANDLER(OTG_HS_EP1_IN_IRQHandler);
F4KIT_WEAK_HANDLER(OTG_HS_WKUP_IRQHandler);
F4KIT_WEAK_HANDLER(OTG_HS_IRQHandler);
F4KIT_WEAK_HANDLER(DCMI_IRQHandler);
F4KIT_WEAK_HANDLER(CRYP_IRQHandler);
F4KIT_WEAK_HANDLER(HASH_RNG_IRQHandler);
F4KIT_WEAK_HANDLER(FPU_IRQHandler);

// The vector table: 16 core slots, then device interrupt n in slot 16 + n. The linker script keeps it
// and places it at the start of flash; it checks the size as well.
extern void (*const g_pfnVectors[98])(void);
__attribute__((section(".isr_vector"), used)) void (*const g_pfnVectors[98])(void) = {
    reinterpret_cast<void (*)(void)>(pulStack + STACK_WORDS), // 0: initial SP, just past the stack
    Reset_Handler,                                            // 1
    NMI_Handler,                                              // 2
    HardFault_Handler,                                        // 3
    MemManage_Handler,                                        // 4
    BusFault_Handler,                                         // 5
    UsageFault_Handler,                                       // 6
    nullptr,                                                  // 7: reserved
    nullptr,                                                  // 8: reserved
    nullptr,                                                  // 9: reserved
    nullptr,                                                  // 10: reserved
    SVC_Handler,                                              // 11
    DebugMon_Handler,                                         // 12
    nullptr,                                                  // 13: reserved
    PendSV_Handler,                                           // 14
    SysTick_Handler,                                          // 15
    WWDG_IRQHandler,                                          // 16: IRQ 0
    PVD_IRQHandler,                                           // 17
    TAMP_STAMP_IRQHandler,                                    // 18
    RTC_WKUP_IRQHandler,                                      // 19
    FLASH_IRQHandler,                                         // 20
    RCC_IRQHandler,                                           // 21
    EXTI0_IRQHandler,                                         // 22
    EXTI1_IRQHandler,                                         // 23
    EXTI2_IRQHandler,                                         // 24
    EXTI3_IRQHandler,                                         // 25
    EXTI4_IRQHandler,                                         // 26
    DMA1_Stream0_IRQHandler,                                  // 27
    DMA1_Stream1_IRQHandler,                                  // 28
    DMA1_Stream2_IRQHandler,                                  // 29
    DMA1_Stream3_IRQHandler,                                  // 30
    DMA1_Stream4_IRQHandler,                                  // 31
    DMA1_Stream5_IRQHandler,                                  // 32
    DMA1_Stream6_IRQHandler,                                  // 33
    ADC_IRQHandler,                                           // 34
    CAN1_TX_IRQHandler,                                       // 35
    CAN1_RX0_IRQHandler,                                      // 36
    CAN1_RX1_IRQHandler,                                      // 37
    CAN1_SCE_IRQHandler,                                      // 38
    EXTI9_5_IRQHandler,                                       // 39
    TIM1_BRK_TIM9_IRQHandler,                                 // 40
    TIM1_UP_TIM10_IRQHandler,                                 // 41
    TIM1_TRG_COM_TIM11_IRQHandler,                            // 42
    TIM1_CC_IRQHandler,                                       // 43
    TIM2_IRQHandler,                                          // 44: IRQ 28
    TIM3_IRQHandler,                                          // 45
    TIM4_IRQHandler,                                          // 46
    I2C1_EV_IRQHandler,                                       // 47
    I2C1_ER_IRQHandler,                                       // 48
    I2C2_EV_IRQHandler,                                       // 49
    I2C2_ER_IRQHandler,                                       // 50
    SPI1_IRQHandler,                                          // 51
    SPI2_IRQHandler,                                          // 52
    USART1_IRQHandler,                                        // 53
    USART2_IRQHandler,                                        // 54
    USART3_IRQHandler,                                        // 55: IRQ 39
    EXTI15_10_IRQHandler,                                     // 56
    RTC_Alarm_IRQHandler,                                     // 57
    OTG_FS_WKUP_IRQHandler,                                   // 58
    TIM8_BRK_TIM12_IRQHandler,                                // 59
    TIM8_UP_TIM13_IRQHandler,                                 // 60
    TIM8_TRG_COM_TIM14_IRQHandler,                            // 61
    TIM8_CC_IRQHandler,                                       // 62
    DMA1_Stream7_IRQHandler,                                  // 63
    FSMC_IRQHandler,                                          // 64
    SDIO_IRQHandler,                                          // 65
    TIM5_IRQHandler,                                          // 66
    SPI3_IRQHandler,                                          // 67
    UART4_IRQHandler,                                         // 68
    UART5_IRQHandler,                                         // 69
    TIM6_DAC_IRQHandler,                                      // 70
    TIM7_IRQHandler,                                          // 71
    DMA2_Stream0_IRQHandler,                                  // 72
    DMA2_Stream1_IRQHandler,                                  // 73
    DMA2_Stream2_IRQHandler,                                  // 74
    DMA2_Stream3_IRQHandler,                                  // 75
    DMA2_Stream4_IRQHandler,                                  // 76
    ETH_IRQHandler,                                           // 77
    ETH_WKUP_IRQHandler,                                      // 78
    CAN2_TX_IRQHandler,                                       // 79
    CAN2_RX0_IRQHandler,                                      // 80
    CAN2_RX1_IRQHandler,                                      // 81
    CAN2_SCE_IRQHandler,                                      // 82
    OTG_FS_IRQHandler,                                        // 83
    DMA2_Stream5_IRQHandler,                                  // 84
    DMA2_Stream6_IRQHandler,                                  // 85
    DMA2_Stream7_IRQHandler,                                  // 86
    USART6_IRQHandler,                                        // 87
    I2C3_EV_IRQHandler,                                       // 88
    I2C3_ER_IRQHandler,                                       // 89
    OTG_HS_EP1_OUT_IRQHandler,                                // 90
    OTG_HS_EP1_IN_IRQHandler,                                 // 91
    OTG_HS_WKUP_IRQHandler,                                   // 92
    OTG_HS_IRQHandler,                                        // 93
    DCMI_IRQHandler,                                          // 94
    CRYP_IRQHandler,                                          // 95
    HASH_RNG_IRQHandler,                                      // 96
    FPU_IRQHandler,                                           // 97: IRQ 81
};

// The reset routine. It is written in assembly because it runs before RAM holds anything the compiler
// could rely on, and because it must not touch a floating-point register before CPACR grants access
// (the compiler is free to use s0-s31 in any C++ function of a hard-float build).
//
//   1. copy .data from _sidata to _sdata.._edata, one word at a time (r0 = pulSrc, r1 = pulDest);
//   2. clear .bss from _sbss to _ebss, one word at a time (zero_loop);
//   3. CPACR (0xE000ED88) |= 0x00F00000: full access to CP10/CP11, the FPU;
//   4. call main.
//
// Both loops compare before each store, so an empty section is not written at all.
__attribute__((naked)) void Default_Reset_Handler(void) {
    __asm volatile("    movw  r0, #:lower16:_sidata   \n" // pulSrc
                   "    movt  r0, #:upper16:_sidata   \n"
                   "    movw  r1, #:lower16:_sdata    \n" // pulDest
                   "    movt  r1, #:upper16:_sdata    \n"
                   "    movw  r2, #:lower16:_edata    \n"
                   "    movt  r2, #:upper16:_edata    \n"
                   "copy_loop:                        \n"
                   "    cmp   r1, r2                  \n" // while (pulDest < &_edata)
                   "    bhs   copy_done               \n"
                   "    ldr   r3, [r0], #4            \n" //     *pulDest++ = *pulSrc++;
                   "    str   r3, [r1], #4            \n"
                   "    b     copy_loop               \n"
                   "copy_done:                        \n"
                   "    movw  r1, #:lower16:_sbss     \n"
                   "    movt  r1, #:upper16:_sbss     \n"
                   "    movw  r2, #:lower16:_ebss     \n"
                   "    movt  r2, #:upper16:_ebss     \n"
                   "    movs  r3, #0                  \n"
                   "zero_loop:                        \n"
                   "    cmp   r1, r2                  \n" // while (p < &_ebss)
                   "    bhs   zero_done               \n"
                   "    str   r3, [r1], #4            \n" //     *p++ = 0;
                   "    b     zero_loop               \n"
                   "zero_done:                        \n"
                   "    movw  r0, #0xED88             \n" // CPACR
                   "    movt  r0, #0xE000             \n"
                   "    ldr   r1, [r0]                \n"
                   "    orr   r1, r1, #0x00F00000     \n"
                   "    str   r1, [r0]                \n"
                   "    dsb                           \n" // the new access rights apply from here on
                   "    isb                           \n"
                   "    bl    main                    \n"
                   "    b     .                       \n"); // main never returns; park if it ever does
}

// Every exception and interrupt without a handler of the image's own ends here: a branch to itself.
// It saves nothing and clears nothing, so the cause stays visible to a debugger.
__attribute__((naked)) static void Default_Handler(void) {
    __asm volatile("b .");
}

} // extern "C"
