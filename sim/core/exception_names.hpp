// The names of the STM32F40x's exceptions, as the reference manual's vector table gives them: the
// core's own (HardFault, SysTick, ...) and the 82 interrupt lines (IRQ 28 is TIM2), with the name
// of the handler the kit's start-up code gives each slot.
#pragma once

#include <string>

namespace f4sim {

// "IRQ 28 (TIM2)", "SysTick", "HardFault"; "exception 7" for a reserved number, "thread mode" for 0.
std::string exception_name(int number);
// The handler a slot calls: "TIM2_IRQHandler", "SysTick_Handler", "Reset_Handler"; empty for a
// reserved slot.
std::string handler_name(int number);

} // namespace f4sim
