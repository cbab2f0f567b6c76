// dicethrow: prints numbers from the hardware random number generator on USART3 (19200 8N1, PC10 TX), one
// decimal number from 0 to 1023 per line, each line ended by LF CR, with a busy-wait between numbers.
// The generator runs from the PLL's 48 MHz output; without it (no crystal, so no PLL) no number ever comes.
#include <stdint.h>

#include "printf.h"
#include "stm32f4xx.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"
#include "stm32f4xx_rng.h"
#include "stm32f4xx_usart.h"
#include "system_stm32f4xx.h"

extern "C" {

void USART_INIT_EXAMPLE(void);
void UART_SEND_EXAMPLE(char byte);
void UART_SEND_TEXT_EXAMPLE(const char *buffer);
void Delay(volatile uint32_t nCount);
void RNG_INIT_EXAMPLE(void);
uint32_t GET_ZUFALL_EXAMPLE(uint8_t bit);

// USART3 at 19200 8N1 on PC10 (TX) / PC11 (RX). Transmit only in use: no receive interrupt.
void USART_INIT_EXAMPLE(void) {
    GPIO_InitTypeDef GPIO_InitStructure;
    USART_InitTypeDef USART_InitStructure;

    // Clocks: port C (AHB1) and USART3 (APB1).
    RCC_AHB1PeriphClockCmd(0x00000004, ENABLE); // RCC_AHB1Periph_GPIOC
    RCC_APB1PeriphClockCmd(0x00040000, ENABLE); // RCC_APB1Periph_USART3

    // Route PC10 and PC11 to USART3 (AF7) before configuring the pins.
    GPIO_PinAFConfig(GPIOC, 10, 7);
    GPIO_PinAFConfig(GPIOC, 11, 7);

    // PC10 and PC11: alternate function, push-pull, pull-up, 50 MHz.
    GPIO_InitStructure.GPIO_OType = GPIO_OType_PP;
    GPIO_InitStructure.GPIO_PuPd = GPIO_PuPd_UP;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF;
    GPIO_InitStructure.GPIO_Pin = 0x0400; // GPIO_Pin_10
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
    GPIO_Init(GPIOC, &GPIO_InitStructure);

    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF;
    GPIO_InitStructure.GPIO_Pin = 0x0800; // GPIO_Pin_11
    GPIO_Init(GPIOC, &GPIO_InitStructure);

    // 19200 baud, 8 data bits, 1 stop bit, no parity, no flow control, receive and transmit.
    USART_InitStructure.USART_BaudRate = 19200;
    USART_InitStructure.USART_WordLength = 0x0000;          // USART_WordLength_8b
    USART_InitStructure.USART_StopBits = 0x0000;            // USART_StopBits_1
    USART_InitStructure.USART_Parity = 0x0000;              // USART_Parity_No
    USART_InitStructure.USART_HardwareFlowControl = 0x0000; // USART_HardwareFlowControl_None
    USART_InitStructure.USART_Mode = 0x000C;                // USART_Mode_Rx | USART_Mode_Tx
    USART_Init(USART3, &USART_InitStructure);

    USART_Cmd(USART3, ENABLE);
}

// Send one byte and wait until it has left the transmitter completely (TC), stop bit included.
// The byte goes in only once the data register is empty (TXE): TC reads 1 from reset on, before
// anything was sent, so right after the transmitter comes on (it first sends an idle frame, holding
// the first byte meanwhile) the wait for TC would return at once and the next byte would replace it.
void UART_SEND_EXAMPLE(char byte) {
    while (USART_GetFlagStatus(USART3, USART_FLAG_TXE) == RESET) {
    }
    USART_SendData(USART3, static_cast<uint8_t>(byte));
    while (USART_GetFlagStatus(USART3, 0x0040) == RESET) { // USART_FLAG_TC
    }
}

// Send a NUL-terminated text byte by byte; the NUL is not sent.
void UART_SEND_TEXT_EXAMPLE(const char *buffer) {
    while (*buffer != '\0') {
        UART_SEND_EXAMPLE(*buffer);
        ++buffer;
    }
}

// Busy-wait: nCount passes with a non-zero counter, then one final test.
void Delay(volatile uint32_t nCount) {
    while (nCount--) {
    }
}

// The generator's bus clock, then the generator itself.
void RNG_INIT_EXAMPLE(void) {
    RCC_AHB2PeriphClockCmd(0x00000040, ENABLE); // RCC_AHB2Periph_RNG
    RNG_Cmd(ENABLE);
}

// Waits for a fresh word and returns its `bit` most significant bits (every caller asks for 10).
uint32_t GET_ZUFALL_EXAMPLE(uint8_t bit) {
    uint32_t random;

    // Data ready; no time-out: without its clock the generator never gets there.
    while (RNG_GetFlagStatus(0x0001) == RESET) { // RNG_FLAG_DRDY
    }
    // Reading the word clears data ready until the next word is done. The top `bit` bits: a shift by 22
    // for 10 (a shift by 32 would be undefined, so all 32 bits and none are handled apart).
    random = RNG_GetRandomNumber();
    if (bit == 0) {
        random = 0;
    } else if (bit < 32) {
        random >>= 32 - bit;
    }
    return random;
}

} // extern "C"

int main(void) {
    unsigned int random_number;
    char text[20];

    SystemInit();

    USART_INIT_EXAMPLE();
    RNG_INIT_EXAMPLE();

    while (1) {
        random_number = GET_ZUFALL_EXAMPLE(10);
        sprintf(text, "%u", random_number);
        UART_SEND_TEXT_EXAMPLE(text);
        UART_SEND_TEXT_EXAMPLE("\n\r");
        Delay(50000000);
    }
}
