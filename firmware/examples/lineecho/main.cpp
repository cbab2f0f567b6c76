// lineecho: every line received on USART3 (19200 8N1, PC10 TX, PC11 RX) is sent straight back.
// The receive interrupt assembles the line in read_buffer; the main loop echoes it and hands the buffer
// back by lowering string_complete.
#include <stdint.h>

#include "misc.h"
#include "stm32f4xx.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"
#include "stm32f4xx_usart.h"
#include "system_stm32f4xx.h"

extern "C" {

// Line receiver state, shared between USART3_IRQHandler and the main loop. Zero at reset (.bss).
volatile char read_buffer[20];    // the line; NUL-terminated once complete (0..19 characters)
volatile char read_buffer_single; // the byte last taken from the receiver, kept or not
volatile char string_complete;    // 1 while a finished line waits in read_buffer
volatile int uart_str_count;      // characters stored so far: the index of the next free element

void USART_INIT_EXAMPLE(void);
void NVIC_INIT_EXAMPLE(uint16_t IRQ);
void UART_SEND_EXAMPLE(char byte);
void UART_SEND_TEXT_EXAMPLE(const volatile char *buffer);
void USART3_IRQHandler(void);

// USART3 at 19200 8N1 on PC10 (TX) / PC11 (RX), receive interrupt enabled at the USART.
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

    // Receive-not-empty interrupt on, then the USART itself.
    USART_ITConfig(USART3, 0x0525, ENABLE); // USART_IT_RXNE
    USART_Cmd(USART3, ENABLE);
}

// Enable one interrupt line at the highest priority (0/0).
void NVIC_INIT_EXAMPLE(uint16_t IRQ) {
    NVIC_InitTypeDef NVIC_InitStructure;

    NVIC_InitStructure.NVIC_IRQChannel = static_cast<uint8_t>(IRQ);
    NVIC_InitStructure.NVIC_IRQChannelCmd = ENABLE;
    NVIC_InitStructure.NVIC_IRQChannelPreemptionPriority = 0;
    NVIC_InitStructure.NVIC_IRQChannelSubPriority = 0;
    NVIC_Init(&NVIC_InitStructure);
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

// Send a NUL-terminated text byte by byte; the NUL is not sent. The text may be the volatile line buffer.
void UART_SEND_TEXT_EXAMPLE(const volatile char *buffer) {
    while (*buffer != '\0') {
        UART_SEND_EXAMPLE(*buffer);
        ++buffer;
    }
}

// Line receiver: store bytes until a line feed, a carriage return or the 20th byte ends the line, then
// terminate it and raise string_complete. While the flag is up every byte is read and dropped.
void USART3_IRQHandler(void) {
    if (USART_GetITStatus(USART3, 0x0525) != SET) { // USART_IT_RXNE
        return;
    }
    USART_ClearITPendingBit(USART3, 0x0525); // USART_IT_RXNE

    // Always empty the receiver.
    read_buffer_single = static_cast<char>(USART3->DR & 0xFF);

    if (string_complete != 0) {
        return;
    }

    if (read_buffer_single == 0x0A || read_buffer_single == 0x0D || uart_str_count > 18) {
        // The line is complete: the byte that ended it is not stored. Flag last.
        read_buffer[uart_str_count] = '\0';
        uart_str_count = 0;
        string_complete = 1;
    } else {
        read_buffer[uart_str_count] = read_buffer_single;
        uart_str_count = uart_str_count + 1;
    }
}

} // extern "C"

int main(void) {
    SystemInit();

    USART_INIT_EXAMPLE();
    NVIC_INIT_EXAMPLE(USART3_IRQn);

    // Echo each finished line, then hand the buffer back to the receiver.
    while (1) {
        if (string_complete != 0) {
            UART_SEND_TEXT_EXAMPLE(read_buffer);
            string_complete = 0;
        }
    }
}
