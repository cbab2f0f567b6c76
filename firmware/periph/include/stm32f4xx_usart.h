/*
 * USART: asynchronous set-up, interrupts, status flags, data register and DMA requests.
 */
#ifndef F4KIT_STM32F4XX_USART_H
#define F4KIT_STM32F4XX_USART_H

#include "stm32f4xx.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint32_t USART_BaudRate;            /* bits per second */
    uint16_t USART_WordLength;          /* CR1 M bit: 0x0000 8 bits, 0x1000 9 bits */
    uint16_t USART_StopBits;            /* CR2 STOP field: 0x0000 1, 0x1000 0.5, 0x2000 2, 0x3000 1.5 */
    uint16_t USART_Parity;              /* CR1 PCE/PS: 0x0000 none, 0x0400 even, 0x0600 odd */
    uint16_t USART_Mode;                /* CR1 RE/TE: 0x0004 receive, 0x0008 transmit */
    uint16_t USART_HardwareFlowControl; /* CR3 RTSE/CTSE: 0x0000 none .. 0x0300 both */
} USART_InitTypeDef;

#define USART_WordLength_8b            0x0000U
#define USART_StopBits_1               0x0000U
#define USART_Parity_No                0x0000U
#define USART_Mode_Rx                  0x0004U
#define USART_Mode_Tx                  0x0008U
#define USART_HardwareFlowControl_None 0x0000U

/*
 * Interrupt codes: bits 4-0 the enable bit's position, bits 7-5 its register (1 CR1, 2 CR2, 3 CR3),
 * bits 15-8 the position of the matching flag in SR.
 */
#define USART_IT_PE   0x0028U
#define USART_IT_TXE  0x0727U
#define USART_IT_TC   0x0626U
#define USART_IT_RXNE 0x0525U
#define USART_IT_IDLE 0x0424U

/* SR flags */
#define USART_FLAG_PE   0x0001U
#define USART_FLAG_FE   0x0002U
#define USART_FLAG_NE   0x0004U
#define USART_FLAG_ORE  0x0008U
#define USART_FLAG_IDLE 0x0010U
#define USART_FLAG_RXNE 0x0020U
#define USART_FLAG_TC   0x0040U
#define USART_FLAG_TXE  0x0080U

/* CR3 DMA request enables */
#define USART_DMAReq_Rx 0x0040U
#define USART_DMAReq_Tx 0x0080U

/* Frame format, direction and flow control from the record; baud divider from the current PCLK. */
void USART_Init(USART_TypeDef *USARTx, USART_InitTypeDef *USART_InitStruct);
void USART_Cmd(USART_TypeDef *USARTx, FunctionalState NewState);
void USART_ITConfig(USART_TypeDef *USARTx, uint16_t USART_IT, FunctionalState NewState);
/* SET only if the interrupt is enabled and its flag is set. */
ITStatus USART_GetITStatus(USART_TypeDef *USARTx, uint16_t USART_IT);
void USART_ClearITPendingBit(USART_TypeDef *USARTx, uint16_t USART_IT);
FlagStatus USART_GetFlagStatus(USART_TypeDef *USARTx, uint16_t USART_FLAG);
void USART_SendData(USART_TypeDef *USARTx, uint16_t Data);
uint16_t USART_ReceiveData(USART_TypeDef *USARTx);
void USART_DMACmd(USART_TypeDef *USARTx, uint16_t USART_DMAReq, FunctionalState NewState);

#ifdef __cplusplus
}
#endif

#endif /* F4KIT_STM32F4XX_USART_H */
