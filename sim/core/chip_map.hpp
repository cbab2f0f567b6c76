// The STM32F40x's peripherals as the reference manual places and wires them: each block's address,
// the RCC enable bit that clocks it, its interrupt lines and which model the board builds for it,
// and the DMA controllers' request map. The board builds its models from this list, in this order
// (the ports first: the peripherals on their pins register with them), and resets them in it.
// Adding a peripheral model is its file pair and its line here (plus the board's line naming the
// class for the kind, and the build's source list).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

namespace f4sim::chip {

// The RCC enable registers, in the order of their bank (AHB1ENR .. APB2ENR); None: always clocked.
enum class Bus { Ahb1, Ahb2, Ahb3, Apb1, Apb2, None };
struct Gate {
    Bus bus = Bus::None;
    int bit = 0;
};

// Which model the board builds for a block; None: a block only described (ADC1 inside the ADC's).
enum class Model { None, Rcc, Gpio, Flash, Pwr, Rng, Dma, Usart, Adc, Dac, Tim, Dwt };

using Lines = std::array<int, 8>; // interrupt lines, -1 after the last
constexpr Lines lines(std::initializer_list<int> numbers) {
    Lines out{-1, -1, -1, -1, -1, -1, -1, -1};
    size_t i = 0;
    for (int number : numbers)
        out[i++] = number;
    return out;
}

struct Block {
    std::string_view name;
    uint32_t base, size;
    Gate clock;
    Lines irqs;
    Model model;
    int unit; // the instance's number (TIM3: 3, GPIOC: 2, DMA2: 2)
};

constexpr Bus A1 = Bus::Ahb1, A2 = Bus::Ahb2, P1 = Bus::Apb1, P2 = Bus::Apb2, Always = Bus::None;
using M = Model;

// clang-format off
inline constexpr Block kBlocks[] = {
    // name         base        size   clock (bus, bit)  interrupt lines                          model     unit
    {"RCC",        0x40023800, 0x400, {Always, 0}, lines({5}),                                    M::Rcc,   0},
    {"GPIOA",      0x40020000, 0x400, {A1, 0},    lines({}),                                     M::Gpio,  0},
    {"GPIOB",      0x40020400, 0x400, {A1, 1},    lines({}),                                     M::Gpio,  1},
    {"GPIOC",      0x40020800, 0x400, {A1, 2},    lines({}),                                     M::Gpio,  2},
    {"GPIOD",      0x40020C00, 0x400, {A1, 3},    lines({}),                                     M::Gpio,  3},
    {"GPIOE",      0x40021000, 0x400, {A1, 4},    lines({}),                                     M::Gpio,  4},
    {"GPIOF",      0x40021400, 0x400, {A1, 5},    lines({}),                                     M::Gpio,  5},
    {"GPIOG",      0x40021800, 0x400, {A1, 6},    lines({}),                                     M::Gpio,  6},
    {"GPIOH",      0x40021C00, 0x400, {A1, 7},    lines({}),                                     M::Gpio,  7},
    {"GPIOI",      0x40022000, 0x400, {A1, 8},    lines({}),                                     M::Gpio,  8},
    {"FLASH",      0x40023C00, 0x400, {Always, 0}, lines({4}),                                    M::Flash, 0},
    {"PWR",        0x40007000, 0x400, {P1, 28},   lines({1}),                                    M::Pwr,   0},
    {"RNG",        0x50060800, 0x400, {A2, 6},    lines({80}),                                   M::Rng,   0},
    {"DMA1",       0x40026000, 0x400, {A1, 21},   lines({11, 12, 13, 14, 15, 16, 17, 47}),       M::Dma,   1},
    {"DMA2",       0x40026400, 0x400, {A1, 22},   lines({56, 57, 58, 59, 60, 68, 69, 70}),       M::Dma,   2},
    {"USART1",     0x40011000, 0x400, {P2, 4},    lines({37}),                                   M::Usart, 1},
    {"USART2",     0x40004400, 0x400, {P1, 17},   lines({38}),                                   M::Usart, 2},
    {"USART3",     0x40004800, 0x400, {P1, 18},   lines({39}),                                   M::Usart, 3},
    {"UART4",      0x40004C00, 0x400, {P1, 19},   lines({52}),                                   M::Usart, 4},
    {"UART5",      0x40005000, 0x400, {P1, 20},   lines({53}),                                   M::Usart, 5},
    {"USART6",     0x40011400, 0x400, {P2, 5},    lines({71}),                                   M::Usart, 6},
    {"ADC",        0x40012000, 0x400, {Always, 0}, lines({18}),                                   M::Adc,   0},
    {"ADC1",       0x40012000, 0x100, {P2, 8},    lines({18}),                                   M::None,  1},
    {"ADC2",       0x40012100, 0x100, {P2, 9},    lines({18}),                                   M::None,  2},
    {"ADC3",       0x40012200, 0x100, {P2, 10},   lines({18}),                                   M::None,  3},
    {"DAC",        0x40007400, 0x400, {P1, 29},   lines({54}),                                   M::Dac,   0},
    // The timers: update, compare, trigger/commutation and break lines (one line for all but on
    // TIM1 and TIM8, whose lines TIM9-TIM14 share).
    {"TIM1",       0x40010000, 0x400, {P2, 0},    lines({25, 27, 26, 24}),                       M::Tim,   1},
    {"TIM2",       0x40000000, 0x400, {P1, 0},    lines({28, 28, 28, 28}),                       M::Tim,   2},
    {"TIM3",       0x40000400, 0x400, {P1, 1},    lines({29, 29, 29, 29}),                       M::Tim,   3},
    {"TIM4",       0x40000800, 0x400, {P1, 2},    lines({30, 30, 30, 30}),                       M::Tim,   4},
    {"TIM5",       0x40000C00, 0x400, {P1, 3},    lines({50, 50, 50, 50}),                       M::Tim,   5},
    {"TIM6",       0x40001000, 0x400, {P1, 4},    lines({54, 54, 54, 54}),                       M::Tim,   6},
    {"TIM7",       0x40001400, 0x400, {P1, 5},    lines({55, 55, 55, 55}),                       M::Tim,   7},
    {"TIM8",       0x40010400, 0x400, {P2, 1},    lines({44, 46, 45, 43}),                       M::Tim,   8},
    {"TIM9",       0x40014000, 0x400, {P2, 16},   lines({24, 24, 24, 24}),                       M::Tim,   9},
    {"TIM10",      0x40014400, 0x400, {P2, 17},   lines({25, 25, 25, 25}),                       M::Tim,  10},
    {"TIM11",      0x40014800, 0x400, {P2, 18},   lines({26, 26, 26, 26}),                       M::Tim,  11},
    {"TIM12",      0x40001800, 0x400, {P1, 6},    lines({43, 43, 43, 43}),                       M::Tim,  12},
    {"TIM13",      0x40001C00, 0x400, {P1, 7},    lines({44, 44, 44, 44}),                       M::Tim,  13},
    {"TIM14",      0x40002000, 0x400, {P1, 8},    lines({45, 45, 45, 45}),                       M::Tim,  14},
    // The core's own, on its private bus.
    {"DWT",        0xE0001000, 0x1000, {Always, 0}, lines({}),                                   M::Dwt,   0},
};

// The DMA request map: [stream][channel] of each controller, several signals of one slot separated
// by '/'.
inline constexpr const char *kDmaRequests[2][8][8] = {
    {
        {"SPI3_RX", "I2C1_RX", "TIM4_CH1", "I2S3_EXT_RX", "UART5_RX", "", "TIM5_CH3/TIM5_UP", ""},
        {"", "", "", "TIM2_UP/TIM2_CH3", "USART3_RX", "", "TIM5_CH4/TIM5_TRIG", "TIM6_UP"},
        {"SPI3_RX", "TIM7_UP", "I2S3_EXT_RX", "I2C3_RX", "UART4_RX", "TIM3_CH4/TIM3_UP", "TIM5_CH1", "I2C2_RX"},
        {"SPI2_RX", "", "TIM4_CH2", "I2S2_EXT_RX", "USART3_TX", "", "TIM5_CH4/TIM5_TRIG", "I2C2_RX"},
        {"SPI2_TX", "TIM7_UP", "I2S2_EXT_TX", "I2C3_TX", "UART4_TX", "TIM3_CH1/TIM3_TRIG", "TIM5_CH2", "USART3_TX"},
        {"SPI3_TX", "I2C1_RX", "I2S3_EXT_TX", "TIM2_CH1", "USART2_RX", "TIM3_CH2", "", "DAC1"},
        {"", "I2C1_TX", "TIM4_UP", "TIM2_CH2/TIM2_CH4", "USART2_TX", "", "TIM5_UP", "DAC2"},
        {"SPI3_TX", "I2C1_TX", "TIM4_CH3", "TIM2_UP/TIM2_CH4", "UART5_TX", "TIM3_CH3", "", "I2C2_TX"},
    },
    {
        {"ADC1", "", "ADC3", "SPI1_RX", "", "", "TIM1_TRIG", ""},
        {"", "DCMI", "ADC3", "", "", "USART6_RX", "TIM1_CH1", "TIM8_UP"},
        {"TIM8_CH1/TIM8_CH2/TIM8_CH3", "ADC2", "", "SPI1_RX", "USART1_RX", "USART6_RX", "TIM1_CH2", "TIM8_CH1"},
        {"", "ADC2", "", "SPI1_TX", "SDIO", "", "TIM1_CH1", "TIM8_CH2"},
        {"ADC1", "", "", "", "", "", "TIM1_CH4/TIM1_TRIG/TIM1_COM", "TIM8_CH3"},
        {"", "", "CRYP_OUT", "SPI1_TX", "USART1_RX", "", "TIM1_UP", ""},
        {"TIM1_CH1/TIM1_CH2/TIM1_CH3", "", "CRYP_IN", "", "SDIO", "USART6_TX", "TIM1_CH3", ""},
        {"", "DCMI", "HASH_IN", "", "USART1_TX", "USART6_TX", "", "TIM8_CH4/TIM8_TRIG/TIM8_COM"},
    },
};
// clang-format on

// The block called `name`, if the chip map has one.
constexpr const Block *find(std::string_view name) {
    for (const Block &b : kBlocks)
        if (b.name == name)
            return &b;
    return nullptr;
}

// The block called `name`; a name not in the list stops the build where it is constant, else throws.
constexpr const Block &block(std::string_view name) {
    for (const Block &b : kBlocks)
        if (b.name == name)
            return b;
    throw std::out_of_range("no such block in the chip map");
}

} // namespace f4sim::chip
