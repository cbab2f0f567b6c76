/*
 * Digital-to-analog converter: channel configuration, enable, DMA request and the holding register of
 * channel 2.
 */
#ifndef F4KIT_STM32F4XX_DAC_H
#define F4KIT_STM32F4XX_DAC_H

#include "stm32f4xx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Each setting is the value of its field in channel 1's half of CR, already in place. */
typedef struct {
    uint32_t DAC_Trigger;                      /* TEN and TSEL: 0 none, 0x04 TIM6 TRGO .. 0x3C software */
    uint32_t DAC_WaveGeneration;               /* WAVE: 0x00 none, 0x40 noise, 0x80 triangle */
    uint32_t DAC_LFSRUnmask_TriangleAmplitude; /* MAMP: 0x000 .. 0xB00 */
    uint32_t DAC_OutputBuffer;                 /* BOFF: 0x0 buffer on, 0x2 buffer off */
} DAC_InitTypeDef;

/* Channels: the shift of the channel's half of CR. */
#define DAC_Channel_1 0x00000000UL
#define DAC_Channel_2 0x00000010UL

/* Data alignments: the offset of the holding register from the channel's 12-bit right-aligned one. */
#define DAC_Align_12b_R 0x00000000UL
#define DAC_Align_12b_L 0x00000004UL
#define DAC_Align_8b_R  0x00000008UL

#define DAC_Trigger_None    0x00000000UL
#define DAC_Trigger_T6_TRGO 0x00000004UL

/* Clears the channel's configuration (buffer, trigger, wave, mask/amplitude) and sets it from all four
 * record fields; bits outside the configuration never reach CR. */
void DAC_Init(uint32_t DAC_Channel, DAC_InitTypeDef *DAC_InitStruct);
void DAC_Cmd(uint32_t DAC_Channel, FunctionalState NewState);
/* A DMA request on each hardware trigger of the channel. */
void DAC_DMACmd(uint32_t DAC_Channel, FunctionalState NewState);
/* Writes Data to channel 2's holding register of that alignment; another alignment value writes nothing. */
void DAC_SetChannel2Data(uint32_t DAC_Align, uint16_t Data);

#ifdef __cplusplus
}
#endif

#endif /* F4KIT_STM32F4XX_DAC_H */
