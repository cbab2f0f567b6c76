// The JSON summary of a run: what the command writes with --summary and the tour reads.
#pragma once

#include <string>

#include "../board/board.hpp"
#include "analog_trace.hpp"
#include "uart_tally.hpp"

namespace f4sim {

struct RunFacts {
    std::string image; // file name as given
    double wall_s = 0;
    const UartTallies &uarts;  // what each USART sent and received
    const AnalogTrace &analog; // the DAC outputs over the run
};

std::string summary_json(Board &board, const RunFacts &facts);
std::string json_string(const std::string &text);
// "running", "parked", "sleeping", "faulted" or "locked", as the summary says it.
const char *state_name(Cpu::State state);

} // namespace f4sim
