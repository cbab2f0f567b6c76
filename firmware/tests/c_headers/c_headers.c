/* Compiled as C on every build: the device header and the driver headers must stay usable from C, with
 * the same record layouts as in C++. Nothing of it is linked into an image. */
#include "cortex_m4.h"
#include "misc.h"
#include "printf.h"
#include "stm32f4xx.h"
#include "stm32f4xx_adc.h"
#include "stm32f4xx_dac.h"
#include "stm32f4xx_dma.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"
#include "stm32f4xx_rng.h"
#include "stm32f4xx_tim.h"
#include "stm32f4xx_usart.h"
#include "system_stm32f4xx.h"

_Static_assert(sizeof(GPIO_InitTypeDef) == 8, "GPIO_InitTypeDef as in C++");
_Static_assert(offsetof(GPIO_InitTypeDef, GPIO_PuPd) == 7, "GPIO_InitTypeDef field order");
_Static_assert(sizeof(USART_InitTypeDef) == 16, "USART_InitTypeDef as in C++");
_Static_assert(sizeof(DMA_InitTypeDef) == 15 * 4, "DMA_InitTypeDef: fifteen words");
_Static_assert(sizeof(DAC_InitTypeDef) == 4 * 4, "DAC_InitTypeDef: four words");
_Static_assert(offsetof(TIM_TimeBaseInitTypeDef, TIM_Period) == 4 &&
                   offsetof(TIM_TimeBaseInitTypeDef, TIM_RepetitionCounter) == 10 &&
                   sizeof(TIM_TimeBaseInitTypeDef) == 12,
               "TIM_TimeBaseInitTypeDef as in C++");
_Static_assert(offsetof(TIM_OCInitTypeDef, TIM_Pulse) == 8 &&
                   offsetof(TIM_OCInitTypeDef, TIM_OCNIdleState) == 18 && sizeof(TIM_OCInitTypeDef) == 20,
               "TIM_OCInitTypeDef as in C++");

void f4kit_c_headers_use(void);
void f4kit_c_headers_use(void) {
    GPIO_InitTypeDef gpio;
    GPIO_StructInit(&gpio);
    gpio.GPIO_Mode = GPIO_Mode_OUT;
    GPIO_Init(GPIOD, &gpio);
    GPIO_WriteBit(GPIOD, GPIO_Pin_14, Bit_SET);
    /* The core header's inline operations compile as C too. */
    if (SysTick_Config(168000U) == 0U && __get_PRIMASK() == 0U)
        NVIC_SetPriority(SysTick_IRQn, NVIC_GetPriority(TIM2_IRQn));
    __WFI();
}
