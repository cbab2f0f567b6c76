// Universal synchronous/asynchronous receiver transmitter (RM0090 section 30), asynchronous use only.
#include "stm32f4xx_usart.h"
#include "stm32f4xx_rcc.h"

namespace {

// Interrupt code layout: bits 4-0 enable bit position, bits 7-5 control register, bits 15-8 SR flag.
constexpr uint16_t it_enable_pos_mask = 0x001F;
constexpr uint16_t it_register_shift = 5;
constexpr uint16_t it_flag_shift = 8;

volatile uint32_t &it_control_register(USART_TypeDef *USARTx, uint16_t USART_IT) {
    switch ((USART_IT >> it_register_shift) & 7U) {
    case 1:
        return USARTx->CR1;
    case 2:
        return USARTx->CR2;
    default:
        return USARTx->CR3;
    }
}

// BRR for the given peripheral clock: USARTDIV = pclk / (8 * (2 - OVER8) * baud), mantissa in bits 15-4,
// fraction in bits 3-0 (bits 2-0 with OVER8). USARTDIV is first taken to two decimals (truncated), then
// its fraction is rounded to sixteenths (eighths); a fraction that rounds up to one carries.
uint32_t baud_divider(uint32_t pclk, uint32_t baud, bool over8) {
    const uint32_t hundredths = (25U * pclk) / ((over8 ? 2U : 4U) * baud);
    uint32_t mantissa = hundredths / 100U;
    const uint32_t fraction_steps = over8 ? 8U : 16U;
    uint32_t fraction = ((hundredths - 100U * mantissa) * fraction_steps + 50U) / 100U;
    if (fraction >= fraction_steps) {
        fraction -= fraction_steps;
        ++mantissa;
    }
    return (mantissa << 4) | fraction;
}

} // namespace

extern "C" {

void USART_Init(USART_TypeDef *USARTx, USART_InitTypeDef *USART_InitStruct) {
    // CR2: stop bits.
    USARTx->CR2 = (USARTx->CR2 & ~USART_CR2_STOP) | (USART_InitStruct->USART_StopBits & USART_CR2_STOP);

    // CR1: word length, parity, receiver/transmitter enables.
    const uint32_t cr1_fields = USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE;
    USARTx->CR1 =
        (USARTx->CR1 & ~cr1_fields) | ((USART_InitStruct->USART_WordLength | USART_InitStruct->USART_Parity |
                                        USART_InitStruct->USART_Mode) &
                                       cr1_fields);

    // CR3: hardware flow control.
    const uint32_t cr3_fields = USART_CR3_RTSE | USART_CR3_CTSE;
    USARTx->CR3 = (USARTx->CR3 & ~cr3_fields) | (USART_InitStruct->USART_HardwareFlowControl & cr3_fields);

    // BRR from the bus clock as it is now: USART1 and USART6 sit on APB2, the others on APB1.
    RCC_ClocksTypeDef clocks;
    RCC_GetClocksFreq(&clocks);
    const uint32_t pclk =
        (USARTx == USART1 || USARTx == USART6) ? clocks.PCLK2_Frequency : clocks.PCLK1_Frequency;
    USARTx->BRR = baud_divider(pclk, USART_InitStruct->USART_BaudRate, (USARTx->CR1 & USART_CR1_OVER8) != 0U);
}

void USART_Cmd(USART_TypeDef *USARTx, FunctionalState NewState) {
    if (NewState != DISABLE) {
        USARTx->CR1 |= USART_CR1_UE;
    } else {
        USARTx->CR1 &= ~USART_CR1_UE;
    }
}

void USART_ITConfig(USART_TypeDef *USARTx, uint16_t USART_IT, FunctionalState NewState) {
    const uint32_t enable_bit = 1UL << (USART_IT & it_enable_pos_mask);
    volatile uint32_t &reg = it_control_register(USARTx, USART_IT);
    if (NewState != DISABLE) {
        reg |= enable_bit;
    } else {
        reg &= ~enable_bit;
    }
}

ITStatus USART_GetITStatus(USART_TypeDef *USARTx, uint16_t USART_IT) {
    const uint32_t enable_bit = 1UL << (USART_IT & it_enable_pos_mask);
    const uint32_t flag_bit = 1UL << (USART_IT >> it_flag_shift);
    const bool enabled = (it_control_register(USARTx, USART_IT) & enable_bit) != 0U;
    const bool pending = (USARTx->SR & flag_bit) != 0U;
    return (enabled && pending) ? SET : RESET;
}

void USART_ClearITPendingBit(USART_TypeDef *USARTx, uint16_t USART_IT) {
    // RXNE and TC are cleared by writing 0; writing 1 to the other SR bits has no effect.
    const uint32_t flag_bit = 1UL << (USART_IT >> it_flag_shift);
    USARTx->SR = static_cast<uint16_t>(~flag_bit);
}

FlagStatus USART_GetFlagStatus(USART_TypeDef *USARTx, uint16_t USART_FLAG) {
    return (USARTx->SR & USART_FLAG) != 0U ? SET : RESET;
}

void USART_SendData(USART_TypeDef *USARTx, uint16_t Data) {
    USARTx->DR = Data & 0x01FFU;
}

uint16_t USART_ReceiveData(USART_TypeDef *USARTx) {
    return static_cast<uint16_t>(USARTx->DR & 0x01FFU);
}

void USART_DMACmd(USART_TypeDef *USARTx, uint16_t USART_DMAReq, FunctionalState NewState) {
    if (NewState != DISABLE) {
        USARTx->CR3 |= USART_DMAReq;
    } else {
        USARTx->CR3 &= ~static_cast<uint32_t>(USART_DMAReq);
    }
}

} // extern "C"
