// General-purpose I/O ports (RM0090 section 8). Each port has 16 pins; MODER, OSPEEDR and PUPDR hold two
// bits per pin, OTYPER one bit, AFR four bits. Pins are driven through BSRR so that a write touches only
// the pins named.
#include "stm32f4xx_gpio.h"

extern "C" {

void GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_InitStruct) {
    const uint32_t mode = GPIO_InitStruct->GPIO_Mode;
    const bool drives = (mode == GPIO_Mode_OUT) || (mode == GPIO_Mode_AF);

    for (uint32_t pin = 0; pin < 16U; ++pin) {
        if ((GPIO_InitStruct->GPIO_Pin & (1UL << pin)) == 0U) {
            continue;
        }
        const uint32_t shift2 = pin * 2U;
        GPIOx->MODER = (GPIOx->MODER & ~(3UL << shift2)) | (mode << shift2);

        // Speed and output type only mean something when the pin drives its output.
        if (drives) {
            GPIOx->OSPEEDR = (GPIOx->OSPEEDR & ~(3UL << shift2)) |
                             (static_cast<uint32_t>(GPIO_InitStruct->GPIO_Speed) << shift2);
            GPIOx->OTYPER = (GPIOx->OTYPER & ~(1UL << pin)) |
                            ((static_cast<uint32_t>(GPIO_InitStruct->GPIO_OType) & 1U) << pin);
        }

        GPIOx->PUPDR =
            (GPIOx->PUPDR & ~(3UL << shift2)) | (static_cast<uint32_t>(GPIO_InitStruct->GPIO_PuPd) << shift2);
    }
}

void GPIO_StructInit(GPIO_InitTypeDef *GPIO_InitStruct) {
    GPIO_InitStruct->GPIO_Pin = GPIO_Pin_All;
    GPIO_InitStruct->GPIO_Mode = GPIO_Mode_IN;
    GPIO_InitStruct->GPIO_Speed = GPIO_Speed_2MHz;
    GPIO_InitStruct->GPIO_OType = GPIO_OType_PP;
    GPIO_InitStruct->GPIO_PuPd = GPIO_PuPd_NOPULL;
}

void GPIO_PinAFConfig(GPIO_TypeDef *GPIOx, uint16_t GPIO_PinSource, uint8_t GPIO_AF) {
    const uint32_t shift = (GPIO_PinSource & 7U) * 4U;
    volatile uint32_t &afr = GPIOx->AFR[(GPIO_PinSource >> 3) & 1U];
    afr = (afr & ~(0xFUL << shift)) | ((static_cast<uint32_t>(GPIO_AF) & 0xFU) << shift);
}

uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
    return (GPIOx->IDR & GPIO_Pin) != 0U ? Bit_SET : Bit_RESET;
}

uint16_t GPIO_ReadInputData(GPIO_TypeDef *GPIOx) {
    return static_cast<uint16_t>(GPIOx->IDR);
}

uint8_t GPIO_ReadOutputDataBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
    return (GPIOx->ODR & GPIO_Pin) != 0U ? Bit_SET : Bit_RESET;
}

void GPIO_SetBits(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
    GPIOx->BSRR = GPIO_Pin; // BS bits 0-15
}

void GPIO_ResetBits(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
    GPIOx->BSRR = static_cast<uint32_t>(GPIO_Pin) << 16; // BR bits 16-31
}

void GPIO_WriteBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, BitAction BitVal) {
    if (BitVal != Bit_RESET) {
        GPIO_SetBits(GPIOx, GPIO_Pin);
    } else {
        GPIO_ResetBits(GPIOx, GPIO_Pin);
    }
}

} // extern "C"
