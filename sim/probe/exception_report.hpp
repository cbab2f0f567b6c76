// What the core was doing when a run ended, in words: which exception it was handling and, for a
// core parked in a handler that is not the slot's own (the start-up code's Default_Handler), why it
// landed there.
#pragma once

#include <string>

namespace f4sim {

class Board;

// The exception the core is handling (IPSR): 0 in thread mode.
int current_exception(const Board &board);
// "parked in Default_Handler, entered for IRQ 28 (TIM2): no handler of that name in the image
// (an extern "C" TIM2_IRQHandler)" for a core parked in a handler other than the one its slot is
// named for; "parked in TIM2_IRQHandler, entered for IRQ 28 (TIM2)" for one parked in its own; empty
// when the core is not parked inside an exception.
std::string parked_cause(const Board &board);

} // namespace f4sim
