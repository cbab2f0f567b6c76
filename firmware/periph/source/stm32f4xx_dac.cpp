// Digital-to-analog converter (RM0090 section 14). CR holds channel 1's control bits in its lower half
// and channel 2's in the upper half, so every channel operation shifts channel 1's bits by the channel
// value (0 or 16). Each channel has three holding registers, one per data alignment, four bytes apart.
#include "stm32f4xx_dac.h"

namespace {

// BOFF, TEN, TSEL, WAVE and MAMP: what DAC_Init owns in a channel's half of CR.
constexpr uint32_t channel_config_bits =
    DAC_CR_BOFF1 | DAC_CR_TEN1 | DAC_CR_TSEL1 | DAC_CR_WAVE1 | DAC_CR_MAMP1;

void set_channel_bits(uint32_t channel, uint32_t bits, FunctionalState state) {
    if (state != DISABLE) {
        DAC->CR |= bits << channel;
    } else {
        DAC->CR &= ~(bits << channel);
    }
}

} // namespace

extern "C" {

void DAC_Init(uint32_t DAC_Channel, DAC_InitTypeDef *DAC_InitStruct) {
    const uint32_t config =
        (DAC_InitStruct->DAC_Trigger | DAC_InitStruct->DAC_WaveGeneration |
         DAC_InitStruct->DAC_LFSRUnmask_TriangleAmplitude | DAC_InitStruct->DAC_OutputBuffer) &
        channel_config_bits;
    DAC->CR = (DAC->CR & ~(channel_config_bits << DAC_Channel)) | (config << DAC_Channel);
}

void DAC_Cmd(uint32_t DAC_Channel, FunctionalState NewState) {
    set_channel_bits(DAC_Channel, DAC_CR_EN1, NewState);
}

void DAC_DMACmd(uint32_t DAC_Channel, FunctionalState NewState) {
    set_channel_bits(DAC_Channel, DAC_CR_DMAEN1, NewState);
}

void DAC_SetChannel2Data(uint32_t DAC_Align, uint16_t Data) {
    if (DAC_Align == DAC_Align_12b_R) {
        DAC->DHR12R2 = Data;
    } else if (DAC_Align == DAC_Align_12b_L) {
        DAC->DHR12L2 = Data;
    } else if (DAC_Align == DAC_Align_8b_R) {
        DAC->DHR8R2 = Data;
    }
}

} // extern "C"
