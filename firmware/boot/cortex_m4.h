/*
 * The Cortex-M4F core's own registers and instructions, for firmware that works with them directly:
 * SysTick, the interrupt controller's per-line operations, the system control block's bits, the
 * FPU's context control, the data watchpoint unit's cycle counter, and the instructions C cannot
 * spell (WFI, WFE, SEV, the barriers, the mask registers).
 *
 * Everything here is architectural (ARMv7-M with the FP extension): the same on every Cortex-M4, at
 * the same addresses in the private peripheral bus. The SCB and NVIC blocks themselves and the
 * interrupt numbers come from the device header. Works from C and C++.
 *
 *     #include "cortex_m4.h"
 *     SysTick_Config(168000000 / 1000);   // SysTick_Handler every millisecond at 168 MHz
 *     for (;;) __WFI();                   // sleep until the next interrupt
 */
#ifndef F4KIT_CORTEX_M4_H
#define F4KIT_CORTEX_M4_H

#include "stm32f4xx.h"

#ifdef __cplusplus
extern "C" {
#endif

#define F4KIT_INLINE static inline __attribute__((always_inline))

/* ---------------------------------------------------------------------------------------------------- */
/* Register blocks of the system control space and the debug unit. */

/* Interrupt controller type and auxiliary control (0xE000E004). */
typedef struct {
    volatile uint32_t ICTR;  /* 0x04 interrupt controller type: (lines / 32) - 1 in bits 3:0 */
    volatile uint32_t ACTLR; /* 0x08 auxiliary control (DISMCYCINT, DISDEFWBUF, DISFOLD, ...) */
} SCnSCB_TypeDef;

/* SysTick, the core's 24-bit down-counter (0xE000E010). */
typedef struct {
    volatile uint32_t CTRL;  /* 0x00 control and status */
    volatile uint32_t LOAD;  /* 0x04 reload value, 24 bits */
    volatile uint32_t VAL;   /* 0x08 current value; any write clears it and COUNTFLAG */
    volatile uint32_t CALIB; /* 0x0C calibration */
} SysTick_TypeDef;

/* Debug halting control and the exception and monitor control (0xE000EDF0). */
typedef struct {
    volatile uint32_t DHCSR; /* 0x00 debug halting control and status */
    volatile uint32_t DCRSR; /* 0x04 debug core register selector */
    volatile uint32_t DCRDR; /* 0x08 debug core register data */
    volatile uint32_t DEMCR; /* 0x0C debug exception and monitor control (TRCENA powers the DWT) */
} CoreDebug_TypeDef;

/* FPU context control and feature registers (0xE000EF30; FPCCR is at 0xE000EF34). */
typedef struct {
    uint32_t RESERVED0;
    volatile uint32_t FPCCR;  /* 0x04 context control: automatic and lazy state preservation */
    volatile uint32_t FPCAR;  /* 0x08 where the deferred FP frame of the current exception goes */
    volatile uint32_t FPDSCR; /* 0x0C default FPSCR for a new FP context */
    volatile uint32_t MVFR0;  /* 0x10 media and FP features 0 */
    volatile uint32_t MVFR1;  /* 0x14 media and FP features 1 */
} FPU_TypeDef;

/* Data watchpoint and trace unit (0xE0001000): the cycle counter and the four comparators. */
typedef struct {
    volatile uint32_t CTRL;     /* 0x00 control: CYCCNTENA, NUMCOMP in bits 31:28 */
    volatile uint32_t CYCCNT;   /* 0x04 cycle count */
    volatile uint32_t CPICNT;   /* 0x08 extra cycles of multi-cycle instructions (8 bits) */
    volatile uint32_t EXCCNT;   /* 0x0C cycles of exception overhead (8 bits) */
    volatile uint32_t SLEEPCNT; /* 0x10 cycles asleep (8 bits) */
    volatile uint32_t LSUCNT;   /* 0x14 extra cycles of loads and stores (8 bits) */
    volatile uint32_t FOLDCNT;  /* 0x18 folded instructions (8 bits) */
    volatile uint32_t PCSR;     /* 0x1C program counter sample */
    struct {
        volatile uint32_t COMP;     /* 0x20 + 16n comparator */
        volatile uint32_t MASK;     /* 0x24 + 16n address mask */
        volatile uint32_t FUNCTION; /* 0x28 + 16n what a match does */
        uint32_t RESERVED;
    } COMPARATOR[4];
} DWT_TypeDef;

#define SCnSCB_BASE    (SCS_BASE + 0x0004UL)
#define SysTick_BASE   (SCS_BASE + 0x0010UL)
#define CoreDebug_BASE (SCS_BASE + 0x0DF0UL)
#define FPU_BASE       (SCS_BASE + 0x0F30UL)
#define DWT_BASE       0xE0001000UL

#define SCnSCB    ((SCnSCB_TypeDef *)SCnSCB_BASE)
#define SysTick   ((SysTick_TypeDef *)SysTick_BASE)
#define CoreDebug ((CoreDebug_TypeDef *)CoreDebug_BASE)
#define FPU       ((FPU_TypeDef *)FPU_BASE)
#define DWT       ((DWT_TypeDef *)DWT_BASE)

F4KIT_STATIC_ASSERT(offsetof(SysTick_TypeDef, CALIB) == 0x0C, "SysTick CALIB");
F4KIT_STATIC_ASSERT(offsetof(CoreDebug_TypeDef, DEMCR) == 0x0C, "DEMCR");
F4KIT_STATIC_ASSERT(FPU_BASE + offsetof(FPU_TypeDef, FPCCR) == 0xE000EF34UL, "FPCCR address");
F4KIT_STATIC_ASSERT(offsetof(FPU_TypeDef, MVFR1) == 0x14, "MVFR1");
F4KIT_STATIC_ASSERT(offsetof(DWT_TypeDef, PCSR) == 0x1C, "DWT PCSR");
F4KIT_STATIC_ASSERT(offsetof(DWT_TypeDef, COMPARATOR[1].COMP) == 0x30, "DWT COMP1");
F4KIT_STATIC_ASSERT(offsetof(DWT_TypeDef, COMPARATOR[3].FUNCTION) == 0x58, "DWT FUNCTION3");
F4KIT_STATIC_ASSERT(SCB_BASE + offsetof(SCB_TypeDef, CPACR) == 0xE000ED88UL, "CPACR address");

/* ---------------------------------------------------------------------------------------------------- */
/* Register bits. */

#define SysTick_CTRL_ENABLE    (1UL << 0)  /* count */
#define SysTick_CTRL_TICKINT   (1UL << 1)  /* reaching 0 pends SysTick */
#define SysTick_CTRL_CLKSOURCE (1UL << 2)  /* 1: the processor clock; 0: the external reference (HCLK/8) */
#define SysTick_CTRL_COUNTFLAG (1UL << 16) /* reached 0 since last read; reading clears it */
#define SysTick_LOAD_MAX       0x00FFFFFFUL

#define SCB_ICSR_VECTACTIVE_Msk 0x000001FFUL /* the active exception number, 0 in thread mode */
#define SCB_ICSR_RETTOBASE      (1UL << 11)
#define SCB_ICSR_VECTPENDING_Pos 12U
#define SCB_ICSR_VECTPENDING_Msk (0x1FFUL << SCB_ICSR_VECTPENDING_Pos)
#define SCB_ICSR_ISRPENDING     (1UL << 22)
#define SCB_ICSR_PENDSTCLR      (1UL << 25)
#define SCB_ICSR_PENDSTSET      (1UL << 26)
#define SCB_ICSR_PENDSVCLR      (1UL << 27)
#define SCB_ICSR_PENDSVSET      (1UL << 28)
#define SCB_ICSR_NMIPENDSET     (1UL << 31)

#define SCB_AIRCR_VECTKEY       (0x05FAUL << 16) /* every write must carry it, or is ignored */
#define SCB_AIRCR_VECTCLRACTIVE (1UL << 1)
#define SCB_AIRCR_SYSRESETREQ   (1UL << 2)
#define SCB_AIRCR_ENDIANNESS    (1UL << 15)

#define SCB_SCR_SLEEPONEXIT (1UL << 1) /* sleep again on return to thread mode */
#define SCB_SCR_SLEEPDEEP   (1UL << 2)
#define SCB_SCR_SEVONPEND   (1UL << 4) /* a newly pending interrupt is an event for WFE */

#define SCB_CCR_NONBASETHRDENA (1UL << 0)
#define SCB_CCR_USERSETMPEND   (1UL << 1)
#define SCB_CCR_UNALIGN_TRP    (1UL << 3)
#define SCB_CCR_DIV_0_TRP      (1UL << 4)
#define SCB_CCR_BFHFNMIGN      (1UL << 8)
#define SCB_CCR_STKALIGN       (1UL << 9)

#define SCB_SHCSR_MEMFAULTACT    (1UL << 0)
#define SCB_SHCSR_BUSFAULTACT    (1UL << 1)
#define SCB_SHCSR_USGFAULTACT    (1UL << 3)
#define SCB_SHCSR_SVCALLACT      (1UL << 7)
#define SCB_SHCSR_MONITORACT     (1UL << 8)
#define SCB_SHCSR_PENDSVACT      (1UL << 10)
#define SCB_SHCSR_SYSTICKACT     (1UL << 11)
#define SCB_SHCSR_USGFAULTPENDED (1UL << 12)
#define SCB_SHCSR_MEMFAULTPENDED (1UL << 13)
#define SCB_SHCSR_BUSFAULTPENDED (1UL << 14)
#define SCB_SHCSR_SVCALLPENDED   (1UL << 15)
#define SCB_SHCSR_MEMFAULTENA    (1UL << 16)
#define SCB_SHCSR_BUSFAULTENA    (1UL << 17)
#define SCB_SHCSR_USGFAULTENA    (1UL << 18)

/* CFSR: memory management (bits 7:0), bus (15:8) and usage fault (31:16) status. */
#define SCB_CFSR_IACCVIOL    (1UL << 0)
#define SCB_CFSR_DACCVIOL    (1UL << 1)
#define SCB_CFSR_MUNSTKERR   (1UL << 3)
#define SCB_CFSR_MSTKERR     (1UL << 4)
#define SCB_CFSR_MLSPERR     (1UL << 5)
#define SCB_CFSR_MMARVALID   (1UL << 7)
#define SCB_CFSR_IBUSERR     (1UL << 8)
#define SCB_CFSR_PRECISERR   (1UL << 9)
#define SCB_CFSR_IMPRECISERR (1UL << 10)
#define SCB_CFSR_UNSTKERR    (1UL << 11)
#define SCB_CFSR_STKERR      (1UL << 12)
#define SCB_CFSR_LSPERR      (1UL << 13)
#define SCB_CFSR_BFARVALID   (1UL << 15)
#define SCB_CFSR_UNDEFINSTR  (1UL << 16)
#define SCB_CFSR_INVSTATE    (1UL << 17)
#define SCB_CFSR_INVPC       (1UL << 18)
#define SCB_CFSR_NOCP        (1UL << 19)
#define SCB_CFSR_UNALIGNED   (1UL << 24)
#define SCB_CFSR_DIVBYZERO   (1UL << 25)

#define SCB_HFSR_VECTTBL  (1UL << 1)
#define SCB_HFSR_FORCED   (1UL << 30) /* a configurable fault escalated */
#define SCB_HFSR_DEBUGEVT (1UL << 31) /* a debug event (BKPT) without a debugger */

#define FPU_FPCCR_LSPACT (1UL << 0)
#define FPU_FPCCR_LSPEN  (1UL << 30) /* lazy preservation: the FP frame is reserved, filled on first use */
#define FPU_FPCCR_ASPEN  (1UL << 31) /* FP state preserved on exception entry at all */

#define CoreDebug_DEMCR_TRCENA (1UL << 24) /* the DWT and ITM are powered */
#define DWT_CTRL_CYCCNTENA     (1UL << 0)

/* ---------------------------------------------------------------------------------------------------- */
/* Instructions. The barriers and the mask changes are compiler barriers too: no memory access moves
 * across them. */

F4KIT_INLINE void __NOP(void) {
    __asm volatile("nop");
}
/* Sleep until an exception becomes pending that could pre-empt (or would, but for PRIMASK). */
F4KIT_INLINE void __WFI(void) {
    __asm volatile("wfi" ::: "memory");
}
/* Sleep until an event: a SEV, an exception entry or return, or (with SEVONPEND) a new pending one. */
F4KIT_INLINE void __WFE(void) {
    __asm volatile("wfe" ::: "memory");
}
F4KIT_INLINE void __SEV(void) {
    __asm volatile("sev");
}
/* Every memory access before it completes before any instruction after it runs. */
F4KIT_INLINE void __DSB(void) {
    __asm volatile("dsb sy" ::: "memory");
}
/* Instructions after it are fetched anew (after a change of CONTROL, VTOR or the code itself). */
F4KIT_INLINE void __ISB(void) {
    __asm volatile("isb sy" ::: "memory");
}
/* Memory accesses before it are seen before those after it. */
F4KIT_INLINE void __DMB(void) {
    __asm volatile("dmb sy" ::: "memory");
}
/* PRIMASK: 1 masks every exception of configurable priority. */
F4KIT_INLINE void __enable_irq(void) {
    __asm volatile("cpsie i" ::: "memory");
}
F4KIT_INLINE void __disable_irq(void) {
    __asm volatile("cpsid i" ::: "memory");
}
/* FAULTMASK: 1 also masks HardFault (only NMI is left). */
F4KIT_INLINE void __enable_fault_irq(void) {
    __asm volatile("cpsie f" ::: "memory");
}
F4KIT_INLINE void __disable_fault_irq(void) {
    __asm volatile("cpsid f" ::: "memory");
}

#define F4KIT_SPECIAL_REGISTER(Name, reg)                                                                    \
    F4KIT_INLINE uint32_t __get_##Name(void) {                                                              \
        uint32_t value;                                                                                      \
        __asm volatile("mrs %0, " #reg : "=r"(value));                                                       \
        return value;                                                                                        \
    }                                                                                                        \
    F4KIT_INLINE void __set_##Name(uint32_t value) {                                                        \
        __asm volatile("msr " #reg ", %0" ::"r"(value) : "memory");                                          \
    }
F4KIT_SPECIAL_REGISTER(PRIMASK, primask)
F4KIT_SPECIAL_REGISTER(FAULTMASK, faultmask)
F4KIT_SPECIAL_REGISTER(BASEPRI, basepri)
F4KIT_SPECIAL_REGISTER(MSP, msp)
F4KIT_SPECIAL_REGISTER(PSP, psp)
#undef F4KIT_SPECIAL_REGISTER

/* BASEPRI_MAX: written only when it raises the masking (a lower non-zero value). */
F4KIT_INLINE void __set_BASEPRI_MAX(uint32_t value) {
    __asm volatile("msr basepri_max, %0" ::"r"(value) : "memory");
}
F4KIT_INLINE uint32_t __get_CONTROL(void) {
    uint32_t value;
    __asm volatile("mrs %0, control" : "=r"(value));
    return value;
}
/* A new stack or privilege takes effect for the instructions after the ISB. */
F4KIT_INLINE void __set_CONTROL(uint32_t value) {
    __asm volatile("msr control, %0\n isb sy" ::"r"(value) : "memory");
}
/* The exception number being handled (0 in thread mode), and the whole program status. */
F4KIT_INLINE uint32_t __get_IPSR(void) {
    uint32_t value;
    __asm volatile("mrs %0, ipsr" : "=r"(value));
    return value;
}
F4KIT_INLINE uint32_t __get_xPSR(void) {
    uint32_t value;
    __asm volatile("mrs %0, xpsr" : "=r"(value));
    return value;
}
F4KIT_INLINE uint32_t __get_FPSCR(void) {
    uint32_t value;
    __asm volatile("vmrs %0, fpscr" : "=r"(value));
    return value;
}
F4KIT_INLINE void __set_FPSCR(uint32_t value) {
    __asm volatile("vmsr fpscr, %0" ::"r"(value) : "vfpcc", "memory");
}
F4KIT_INLINE uint32_t __REV(uint32_t value) {
    return __builtin_bswap32(value);
}
F4KIT_INLINE uint32_t __RBIT(uint32_t value) {
    uint32_t result;
    __asm("rbit %0, %1" : "=r"(result) : "r"(value));
    return result;
}
F4KIT_INLINE uint32_t __CLZ(uint32_t value) {
    return value ? (uint32_t)__builtin_clz(value) : 32U;
}
/* A breakpoint with an 8-bit immediate (0xAB is the semihosting call). */
#define __BKPT(imm) __asm volatile("bkpt %0" ::"i"(imm))

/* ---------------------------------------------------------------------------------------------------- */
/* Interrupt lines and exception priorities. IRQn 0..81 are the device's lines; negative IRQn values
 * (SysTick_IRQn = -1, ...) are the core's exceptions, whose priorities live in SHPR. */

F4KIT_INLINE void NVIC_EnableIRQ(IRQn_Type irq) {
    NVIC->ISER[(uint32_t)irq >> 5] = 1UL << ((uint32_t)irq & 0x1FU);
}
/* Once it returns, the line can no longer interrupt (the write has reached the NVIC). */
F4KIT_INLINE void NVIC_DisableIRQ(IRQn_Type irq) {
    NVIC->ICER[(uint32_t)irq >> 5] = 1UL << ((uint32_t)irq & 0x1FU);
    __DSB();
    __ISB();
}
F4KIT_INLINE uint32_t NVIC_GetEnableIRQ(IRQn_Type irq) {
    return (NVIC->ISER[(uint32_t)irq >> 5] >> ((uint32_t)irq & 0x1FU)) & 1U;
}
F4KIT_INLINE void NVIC_SetPendingIRQ(IRQn_Type irq) {
    NVIC->ISPR[(uint32_t)irq >> 5] = 1UL << ((uint32_t)irq & 0x1FU);
}
F4KIT_INLINE void NVIC_ClearPendingIRQ(IRQn_Type irq) {
    NVIC->ICPR[(uint32_t)irq >> 5] = 1UL << ((uint32_t)irq & 0x1FU);
}
F4KIT_INLINE uint32_t NVIC_GetPendingIRQ(IRQn_Type irq) {
    return (NVIC->ISPR[(uint32_t)irq >> 5] >> ((uint32_t)irq & 0x1FU)) & 1U;
}
F4KIT_INLINE uint32_t NVIC_GetActive(IRQn_Type irq) {
    return (NVIC->IABR[(uint32_t)irq >> 5] >> ((uint32_t)irq & 0x1FU)) & 1U;
}

/* The byte holding the priority of `irq`: NVIC IPR for a line, SHPR for a core exception (exception
 * number 16 + irq; SHPR1 starts with MemManage, exception 4). */
F4KIT_INLINE volatile uint8_t *f4kit_priority_byte(IRQn_Type irq) {
    if ((int32_t)irq >= 0)
        return (volatile uint8_t *)&NVIC->IPR[0] + (uint32_t)irq;
    return (volatile uint8_t *)&SCB->SHPR[0] + (uint32_t)(16 + (int32_t)irq - 4);
}
/* `priority` in the implemented bits (0 = most urgent, 15 = least): the top nibble of the byte. */
F4KIT_INLINE void NVIC_SetPriority(IRQn_Type irq, uint32_t priority) {
    *f4kit_priority_byte(irq) = (uint8_t)((priority << (8U - NVIC_PRIO_BITS)) & 0xFFU);
}
F4KIT_INLINE uint32_t NVIC_GetPriority(IRQn_Type irq) {
    return (uint32_t)*f4kit_priority_byte(irq) >> (8U - NVIC_PRIO_BITS);
}
/* AIRCR.PRIGROUP: bits of each priority byte below (group + 1) are the sub-priority. */
F4KIT_INLINE void NVIC_SetPriorityGrouping(uint32_t group) {
    const uint32_t kept = SCB->AIRCR & ~(SCB_AIRCR_PRIGROUP_Msk | 0xFFFF0000UL);
    SCB->AIRCR = SCB_AIRCR_VECTKEY | kept | ((group & 7U) << SCB_AIRCR_PRIGROUP_Pos);
}
F4KIT_INLINE uint32_t NVIC_GetPriorityGrouping(void) {
    return (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
}
/* A system reset; the priority grouping is kept. Does not return. */
F4KIT_INLINE void NVIC_SystemReset(void) {
    __DSB();
    SCB->AIRCR = SCB_AIRCR_VECTKEY | (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) | SCB_AIRCR_SYSRESETREQ;
    __DSB();
    for (;;)
        __NOP();
}

/* SysTick_Handler every `ticks` processor clocks, at the least urgent priority. Returns 1 (and
 * changes nothing) when `ticks` does not fit the 24-bit reload, else 0. */
F4KIT_INLINE uint32_t SysTick_Config(uint32_t ticks) {
    if (ticks == 0U || ticks - 1U > SysTick_LOAD_MAX)
        return 1U;
    SysTick->LOAD = ticks - 1U;
    NVIC_SetPriority(SysTick_IRQn, (1UL << NVIC_PRIO_BITS) - 1U);
    SysTick->VAL = 0U;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;
    return 0U;
}

/* The DWT's cycle counter from 0 (DEMCR.TRCENA powers the unit). */
F4KIT_INLINE void f4kit_cycle_counter_start(void) {
    CoreDebug->DEMCR |= CoreDebug_DEMCR_TRCENA;
    DWT->CYCCNT = 0U;
    DWT->CTRL |= DWT_CTRL_CYCCNTENA;
}

#undef F4KIT_INLINE

#ifdef __cplusplus
}
#endif

#endif /* F4KIT_CORTEX_M4_H */
