// DMA controllers (RM0090 section 10). Each controller has eight streams; a stream's status flags sit in
// LISR (streams 0-3) or HISR (streams 4-7), six bits per stream at bit 0, 6, 16 or 22, and are cleared by
// writing 1 to the same position in LIFCR/HIFCR.
#include "stm32f4xx_dma.h"

namespace {

// Where one stream's flags live; both the status read and the flag clear work from this record.
struct StreamPlace {
    DMA_TypeDef *controller;
    bool high;           // streams 4-7: HISR/HIFCR
    uint32_t flag_shift; // 0, 6, 16 or 22
};

// Derives everything from the stream's address: controllers are 1 KB aligned, and streams start at
// offset 0x10, 0x18 bytes apart. Offset 0x88 gives (0x88 - 0x10) / 0x18 = 5, so the high registers
// and shifts[1] = 6. The pointer must be a real stream's register block, since nothing checks it.
StreamPlace place_of(DMA_Stream_TypeDef *stream) {
    const uint32_t addr = reinterpret_cast<uint32_t>(stream);
    const uint32_t index = ((addr & 0x3FFU) - 0x10U) / 0x18U;
    constexpr uint8_t shifts[4] = {0, 6, 16, 22};
    return StreamPlace{reinterpret_cast<DMA_TypeDef *>(addr & ~0x3FFUL), index >= 4U, shifts[index & 3U]};
}

// CR fields that DMA_Init programs; the interrupt enables, double-buffer and flow-control bits are kept.
constexpr uint32_t cr_init_fields = DMA_SxCR_EN | DMA_SxCR_DIR | DMA_SxCR_CIRC | DMA_SxCR_PINC |
                                    DMA_SxCR_MINC | DMA_SxCR_PSIZE | DMA_SxCR_MSIZE | DMA_SxCR_PL |
                                    DMA_SxCR_PBURST | DMA_SxCR_MBURST | DMA_SxCR_CHSEL;

} // namespace

extern "C" {

void DMA_DeInit(DMA_Stream_TypeDef *DMAy_Streamx) {
    // A stream only stops after its current transfer: EN reads 1 until then.
    DMAy_Streamx->CR &= ~DMA_SxCR_EN;
    // The wait has no timeout. It has to come before the writes below because the stream's
    // configuration registers are write-protected while EN reads 1.
    while ((DMAy_Streamx->CR & DMA_SxCR_EN) != 0U) {
    }

    DMAy_Streamx->CR = 0;
    DMAy_Streamx->NDTR = 0;
    DMAy_Streamx->PAR = 0;
    DMAy_Streamx->M0AR = 0;
    DMAy_Streamx->M1AR = 0;
    DMAy_Streamx->FCR = DMA_SxFCR_RESET;

    // Flags live in the controller, not in the stream's registers, so the resets above leave them
    // set. Stale ones must be cleared before the stream is enabled again.
    DMA_ClearFlag(DMAy_Streamx, DMA_FLAG_ALL);
}

// Expects a stream that is already stopped, as DMA_DeInit leaves it, and does not start it;
// DMA_Cmd does that afterwards.
void DMA_Init(DMA_Stream_TypeDef *DMAy_Streamx, DMA_InitTypeDef *DMA_InitStruct) {
    const uint32_t cr = DMA_InitStruct->DMA_Channel | DMA_InitStruct->DMA_DIR |
                        DMA_InitStruct->DMA_PeripheralInc | DMA_InitStruct->DMA_MemoryInc |
                        DMA_InitStruct->DMA_PeripheralDataSize | DMA_InitStruct->DMA_MemoryDataSize |
                        DMA_InitStruct->DMA_Mode | DMA_InitStruct->DMA_Priority |
                        DMA_InitStruct->DMA_MemoryBurst | DMA_InitStruct->DMA_PeripheralBurst;
    // EN is among the cleared bits but is masked out of the new value, so the record cannot start
    // the stream before its addresses and count are written.
    DMAy_Streamx->CR = (DMAy_Streamx->CR & ~cr_init_fields) | (cr & (cr_init_fields & ~DMA_SxCR_EN));

    const uint32_t fcr_fields = DMA_SxFCR_DMDIS | DMA_SxFCR_FTH;
    DMAy_Streamx->FCR = (DMAy_Streamx->FCR & ~fcr_fields) |
                        ((DMA_InitStruct->DMA_FIFOMode | DMA_InitStruct->DMA_FIFOThreshold) & fcr_fields);

    // NDTR counts data items, not bytes, and holds 16 bits: 65535 is the largest count, and 65536
    // would be cut to 0.
    DMAy_Streamx->NDTR = DMA_InitStruct->DMA_BufferSize & 0xFFFFU;
    DMAy_Streamx->PAR = DMA_InitStruct->DMA_PeripheralBaseAddr;
    DMAy_Streamx->M0AR = DMA_InitStruct->DMA_Memory0BaseAddr;
}

// Zero stands for channel 0, fixed addresses, byte-wide items, low priority, direct mode and
// single transfers. Callers still have to supply the addresses and the item count.
void DMA_StructInit(DMA_InitTypeDef *DMA_InitStruct) {
    DMA_InitStruct->DMA_Channel = 0;
    DMA_InitStruct->DMA_PeripheralBaseAddr = 0;
    DMA_InitStruct->DMA_Memory0BaseAddr = 0;
    DMA_InitStruct->DMA_DIR = DMA_DIR_PeripheralToMemory;
    DMA_InitStruct->DMA_BufferSize = 0;
    DMA_InitStruct->DMA_PeripheralInc = 0;
    DMA_InitStruct->DMA_MemoryInc = 0;
    DMA_InitStruct->DMA_PeripheralDataSize = 0;
    DMA_InitStruct->DMA_MemoryDataSize = 0;
    DMA_InitStruct->DMA_Mode = DMA_Mode_Normal;
    DMA_InitStruct->DMA_Priority = 0;
    DMA_InitStruct->DMA_FIFOMode = 0;
    DMA_InitStruct->DMA_FIFOThreshold = 0;
    DMA_InitStruct->DMA_MemoryBurst = 0;
    DMA_InitStruct->DMA_PeripheralBurst = 0;
}

// Disabling returns at once, while a transfer may still be finishing; poll DMA_GetCmdStatus until
// it reports DISABLE before reprogramming.
void DMA_Cmd(DMA_Stream_TypeDef *DMAy_Streamx, FunctionalState NewState) {
    if (NewState != DISABLE) {
        DMAy_Streamx->CR |= DMA_SxCR_EN;
    } else {
        DMAy_Streamx->CR &= ~DMA_SxCR_EN;
    }
}

// Reads EN back from the hardware, which also clears it by itself when a non-circular transfer
// completes.
FunctionalState DMA_GetCmdStatus(DMA_Stream_TypeDef *DMAy_Streamx) {
    return (DMAy_Streamx->CR & DMA_SxCR_EN) != 0U ? ENABLE : DISABLE;
}

FlagStatus DMA_GetFlagStatus(DMA_Stream_TypeDef *DMAy_Streamx, uint32_t DMA_FLAG) {
    const StreamPlace p = place_of(DMAy_Streamx);
    const uint32_t status = p.high ? p.controller->HISR : p.controller->LISR;
    // DMA_FLAG is given in stream 0's position: 0x20 for stream 5 tests 0x20 << 6 = 0x800 in HISR.
    // A single matching flag yields SET.
    return (status & ((DMA_FLAG & DMA_FLAG_ALL) << p.flag_shift)) != 0U ? SET : RESET;
}

void DMA_ClearFlag(DMA_Stream_TypeDef *DMAy_Streamx, uint32_t DMA_FLAG) {
    const StreamPlace p = place_of(DMAy_Streamx);
    const uint32_t bits = (DMA_FLAG & DMA_FLAG_ALL) << p.flag_shift;
    // A plain write is enough, because zeros written here leave the other streams' flags
    // untouched.
    if (p.high) {
        p.controller->HIFCR = bits;
    } else {
        p.controller->LIFCR = bits;
    }
}

} // extern "C"
