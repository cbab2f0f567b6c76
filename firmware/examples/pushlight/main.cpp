// pushlight: the user button's level on PA0 mirrored onto the LED on PD14, polled for ever.
#include "stm32f4xx.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"
#include "system_stm32f4xx.h"

extern "C" {

void GPIO_OUT_INIT_EXAMPLE(void);
void GPIO_IN_INIT_EXAMPLE(void);

// PD14 as a push-pull output, fastest edges, no pull resistor.
void GPIO_OUT_INIT_EXAMPLE(void) {
    GPIO_InitTypeDef GPIO_InitStructure;

    // Clock of port D on.
    RCC_AHB1PeriphClockCmd(0x00000008, ENABLE); // RCC_AHB1Periph_GPIOD

    // Pin 14: general-purpose output, push-pull, 100 MHz, no pull.
    GPIO_InitStructure.GPIO_Pin = 0x4000; // GPIO_Pin_14
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_OUT;
    GPIO_InitStructure.GPIO_OType = GPIO_OType_PP;
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_100MHz;
    GPIO_InitStructure.GPIO_PuPd = GPIO_PuPd_NOPULL;
    GPIO_Init(GPIOD, &GPIO_InitStructure);
}

// PA0 as a floating input. Output type and speed are set too but mean nothing for an input: GPIO_Init
// leaves them at their reset values.
void GPIO_IN_INIT_EXAMPLE(void) {
    GPIO_InitTypeDef GPIO_InitStructure;

    // Clock of port A on.
    RCC_AHB1PeriphClockCmd(0x00000001, ENABLE); // RCC_AHB1Periph_GPIOA

    // Pin 0: input, no pull resistor.
    GPIO_InitStructure.GPIO_Pin = 0x0001; // GPIO_Pin_0
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_IN;
    GPIO_InitStructure.GPIO_OType = GPIO_OType_OD;
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_100MHz;
    GPIO_InitStructure.GPIO_PuPd = GPIO_PuPd_NOPULL;
    GPIO_Init(GPIOA, &GPIO_InitStructure);
}

} // extern "C"

int main(void) {
    // 168 MHz from the crystal.
    SystemInit();

    // Output first, then input.
    GPIO_OUT_INIT_EXAMPLE();
    GPIO_IN_INIT_EXAMPLE();

    // Copy PA0 to PD14 on every pass, changed or not; BSRR writes leave the other pins of port D alone.
    while (1) {
        if (GPIO_ReadInputDataBit(GPIOA, 0x0001) != Bit_RESET) { // GPIO_Pin_0
            GPIO_WriteBit(GPIOD, 0x4000, Bit_SET);               // GPIO_Pin_14
        } else {
            GPIO_WriteBit(GPIOD, 0x4000, Bit_RESET); // GPIO_Pin_14
        }
    }
}
