// dmadriver: DMA_DeInit after a finished pass, for the host test. A memory-to-memory pass on DMA2
// stream 1 (flags in LISR) and stream 6 (flags in HISR) leaves each stream's transfer-complete and
// half-transfer flags set and its registers programmed, M1AR and the FIFO set-up included; then
// DMA_DeInit. `seen` keeps, per stream, the flags after the pass and after DMA_DeInit and the
// registers after it; `done` is 1 when all is there.
#include <stdint.h>

#include "stm32f4xx.h"
#include "stm32f4xx_dma.h"
#include "stm32f4xx_rcc.h"
#include "system_stm32f4xx.h"

extern "C" {

struct StreamSeen {
    uint32_t flags_after_pass, flags_after_deinit;
    uint32_t cr, ndtr, par, m0ar, m1ar, fcr;
};
volatile StreamSeen seen[2];
volatile uint32_t done;

} // extern "C"

namespace {

uint32_t source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
uint32_t target[8];

uint32_t flags_of(DMA_Stream_TypeDef *stream) {
    static const uint32_t all[] = {DMA_FLAG_FEIF, DMA_FLAG_DMEIF, DMA_FLAG_TEIF, DMA_FLAG_HTIF, DMA_FLAG_TCIF};
    uint32_t flags = 0;
    for (uint32_t flag : all) {
        if (DMA_GetFlagStatus(stream, flag) == SET) {
            flags |= flag;
        }
    }
    return flags;
}

void pass_then_deinit(DMA_Stream_TypeDef *stream, volatile StreamSeen &out) {
    DMA_DeInit(stream);
    DMA_InitTypeDef init;
    DMA_StructInit(&init);
    init.DMA_Channel = DMA_Channel_4;
    init.DMA_PeripheralBaseAddr = reinterpret_cast<uint32_t>(source);
    init.DMA_Memory0BaseAddr = reinterpret_cast<uint32_t>(target);
    init.DMA_DIR = DMA_DIR_MemoryToMemory;
    init.DMA_BufferSize = 8;
    init.DMA_PeripheralInc = 0x200;
    init.DMA_MemoryInc = 0x400;
    init.DMA_PeripheralDataSize = 0x1000; // words
    init.DMA_MemoryDataSize = 0x4000;
    init.DMA_FIFOMode = 0x4; // memory to memory goes through the FIFO
    init.DMA_FIFOThreshold = 3;
    DMA_Init(stream, &init);
    stream->M1AR = reinterpret_cast<uint32_t>(target) + 16;
    DMA_Cmd(stream, ENABLE);
    while (DMA_GetFlagStatus(stream, DMA_FLAG_TCIF) == RESET) {
    }
    out.flags_after_pass = flags_of(stream);

    DMA_DeInit(stream);
    out.flags_after_deinit = flags_of(stream);
    out.cr = stream->CR;
    out.ndtr = stream->NDTR;
    out.par = stream->PAR;
    out.m0ar = stream->M0AR;
    out.m1ar = stream->M1AR;
    out.fcr = stream->FCR;
}

} // namespace

int main(void) {
    SystemInit();
    RCC_AHB1PeriphClockCmd(0x00400000, ENABLE); // RCC_AHB1Periph_DMA2
    pass_then_deinit(DMA2_Stream1, seen[0]);
    pass_then_deinit(DMA2_Stream6, seen[1]);
    done = 1;
    while (1) {
    }
}
