// Nested vectored interrupt controller (Cortex-M4 generic user guide, section 4.2). Each device line has a
// set-enable and a clear-enable bit (32 lines per word) and a priority byte, four lines per IPR word, of
// which this chip implements the upper four bits.
#include "misc.h"

extern "C" {

void NVIC_Init(NVIC_InitTypeDef *NVIC_InitStruct) {
    const uint32_t line = NVIC_InitStruct->NVIC_IRQChannel;

    if (NVIC_InitStruct->NVIC_IRQChannelCmd == DISABLE) {
        NVIC->ICER[line >> 5] = 1UL << (line & 0x1FU);
        return;
    }

    // PRIGROUP g splits the 8-bit priority into pre-emption bits [7:g+1] and sub-priority bits [g:0].
    // Of the four implemented bits, 7 - g (at most 4) are then pre-emption bits; the rest sub-priority.
    const uint32_t group = (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
    const uint32_t pre_bits = (7U - group) < NVIC_PRIO_BITS ? (7U - group) : NVIC_PRIO_BITS;
    const uint32_t sub_bits = NVIC_PRIO_BITS - pre_bits;

    uint32_t priority = (NVIC_InitStruct->NVIC_IRQChannelPreemptionPriority & ((1UL << pre_bits) - 1U))
                        << sub_bits;
    priority |= NVIC_InitStruct->NVIC_IRQChannelSubPriority & ((1UL << sub_bits) - 1U);
    priority <<= 8U - NVIC_PRIO_BITS; // the implemented bits are the top of the byte

    // The priority byte is updated with a word access to its IPR register.
    const uint32_t shift = (line & 3U) * 8U;
    volatile uint32_t &ipr = NVIC->IPR[line >> 2];
    ipr = (ipr & ~(0xFFUL << shift)) | (priority << shift);

    NVIC->ISER[line >> 5] = 1UL << (line & 0x1FU);
}

} // extern "C"
