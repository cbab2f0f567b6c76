// Analog-to-digital converters (RM0090 section 13). The regular sequence lives in SQR1-SQR3, five bits
// per rank: ranks 1-6 in SQR3, 7-12 in SQR2, 13-16 in SQR1 below the length field L. Sample times sit
// three bits per channel: channels 0-9 in SMPR2, 10-18 in SMPR1.
#include "stm32f4xx_adc.h"

namespace {

// ADC_Init replaces just these fields, so bits owned by other calls, such as ADON, DMA and DDS in
// CR2, survive a reconfiguration.
constexpr uint32_t cr1_init_fields = ADC_CR1_RES | ADC_CR1_SCAN;
constexpr uint32_t cr2_init_fields = ADC_CR2_EXTEN | ADC_CR2_EXTSEL | ADC_CR2_ALIGN | ADC_CR2_CONT;
constexpr uint32_t ccr_init_fields = ADC_CCR_MULTI | ADC_CCR_DELAY | ADC_CCR_DMA | ADC_CCR_ADCPRE;

void set_cr2_bit(ADC_TypeDef *ADCx, uint32_t bit, FunctionalState NewState) {
    if (NewState != DISABLE) {
        ADCx->CR2 |= bit;
    } else {
        ADCx->CR2 &= ~bit;
    }
}

// Replaces the `width`-bit field at `shift` of a register.
void set_field(volatile uint32_t &reg, uint32_t shift, uint32_t width, uint32_t value) {
    // For channel 12's sample time, shift 6 and width 3 give mask 0x1C0. The value is masked too,
    // so an oversized one cannot spill into the neighbouring field.
    const uint32_t mask = ((1UL << width) - 1U) << shift;
    reg = (reg & ~mask) | ((value << shift) & mask);
}

} // namespace

extern "C" {

// CCR is common to all the converters, so this call changes settings for every one of them, not
// for a single ADCx.
void ADC_CommonInit(ADC_CommonInitTypeDef *ADC_CommonInitStruct) {
    const uint32_t ccr = ADC_CommonInitStruct->ADC_Mode | ADC_CommonInitStruct->ADC_Prescaler |
                         ADC_CommonInitStruct->ADC_DMAAccessMode | ADC_CommonInitStruct->ADC_TwoSamplingDelay;
    ADC->CCR = (ADC->CCR & ~ccr_init_fields) | (ccr & ccr_init_fields);
}

void ADC_Init(ADC_TypeDef *ADCx, ADC_InitTypeDef *ADC_InitStruct) {
    const uint32_t scan = ADC_InitStruct->ADC_ScanConvMode != DISABLE ? ADC_CR1_SCAN : 0U;
    ADCx->CR1 = (ADCx->CR1 & ~cr1_init_fields) | ((ADC_InitStruct->ADC_Resolution & ADC_CR1_RES) | scan);

    const uint32_t cont = ADC_InitStruct->ADC_ContinuousConvMode != DISABLE ? ADC_CR2_CONT : 0U;
    const uint32_t cr2 = ADC_InitStruct->ADC_ExternalTrigConvEdge | ADC_InitStruct->ADC_ExternalTrigConv |
                         ADC_InitStruct->ADC_DataAlign | cont;
    ADCx->CR2 = (ADCx->CR2 & ~cr2_init_fields) | (cr2 & cr2_init_fields);

    // L holds the number of ranks minus one.
    const uint32_t length = static_cast<uint32_t>(ADC_InitStruct->ADC_NbrOfConversion - 1U);
    // One conversion writes 0 and sixteen write 15. A count of 0 wraps and is masked to 15, which
    // selects all sixteen ranks. Ranks 13-16 in the same register are kept.
    set_field(ADCx->SQR1, ADC_SQR1_L_Pos, 4U, length);
}

void ADC_RegularChannelConfig(ADC_TypeDef *ADCx, uint8_t ADC_Channel, uint8_t Rank, uint8_t ADC_SampleTime) {
    if (ADC_Channel > 9U) {
        set_field(ADCx->SMPR1, 3U * (ADC_Channel - 10U), 3U, ADC_SampleTime);
    } else {
        set_field(ADCx->SMPR2, 3U * ADC_Channel, 3U, ADC_SampleTime);
    }

    // Ranks count from 1 and must stay within 1-16, since the shift is derived from the rank. Rank
    // 8, for example, goes to SQR2 at shift 5 * (8 - 7) = 5.
    if (Rank < 7U) {
        set_field(ADCx->SQR3, 5U * (Rank - 1U), 5U, ADC_Channel);
    } else if (Rank < 13U) {
        set_field(ADCx->SQR2, 5U * (Rank - 7U), 5U, ADC_Channel);
    } else {
        set_field(ADCx->SQR1, 5U * (Rank - 13U), 5U, ADC_Channel);
    }
}

// With DDS set, DMA requests continue after the DMA's last transfer, which a circular buffer needs
// to keep filling.
void ADC_DMARequestAfterLastTransferCmd(ADC_TypeDef *ADCx, FunctionalState NewState) {
    set_cr2_bit(ADCx, ADC_CR2_DDS, NewState);
}

void ADC_DMACmd(ADC_TypeDef *ADCx, FunctionalState NewState) {
    set_cr2_bit(ADCx, ADC_CR2_DMA, NewState);
}

void ADC_Cmd(ADC_TypeDef *ADCx, FunctionalState NewState) {
    set_cr2_bit(ADCx, ADC_CR2_ADON, NewState);
}

// The converter must already be on through ADC_Cmd. Hardware clears SWSTART once the conversion
// starts.
void ADC_SoftwareStartConv(ADC_TypeDef *ADCx) {
    ADCx->CR2 |= ADC_CR2_SWSTART;
}

// With several flags in the mask, one of them being set is enough for SET.
FlagStatus ADC_GetFlagStatus(ADC_TypeDef *ADCx, uint8_t ADC_FLAG) {
    return (ADCx->SR & ADC_FLAG) != 0U ? SET : RESET;
}

// Reading DR also clears the end-of-conversion flag, so test that flag before calling this.
uint16_t ADC_GetConversionValue(ADC_TypeDef *ADCx) {
    return static_cast<uint16_t>(ADCx->DR);
}

} // extern "C"
