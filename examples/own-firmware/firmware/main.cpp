// sysblink: the LED on PD13 blinks at 2 Hz, timed by SysTick. A 1 ms tick counts in the handler and
// every 250th toggles the LED; between ticks the core sleeps in WFI.
#include "cortex_m4.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"
#include "system_stm32f4xx.h"

// C names: the start-up code's vector table calls SysTick_Handler by that name. Written as a C++
// function it would keep its C++ name and SysTick would land in Default_Handler.
extern "C" {

volatile uint32_t ticks;

void SysTick_Handler(void) {
    ticks = ticks + 1;
    if (ticks % 250 == 0)
        GPIOD->ODR ^= GPIO_Pin_13;
}

int main(void) {
    SystemInit(); // 168 MHz from the 8 MHz crystal

    RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOD, ENABLE);
    GPIO_InitTypeDef gpio;
    GPIO_StructInit(&gpio);
    gpio.GPIO_Pin = GPIO_Pin_13;
    gpio.GPIO_Mode = GPIO_Mode_OUT;
    GPIO_Init(GPIOD, &gpio);

    SysTick_Config(168000000 / 1000); // SysTick_Handler every millisecond
    for (;;)
        __WFI();
}

} // extern "C"
