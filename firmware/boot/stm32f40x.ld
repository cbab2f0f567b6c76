/*
 * Memory layout of every f4kit image on the STM32F40x (1 MB flash, 128 KB SRAM1+SRAM2, 64 KB CCM).
 *
 *   flash 0x08000000  .isr_vector (g_pfnVectors, 98 words), .text, .rodata, .ARM.exidx,
 *                     then the initial values of .data (_sidata == _etext)
 *   RAM   0x20000000  .data (_sdata.._edata), .bss (_sbss.._ebss), .co_stack (pulStack, 8-aligned),
 *                     then the heap from _end up to _eram
 *
 * The start-up unit copies and clears whole words, so .data and .bss start and end on 4-byte boundaries.
 * The CCM RAM is declared for completeness; nothing is placed there.
 */

ENTRY(Reset_Handler)

MEMORY
{
    FLASH (rx)   : ORIGIN = 0x08000000, LENGTH = 1024K
    RAM (rwx)    : ORIGIN = 0x20000000, LENGTH = 128K
    CCMRAM (rw)  : ORIGIN = 0x10000000, LENGTH = 64K
}

_eram = ORIGIN(RAM) + LENGTH(RAM);

SECTIONS
{
    /* The processor reads the initial stack pointer and the reset entry from the first two words. */
    .isr_vector ORIGIN(FLASH) :
    {
        KEEP(*(.isr_vector))
    } > FLASH

    .text :
    {
        . = ALIGN(4);
        *(.text .text.*)
        *(.glue_7) *(.glue_7t) *(.vfp11_veneer) *(.v4_bx)
        . = ALIGN(4);
    } > FLASH

    .rodata :
    {
        . = ALIGN(4);
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    .ARM.extab :
    {
        *(.ARM.extab* .gnu.linkonce.armextab.*)
    } > FLASH

    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > FLASH

    /* Nothing runs constructors: the images have no global objects that need them. */
    .init_array :
    {
        __init_array_start = .;
        KEEP(*(.preinit_array*))
        KEEP(*(.init_array*))
        __init_array_end = .;
    } > FLASH

    . = ALIGN(4);
    _etext = .;

    .data : ALIGN(4)
    {
        _sdata = .;
        *(.data .data.*)
        . = ALIGN(4);
        _edata = .;
    } > RAM AT > FLASH

    _sidata = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        _sbss = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(4);
        _ebss = .;
    } > RAM

    /* The stack sits right above .bss and grows down towards it. */
    .co_stack (NOLOAD) : ALIGN(8)
    {
        KEEP(*(.co_stack .co_stack.*))
    } > RAM

    _end = .;
    end = _end;

    /* main never returns, so destructors never run. */
    /DISCARD/ :
    {
        *(.fini_array*)
    }

    .ARM.attributes 0 : { *(.ARM.attributes) }
}

ASSERT(SIZEOF(.isr_vector) == 98 * 4, "g_pfnVectors must be exactly 98 words")
ASSERT(_sidata == _etext, "the initial values of .data must follow code and constants directly")
ASSERT(_sdata == ORIGIN(RAM), ".data must start at the beginning of RAM")
ASSERT(_sbss == _edata, ".bss must follow .data directly")
ASSERT(__init_array_end == __init_array_start, "global constructors are not supported")
ASSERT(_sidata + SIZEOF(.data) <= ORIGIN(FLASH) + LENGTH(FLASH), "the image does not fit in flash")
ASSERT(_end <= _eram, "data, bss and stack do not fit in RAM")
