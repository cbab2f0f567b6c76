#include "exception_names.hpp"

#include "exceptions.hpp"

namespace f4sim {

namespace {

// Device interrupt lines 0..81 (exception 16 + n).
// clang-format off
const char *const kIrqNames[exc::kIrqCount] = {
    "WWDG", "PVD", "TAMP_STAMP", "RTC_WKUP", "FLASH", "RCC", // 0
    "EXTI0", "EXTI1", "EXTI2", "EXTI3", "EXTI4", "DMA1_Stream0", // 6
    "DMA1_Stream1", "DMA1_Stream2", "DMA1_Stream3", "DMA1_Stream4", "DMA1_Stream5", "DMA1_Stream6", // 12
    "ADC", "CAN1_TX", "CAN1_RX0", "CAN1_RX1", "CAN1_SCE", "EXTI9_5", // 18
    "TIM1_BRK_TIM9", "TIM1_UP_TIM10", "TIM1_TRG_COM_TIM11", "TIM1_CC", "TIM2", "TIM3", // 24
    "TIM4", "I2C1_EV", "I2C1_ER", "I2C2_EV", "I2C2_ER", "SPI1", // 30
    "SPI2", "USART1", "USART2", "USART3", "EXTI15_10", "RTC_Alarm", // 36
    "OTG_FS_WKUP", "TIM8_BRK_TIM12", "TIM8_UP_TIM13", "TIM8_TRG_COM_TIM14", "TIM8_CC", "DMA1_Stream7", // 42
    "FSMC", "SDIO", "TIM5", "SPI3", "UART4", "UART5", // 48
    "TIM6_DAC", "TIM7", "DMA2_Stream0", "DMA2_Stream1", "DMA2_Stream2", "DMA2_Stream3", // 54
    "DMA2_Stream4", "ETH", "ETH_WKUP", "CAN2_TX", "CAN2_RX0", "CAN2_RX1", // 60
    "CAN2_SCE", "OTG_FS", "DMA2_Stream5", "DMA2_Stream6", "DMA2_Stream7", "USART6", // 66
    "I2C3_EV", "I2C3_ER", "OTG_HS_EP1_OUT", "OTG_HS_EP1_IN", "OTG_HS_WKUP", "OTG_HS", // 72
    "DCMI", "CRYP", "HASH_RNG", "FPU", // 78
};
// clang-format on

// Core exceptions 1..15; null for the reserved numbers.
const char *const kCoreNames[exc::kFirstIrq] = {
    nullptr, "Reset", "NMI",   "HardFault", "MemManage", "BusFault", "UsageFault", nullptr,
    nullptr, nullptr, nullptr, "SVC",       "DebugMon",  nullptr,    "PendSV",     "SysTick"};

} // namespace

std::string exception_name(int number) {
    if (number == 0)
        return "thread mode";
    if (number >= exc::kFirstIrq && number < exc::kCount)
        return "IRQ " + std::to_string(number - exc::kFirstIrq) + " (" + kIrqNames[number - exc::kFirstIrq] +
               ")";
    if (number > 0 && number < exc::kFirstIrq && kCoreNames[number])
        return kCoreNames[number];
    return "exception " + std::to_string(number);
}

std::string handler_name(int number) {
    if (number >= exc::kFirstIrq && number < exc::kCount)
        return std::string(kIrqNames[number - exc::kFirstIrq]) + "_IRQHandler";
    if (number > 0 && number < exc::kFirstIrq && kCoreNames[number])
        return std::string(kCoreNames[number]) + "_Handler";
    return "";
}

} // namespace f4sim
