/*
 * General-purpose I/O: pin configuration, alternate function mapping, reading and driving pins.
 */
#ifndef F4KIT_STM32F4XX_GPIO_H
#define F4KIT_STM32F4XX_GPIO_H

#include "stm32f4xx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* MODER encoding, 2 bits per pin */
typedef F4KIT_ENUM8(GPIOMode_TypeDef){
    GPIO_Mode_IN = 0x00,  /* input */
    GPIO_Mode_OUT = 0x01, /* general-purpose output */
    GPIO_Mode_AF = 0x02,  /* alternate function */
    GPIO_Mode_AN = 0x03,  /* analog */
} GPIOMode_TypeDef;

/* OSPEEDR encoding, 2 bits per pin */
typedef F4KIT_ENUM8(GPIOSpeed_TypeDef){
    GPIO_Speed_2MHz = 0x00,
    GPIO_Speed_25MHz = 0x01,
    GPIO_Speed_50MHz = 0x02,
    GPIO_Speed_100MHz = 0x03,
} GPIOSpeed_TypeDef;

/* OTYPER encoding, 1 bit per pin */
typedef F4KIT_ENUM8(GPIOOType_TypeDef){
    GPIO_OType_PP = 0x00, /* push-pull */
    GPIO_OType_OD = 0x01, /* open drain */
} GPIOOType_TypeDef;

/* PUPDR encoding, 2 bits per pin */
typedef F4KIT_ENUM8(GPIOPuPd_TypeDef){
    GPIO_PuPd_NOPULL = 0x00,
    GPIO_PuPd_UP = 0x01,
    GPIO_PuPd_DOWN = 0x02,
} GPIOPuPd_TypeDef;

typedef struct {
    uint32_t GPIO_Pin;            /* mask of the pins to configure, bit n = pin n */
    GPIOMode_TypeDef GPIO_Mode;   /* applied to every pin */
    GPIOSpeed_TypeDef GPIO_Speed; /* applied in output and alternate-function mode only */
    GPIOOType_TypeDef GPIO_OType; /* applied in output and alternate-function mode only */
    GPIOPuPd_TypeDef GPIO_PuPd;   /* applied to every pin */
} GPIO_InitTypeDef;

F4KIT_STATIC_ASSERT(sizeof(GPIOMode_TypeDef) == 1 && sizeof(GPIOPuPd_TypeDef) == 1, "8-bit GPIO fields");
F4KIT_STATIC_ASSERT(sizeof(GPIO_InitTypeDef) == 8, "GPIO_InitTypeDef: 32-bit mask and four bytes");

#define GPIO_Pin_0   0x0001U
#define GPIO_Pin_1   0x0002U
#define GPIO_Pin_2   0x0004U
#define GPIO_Pin_3   0x0008U
#define GPIO_Pin_4   0x0010U
#define GPIO_Pin_5   0x0020U
#define GPIO_Pin_6   0x0040U
#define GPIO_Pin_7   0x0080U
#define GPIO_Pin_8   0x0100U
#define GPIO_Pin_9   0x0200U
#define GPIO_Pin_10  0x0400U
#define GPIO_Pin_11  0x0800U
#define GPIO_Pin_12  0x1000U
#define GPIO_Pin_13  0x2000U
#define GPIO_Pin_14  0x4000U
#define GPIO_Pin_15  0x8000U
#define GPIO_Pin_All 0xFFFFU

#define GPIO_AF_TIM1   0x01U
#define GPIO_AF_TIM2   0x01U
#define GPIO_AF_TIM4   0x02U
#define GPIO_AF_USART3 0x07U

void GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_InitStruct);
void GPIO_StructInit(GPIO_InitTypeDef *GPIO_InitStruct);
/* Routes pin number GPIO_PinSource (0..15) to alternate function GPIO_AF (0..15). */
void GPIO_PinAFConfig(GPIO_TypeDef *GPIOx, uint16_t GPIO_PinSource, uint8_t GPIO_AF);
/* Bit_SET if any pin of the mask reads high in IDR, else Bit_RESET. */
uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
uint16_t GPIO_ReadInputData(GPIO_TypeDef *GPIOx);
uint8_t GPIO_ReadOutputDataBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
/* Drive the masked pins through BSRR, so no other pin of the port changes. */
void GPIO_SetBits(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
void GPIO_ResetBits(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
void GPIO_WriteBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, BitAction BitVal);

#ifdef __cplusplus
}
#endif

#endif /* F4KIT_STM32F4XX_GPIO_H */
