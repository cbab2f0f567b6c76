// sbrkcheck: runs the heap hook through its cases from inside an image that links newlib-nano (as the
// images that use the C library's allocator do) and leaves each result in sbrk_report for the host, which
// knows _end and _eram from the ELF. Then it stops in abort, with USART3's receive interrupt enabled: its
// handler counts the bytes that arrive afterwards in abort_rx_bytes.
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <sys/types.h>

#include "misc.h"
#include "stm32f4xx.h"
#include "stm32f4xx_gpio.h"
#include "stm32f4xx_rcc.h"
#include "stm32f4xx_usart.h"

extern "C" {

caddr_t _sbrk(int incr);
void abort(void) __attribute__((noreturn));
extern int _end;
extern int _eram;

// One entry per call, in the order below: the result and errno right after it (errno is cleared before
// each call). Zero-initialised, so the reset routine clears it.
struct SbrkCall {
    uint32_t result;
    uint32_t error;
};
volatile SbrkCall sbrk_report[12];
volatile uint32_t sbrk_done;
volatile uint32_t abort_rx_bytes;

void USART3_IRQHandler(void) {
    if (USART_GetITStatus(USART3, USART_IT_RXNE) == SET) {
        (void)USART_ReceiveData(USART3); // reading DR clears the request
        abort_rx_bytes = abort_rx_bytes + 1;
    }
}
}

namespace {

int calls;

void record(int incr) {
    errno = 0;
    const caddr_t result = _sbrk(incr);
    sbrk_report[calls].result = reinterpret_cast<uintptr_t>(result);
    sbrk_report[calls].error = static_cast<uint32_t>(errno);
    calls++;
}

// USART3 receiving on PC11 at 19200 baud, its receive interrupt on.
void start_receiver() {
    RCC_AHB1PeriphClockCmd(RCC_AHB1Periph_GPIOC, ENABLE);
    RCC_APB1PeriphClockCmd(RCC_APB1Periph_USART3, ENABLE);
    GPIO_PinAFConfig(GPIOC, 11, 7);
    GPIO_InitTypeDef GPIO_InitStructure;
    GPIO_InitStructure.GPIO_Pin = 0x0800;
    GPIO_InitStructure.GPIO_Mode = GPIO_Mode_AF;
    GPIO_InitStructure.GPIO_OType = GPIO_OType_PP;
    GPIO_InitStructure.GPIO_PuPd = GPIO_PuPd_UP;
    GPIO_InitStructure.GPIO_Speed = GPIO_Speed_50MHz;
    GPIO_Init(GPIOC, &GPIO_InitStructure);
    USART_InitTypeDef USART_InitStructure;
    USART_InitStructure.USART_BaudRate = 19200;
    USART_InitStructure.USART_WordLength = USART_WordLength_8b;
    USART_InitStructure.USART_StopBits = USART_StopBits_1;
    USART_InitStructure.USART_Parity = USART_Parity_No;
    USART_InitStructure.USART_HardwareFlowControl = USART_HardwareFlowControl_None;
    USART_InitStructure.USART_Mode = USART_Mode_Rx;
    USART_Init(USART3, &USART_InitStructure);
    USART_ITConfig(USART3, USART_IT_RXNE, ENABLE);
    USART_Cmd(USART3, ENABLE);
    NVIC_InitTypeDef NVIC_InitStructure;
    NVIC_InitStructure.NVIC_IRQChannel = USART3_IRQn;
    NVIC_InitStructure.NVIC_IRQChannelPreemptionPriority = 0;
    NVIC_InitStructure.NVIC_IRQChannelSubPriority = 0;
    NVIC_InitStructure.NVIC_IRQChannelCmd = ENABLE;
    NVIC_Init(&NVIC_InitStructure);
}

} // namespace

int main(void) {
    const int heap_size = reinterpret_cast<char *>(&_eram) - reinterpret_cast<char *>(&_end);
    record(0);                  // 0: _end, the break stays there
    record(16);                 // 1: _end
    record(32);                 // 2: _end + 16
    record(-8);                 // 3: _end + 48, the break goes back to _end + 40
    record(heap_size - 40 + 1); // 4: one byte past _eram: refused
    record(0);                  // 5: _end + 40, unchanged by the refusal
    record(heap_size - 40);     // 6: _end + 40, the break now at _eram
    record(1);                  // 7: past _eram: refused
    record(-heap_size);         // 8: _eram, the break back at _end
    record(-1);                 // 9: below _end: refused
    record(INT_MIN);            // 10: refused, however far it would wrap
    record(64);                 // 11: _end, the break left at _end + 64 for a reset to clear
    sbrk_done = 1;
    start_receiver();
    abort();
}
