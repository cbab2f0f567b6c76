// greeter: "Hello DMA!!" goes out once on USART3 (19200 8N1, PC10 TX) after reset, moved from RAM into
// the USART's data register by DMA1 stream 3, channel 4 (USART3_TX). The processor then idles.
#include <stdint.h>

#include "stm32f4xx.h"
#include "stm32f4xx_dma.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"
#include "stm32f4xx_usart.h"
#include "system_stm32f4xx.h"

extern "C" {

// The message, exactly 11 bytes: no NUL, no line end. Initialised data, copied to RAM at reset.
unsigned char buffer[11] = {'H', 'e', 'l', 'l', 'o', ' ', 'D', 'M', 'A', '!', '!'};

void USART_DMA_INIT_EXAMPLE(void);

// USART3 as on every serial image, then DMA1 stream 3 from buffer to USART3->DR, and go.
void USART_DMA_INIT_EXAMPLE(void) {
    GPIO_InitTypeDef GPIO_InitStructure;
    USART_InitTypeDef USART_InitStructure;
    DMA_InitTypeDef DMA_InitStruct;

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

    // Receive-not-empty interrupt on at the USART (its NVIC line stays off), then the USART itself.
    USART_ITConfig(USART3, 0x0525, ENABLE); // USART_IT_RXNE
    USART_Cmd(USART3, ENABLE);

    // DMA1 clock on.
    RCC_AHB1PeriphClockCmd(0x00200000, ENABLE); // RCC_AHB1Periph_DMA1

    // One pass of 11 bytes, memory (incrementing) to the fixed USART3 data register.
    DMA_StructInit(&DMA_InitStruct);
    DMA_InitStruct.DMA_Channel = 0x08000000;            // DMA_Channel_4: USART3_TX
    DMA_InitStruct.DMA_PeripheralBaseAddr = 0x40004804; // USART3->DR
    DMA_InitStruct.DMA_Memory0BaseAddr = reinterpret_cast<uint32_t>(buffer);
    DMA_InitStruct.DMA_DIR = 0x40; // DMA_DIR_MemoryToPeripheral
    DMA_InitStruct.DMA_BufferSize = 11;
    DMA_InitStruct.DMA_PeripheralInc = 0;      // peripheral address fixed
    DMA_InitStruct.DMA_MemoryInc = 0x400;      // SxCR.MINC: memory address +1 per byte
    DMA_InitStruct.DMA_PeripheralDataSize = 0; // byte
    DMA_InitStruct.DMA_MemoryDataSize = 0;     // byte
    DMA_InitStruct.DMA_Mode = 0;               // normal: stop after one pass
    DMA_InitStruct.DMA_Priority = 0x10000;     // SxCR.PL = medium
    DMA_InitStruct.DMA_FIFOMode = 0;           // direct mode
    DMA_InitStruct.DMA_FIFOThreshold = 1;      // half full (unused in direct mode)
    DMA_InitStruct.DMA_MemoryBurst = 0;        // single
    DMA_InitStruct.DMA_PeripheralBurst = 0;    // single
    DMA_Init(DMA1_Stream3, &DMA_InitStruct);

    // The USART's transmit request first, then the stream: TXE is already set, so the first byte moves
    // at once and each later one when the transmitter takes the previous one.
    USART_DMACmd(USART3, 0x0080, ENABLE); // USART_DMAReq_Tx
    DMA_Cmd(DMA1_Stream3, ENABLE);
}

} // extern "C"

int main(void) {
    SystemInit();

    USART_DMA_INIT_EXAMPLE();

    // DMA and USART do the rest.
    while (1) {
    }
}
