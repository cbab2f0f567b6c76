// Timers (RM0090 sections 17-20). All timers share one register layout; what a timer lacks (the
// repetition counter outside TIM1/TIM8, the counter mode outside TIM1-TIM5/TIM8, clock division on
// the basic TIM6/TIM7) is left alone. Channel n's fields in CCMR1/CCMR2 sit 8 bits apart, its bits in
// CCER 4 apart and its idle states in CR2 2 apart.
#include "stm32f4xx_tim.h"

namespace {

bool is_advanced(const TIM_TypeDef *t) {
    return t == TIM1 || t == TIM8;
}
bool has_counter_mode(const TIM_TypeDef *t) {
    return is_advanced(t) || t == TIM2 || t == TIM3 || t == TIM4 || t == TIM5;
}
bool is_basic(const TIM_TypeDef *t) {
    return t == TIM6 || t == TIM7;
}

constexpr uint32_t ccmr_mode_fields = 0x0073U; // OC1M and CC1S (output)
constexpr uint32_t ccer_channel_fields = 0x000FU;
constexpr uint32_t cr2_idle_fields = 0x0300U;

void set_bits(volatile uint32_t &reg, uint32_t bits, FunctionalState state) {
    if (state != DISABLE) {
        reg |= bits;
    } else {
        reg &= ~bits;
    }
}

// Channel 1 (shift 0) or 2 (shift 1): mode and compare value first, with the channel off, then
// its enable and polarity (and on the advanced timers its complementary output and idle states).
void oc_init(TIM_TypeDef *TIMx, const TIM_OCInitTypeDef *oc, unsigned channel_shift) {
    TIMx->CCER &= ~(1UL << (4U * channel_shift)); // CCxE off while the channel changes
    uint32_t ccer = TIMx->CCER & ~(ccer_channel_fields << (4U * channel_shift));
    ccer |= (static_cast<uint32_t>(oc->TIM_OCPolarity) | oc->TIM_OutputState) << (4U * channel_shift);
    if (is_advanced(TIMx)) {
        ccer |= (static_cast<uint32_t>(oc->TIM_OCNPolarity) | oc->TIM_OutputNState) << (4U * channel_shift);
        TIMx->CR2 =
            (TIMx->CR2 & ~(cr2_idle_fields << (2U * channel_shift))) |
            ((static_cast<uint32_t>(oc->TIM_OCIdleState) | oc->TIM_OCNIdleState) << (2U * channel_shift));
    }
    volatile uint32_t &ccmr = TIMx->CCMR1;
    ccmr = (ccmr & ~(ccmr_mode_fields << (8U * channel_shift))) |
           (static_cast<uint32_t>(oc->TIM_OCMode) << (8U * channel_shift));
    if (channel_shift == 0U) {
        TIMx->CCR1 = oc->TIM_Pulse;
    } else {
        TIMx->CCR2 = oc->TIM_Pulse;
    }
    TIMx->CCER = ccer;
}

void oc_preload(TIM_TypeDef *TIMx, uint16_t preload, unsigned channel_shift) {
    TIMx->CCMR1 = (TIMx->CCMR1 & ~(TIM_OCPreload_Enable << (8U * channel_shift))) |
                  (static_cast<uint32_t>(preload & TIM_OCPreload_Enable) << (8U * channel_shift));
}

} // namespace

extern "C" {

void TIM_TimeBaseStructInit(TIM_TimeBaseInitTypeDef *TIM_TimeBaseInitStruct) {
    TIM_TimeBaseInitStruct->TIM_Period = 0xFFFFFFFFUL;
    TIM_TimeBaseInitStruct->TIM_Prescaler = 0;
    TIM_TimeBaseInitStruct->TIM_ClockDivision = 0;
    TIM_TimeBaseInitStruct->TIM_CounterMode = 0;
    TIM_TimeBaseInitStruct->TIM_RepetitionCounter = 0;
}

void TIM_TimeBaseInit(TIM_TypeDef *TIMx, TIM_TimeBaseInitTypeDef *TIM_TimeBaseInitStruct) {
    uint32_t cr1 = TIMx->CR1;
    if (has_counter_mode(TIMx)) {
        cr1 = (cr1 & ~(TIM_CR1_DIR | TIM_CR1_CMS)) |
              (TIM_TimeBaseInitStruct->TIM_CounterMode & (TIM_CR1_DIR | TIM_CR1_CMS));
    }
    if (!is_basic(TIMx)) {
        cr1 = (cr1 & ~TIM_CR1_CKD) | (TIM_TimeBaseInitStruct->TIM_ClockDivision & TIM_CR1_CKD);
    }
    TIMx->CR1 = cr1;
    TIMx->ARR = TIM_TimeBaseInitStruct->TIM_Period;
    TIMx->PSC = TIM_TimeBaseInitStruct->TIM_Prescaler;
    if (is_advanced(TIMx)) {
        TIMx->RCR = TIM_TimeBaseInitStruct->TIM_RepetitionCounter;
    }
    // The prescaler is preloaded: only an update event moves it (and ARR, RCR) into the counter.
    TIMx->EGR = TIM_EGR_UG;
}

void TIM_Cmd(TIM_TypeDef *TIMx, FunctionalState NewState) {
    set_bits(TIMx->CR1, TIM_CR1_CEN, NewState);
}

void TIM_ITConfig(TIM_TypeDef *TIMx, uint16_t TIM_IT, FunctionalState NewState) {
    set_bits(TIMx->DIER, TIM_IT & 0x00FFU, NewState);
}

void TIM_DMACmd(TIM_TypeDef *TIMx, uint16_t TIM_DMASource, FunctionalState NewState) {
    set_bits(TIMx->DIER, TIM_DMASource & 0x7F00U, NewState);
}

void TIM_SelectOutputTrigger(TIM_TypeDef *TIMx, uint16_t TIM_TRGOSource) {
    TIMx->CR2 = (TIMx->CR2 & ~TIM_CR2_MMS) | (TIM_TRGOSource & TIM_CR2_MMS);
}

void TIM_ARRPreloadConfig(TIM_TypeDef *TIMx, FunctionalState NewState) {
    set_bits(TIMx->CR1, TIM_CR1_ARPE, NewState);
}

void TIM_OC1PreloadConfig(TIM_TypeDef *TIMx, uint16_t TIM_OCPreload) {
    oc_preload(TIMx, TIM_OCPreload, 0U);
}

void TIM_OC2PreloadConfig(TIM_TypeDef *TIMx, uint16_t TIM_OCPreload) {
    oc_preload(TIMx, TIM_OCPreload, 1U);
}

void TIM_OC1Init(TIM_TypeDef *TIMx, TIM_OCInitTypeDef *TIM_OCInitStruct) {
    oc_init(TIMx, TIM_OCInitStruct, 0U);
}

void TIM_OC2Init(TIM_TypeDef *TIMx, TIM_OCInitTypeDef *TIM_OCInitStruct) {
    oc_init(TIMx, TIM_OCInitStruct, 1U);
}

ITStatus TIM_GetITStatus(TIM_TypeDef *TIMx, uint16_t TIM_IT) {
    return ((TIMx->SR & TIM_IT) != 0U && (TIMx->DIER & TIM_IT) != 0U) ? SET : RESET;
}

void TIM_ClearITPendingBit(TIM_TypeDef *TIMx, uint16_t TIM_IT) {
    // SR flags are cleared by writing 0; the 1s written leave the others alone.
    TIMx->SR = ~static_cast<uint32_t>(TIM_IT) & 0xFFFFU;
}

} // extern "C"
