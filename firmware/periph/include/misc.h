/*
 * Nested vectored interrupt controller: enabling and disabling device interrupt lines.
 */
#ifndef F4KIT_MISC_H
#define F4KIT_MISC_H

#include "stm32f4xx.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t NVIC_IRQChannel;                   /* device interrupt number, an IRQn value 0..81 */
    uint8_t NVIC_IRQChannelPreemptionPriority; /* pre-emption priority, 0 = highest */
    uint8_t NVIC_IRQChannelSubPriority;        /* sub-priority within the pre-emption level */
    FunctionalState NVIC_IRQChannelCmd;        /* ENABLE: set priority and enable; DISABLE: disable */
} NVIC_InitTypeDef;

/*
 * ENABLE: writes the line's priority byte (the four implemented bits, split into pre-emption and
 * sub-priority as the AIRCR priority grouping currently says) and enables the line in ISER.
 * DISABLE: disables the line in ICER and leaves its priority alone.
 */
void NVIC_Init(NVIC_InitTypeDef *NVIC_InitStruct);

#ifdef __cplusplus
}
#endif

#endif /* F4KIT_MISC_H */
