/*
 * Analog-to-digital converters: the settings the three converters share, one converter's resolution,
 * modes and regular sequence, DMA requests, power, software start, status and the regular result.
 */
#ifndef F4KIT_STM32F4XX_ADC_H
#define F4KIT_STM32F4XX_ADC_H

#include "stm32f4xx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Shared by ADC1-3 (the common CCR); each value is its field's encoding, already in place. */
typedef struct {
    uint32_t ADC_Mode;             /* CCR MULTI: 0x00 independent converters, others dual/triple modes */
    uint32_t ADC_Prescaler;        /* CCR ADCPRE: 0x00000 PCLK2/2, 0x10000 /4, 0x20000 /6, 0x30000 /8 */
    uint32_t ADC_DMAAccessMode;    /* CCR DMA: 0x0000 off, 0x4000 mode 1, 0x8000 mode 2, 0xC000 mode 3 */
    uint32_t ADC_TwoSamplingDelay; /* CCR DELAY: n << 8 gives 5 + n ADCCLK cycles (interleaved modes) */
} ADC_CommonInitTypeDef;

typedef struct {
    uint32_t ADC_Resolution;                /* CR1 RES: 0 12 bits, 0x1000000 10, 0x2000000 8, 0x3000000 6 */
    FunctionalState ADC_ScanConvMode;       /* CR1 SCAN: convert ranks 1..ADC_NbrOfConversion in turn */
    FunctionalState ADC_ContinuousConvMode; /* CR2 CONT: restart as soon as the sequence ends */
    uint32_t ADC_ExternalTrigConvEdge;      /* CR2 EXTEN: 0 software only, 0x10000000 rising .. 0x30000000 */
    uint32_t ADC_ExternalTrigConv;          /* CR2 EXTSEL: trigger source n << 24 */
    uint32_t ADC_DataAlign;                 /* CR2 ALIGN: 0 right, 0x800 left */
    uint8_t ADC_NbrOfConversion;            /* SQR1 L + 1: ranks in the regular sequence, 1..16 */
} ADC_InitTypeDef;

#define ADC_Resolution_12b       0x00000000UL
#define ADC_DataAlign_Right      0x00000000UL
#define ADC_DataAlign_Left       0x00000800UL
#define ADC_SampleTime_3Cycles   0x00U
#define ADC_SampleTime_28Cycles  0x02U
#define ADC_SampleTime_480Cycles 0x07U

/* SR flags */
#define ADC_FLAG_AWD   0x01U
#define ADC_FLAG_EOC   0x02U
#define ADC_FLAG_JEOC  0x04U
#define ADC_FLAG_JSTRT 0x08U
#define ADC_FLAG_STRT  0x10U
#define ADC_FLAG_OVR   0x20U

void ADC_CommonInit(ADC_CommonInitTypeDef *ADC_CommonInitStruct);
void ADC_Init(ADC_TypeDef *ADCx, ADC_InitTypeDef *ADC_InitStruct);
/* Puts channel 0..18 at rank 1..16 of the regular sequence with sample time code 0..7
 * (3, 15, 28, 56, 84, 112, 144, 480 ADCCLK cycles). */
void ADC_RegularChannelConfig(ADC_TypeDef *ADCx, uint8_t ADC_Channel, uint8_t Rank, uint8_t ADC_SampleTime);
/* CR2 DDS: with ENABLE the converter keeps requesting after the stream's last transfer (circular streams). */
void ADC_DMARequestAfterLastTransferCmd(ADC_TypeDef *ADCx, FunctionalState NewState);
/* CR2 DMA: one DMA request per finished regular conversion. */
void ADC_DMACmd(ADC_TypeDef *ADCx, FunctionalState NewState);
/* CR2 ADON: powers the converter up or down. */
void ADC_Cmd(ADC_TypeDef *ADCx, FunctionalState NewState);
/* CR2 SWSTART: starts the regular sequence (the converter must be on). */
void ADC_SoftwareStartConv(ADC_TypeDef *ADCx);
/* SET while the flag (one of ADC_FLAG_*) is set in SR. */
FlagStatus ADC_GetFlagStatus(ADC_TypeDef *ADCx, uint8_t ADC_FLAG);
/* The regular data register; reading it clears EOC. */
uint16_t ADC_GetConversionValue(ADC_TypeDef *ADCx);

#ifdef __cplusplus
}
#endif

#endif /* F4KIT_STM32F4XX_ADC_H */
