// coreregs: the core register header at work from an image. SysTick interrupts every millisecond and
// its handler counts; a TIM2 line is pended with PRIMASK set and must wait for __enable_irq; the
// priority accessors reach the right bytes; then the core sleeps in WFI, counting its wake-ups. The
// host reads what happened from core_report.
#include <stdint.h>

#include "cortex_m4.h"
#include "system_stm32f4xx.h"

extern "C" {

struct CoreReport {
    uint32_t too_long_refused;   // SysTick_Config(2^24 + 1) returned 1
    uint32_t systick_load;       // LOAD after SysTick_Config(168000)
    uint32_t systick_priority;   // NVIC_GetPriority(SysTick_IRQn)
    uint32_t shpr3;              // the word holding SysTick's priority byte
    uint32_t tim2_priority;      // NVIC_GetPriority(TIM2_IRQn) after setting 5
    uint32_t ipr7;               // the word holding TIM2's priority byte (line 28)
    uint32_t primask_masked;     // __get_PRIMASK() after __disable_irq
    uint32_t pending_while_masked;
    uint32_t runs_while_masked;  // TIM2 handler runs before __enable_irq
    uint32_t runs_after_unmask;
    uint32_t handler_ipsr;       // __get_IPSR() inside the TIM2 handler
    uint32_t grouping;           // NVIC_GetPriorityGrouping() after setting 3
    uint32_t sev_wfe_returned;   // __SEV then __WFE did not sleep for ever
    uint32_t setup_done;
};
volatile CoreReport core_report;
volatile uint32_t systick_ticks;
volatile uint32_t wakeups;

void SysTick_Handler(void) {
    systick_ticks = systick_ticks + 1;
}

void TIM2_IRQHandler(void) {
    core_report.handler_ipsr = __get_IPSR();
    core_report.runs_after_unmask = core_report.runs_after_unmask + 1;
    NVIC_ClearPendingIRQ(TIM2_IRQn);
}

int main(void) {
    SystemInit();
    core_report.too_long_refused = SysTick_Config(SysTick_LOAD_MAX + 2U);

    NVIC_SetPriorityGrouping(3);
    core_report.grouping = NVIC_GetPriorityGrouping();
    NVIC_SetPriority(TIM2_IRQn, 5);
    core_report.tim2_priority = NVIC_GetPriority(TIM2_IRQn);
    core_report.ipr7 = NVIC->IPR[7];

    __disable_irq();
    core_report.primask_masked = __get_PRIMASK();
    NVIC_EnableIRQ(TIM2_IRQn);
    NVIC_SetPendingIRQ(TIM2_IRQn);
    __DSB();
    __ISB();
    core_report.pending_while_masked = NVIC_GetPendingIRQ(TIM2_IRQn);
    core_report.runs_while_masked = core_report.runs_after_unmask;
    __enable_irq();
    __ISB();

    __SEV();
    __WFE(); // the event register is set: returns at once, clearing it
    core_report.sev_wfe_returned = 1;

    SysTick_Config(168000); // 1 ms at 168 MHz
    core_report.systick_load = SysTick->LOAD;
    core_report.systick_priority = NVIC_GetPriority(SysTick_IRQn);
    core_report.shpr3 = SCB->SHPR[2];
    __DMB();
    core_report.setup_done = 1;
    for (;;) {
        __WFI();
        wakeups = wakeups + 1;
    }
}

} // extern "C"
