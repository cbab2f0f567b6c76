/*
 * DMA streams: reset, programming from an init record, enable, status.
 */
#ifndef F4KIT_STM32F4XX_DMA_H
#define F4KIT_STM32F4XX_DMA_H

#include "stm32f4xx.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Each setting is the value of its field in the stream's CR or FCR, already in place. */
typedef struct {
    uint32_t DMA_Channel;            /* CR CHSEL: request channel n = n << 25 */
    uint32_t DMA_PeripheralBaseAddr; /* PAR */
    uint32_t DMA_Memory0BaseAddr;    /* M0AR */
    uint32_t DMA_DIR;                /* CR DIR: 0x00 periph->mem, 0x40 mem->periph, 0x80 mem->mem */
    uint32_t DMA_BufferSize;         /* NDTR: number of data items, 0..65535 */
    uint32_t DMA_PeripheralInc;      /* CR PINC: 0x000 fixed, 0x200 increment */
    uint32_t DMA_MemoryInc;          /* CR MINC: 0x000 fixed, 0x400 increment */
    uint32_t DMA_PeripheralDataSize; /* CR PSIZE: 0x0000 byte, 0x0800 half-word, 0x1000 word */
    uint32_t DMA_MemoryDataSize;     /* CR MSIZE: 0x0000 byte, 0x2000 half-word, 0x4000 word */
    uint32_t DMA_Mode;               /* CR CIRC: 0x000 normal, 0x100 circular */
    uint32_t DMA_Priority;           /* CR PL: 0x00000 low .. 0x30000 very high */
    uint32_t DMA_FIFOMode;           /* FCR DMDIS: 0x0 direct mode, 0x4 FIFO */
    uint32_t DMA_FIFOThreshold;      /* FCR FTH: 0 1/4, 1 1/2, 2 3/4, 3 full */
    uint32_t DMA_MemoryBurst;        /* CR MBURST: 0x0000000 single .. 0x1800000 INCR16 */
    uint32_t DMA_PeripheralBurst;    /* CR PBURST: 0x000000 single .. 0x600000 INCR16 */
} DMA_InitTypeDef;

#define DMA_Channel_0              0x00000000UL
#define DMA_Channel_4              0x08000000UL
#define DMA_Channel_7              0x0E000000UL
#define DMA_DIR_PeripheralToMemory 0x00000000UL
#define DMA_DIR_MemoryToPeripheral 0x00000040UL
#define DMA_DIR_MemoryToMemory     0x00000080UL
#define DMA_Mode_Normal            0x00000000UL
#define DMA_Mode_Circular          0x00000100UL

/* Stream-relative status flags; DMA_GetFlagStatus/DMA_ClearFlag move them to the stream's position. */
#define DMA_FLAG_FEIF  0x01UL /* FIFO error */
#define DMA_FLAG_DMEIF 0x04UL /* direct mode error */
#define DMA_FLAG_TEIF  0x08UL /* transfer error */
#define DMA_FLAG_HTIF  0x10UL /* half transfer */
#define DMA_FLAG_TCIF  0x20UL /* transfer complete */
#define DMA_FLAG_ALL   0x3DUL

/* Disables the stream, waits until it has stopped, restores its reset values and clears its flags. */
void DMA_DeInit(DMA_Stream_TypeDef *DMAy_Streamx);
/* Programs the stream from the record; the stream stays disabled until DMA_Cmd. */
void DMA_Init(DMA_Stream_TypeDef *DMAy_Streamx, DMA_InitTypeDef *DMA_InitStruct);
/* Every field to its default: zero. */
void DMA_StructInit(DMA_InitTypeDef *DMA_InitStruct);
void DMA_Cmd(DMA_Stream_TypeDef *DMAy_Streamx, FunctionalState NewState);
/* ENABLE while the stream's EN bit reads 1. */
FunctionalState DMA_GetCmdStatus(DMA_Stream_TypeDef *DMAy_Streamx);
/* DMA_FLAG is one of the stream-relative DMA_FLAG_* values. */
FlagStatus DMA_GetFlagStatus(DMA_Stream_TypeDef *DMAy_Streamx, uint32_t DMA_FLAG);
void DMA_ClearFlag(DMA_Stream_TypeDef *DMAy_Streamx, uint32_t DMA_FLAG);

#ifdef __cplusplus
}
#endif

#endif /* F4KIT_STM32F4XX_DMA_H */
