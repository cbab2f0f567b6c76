#include "uart_tally.hpp"

#include "../board/board.hpp"
#include "../periph/usart.hpp"

namespace f4sim {

void UartTally::transmitted(const UartByte &frame) {
    if (frame.framing_error)
        return; // a break (or a frame cut short) carries no byte
    ++tx_bytes;
    if (text.size() < kTextLimit)
        text += static_cast<char>(frame.value & 0xFF);
    if (!first_start)
        first_start = frame.start;
    last_end = frame.end;
    baud = frame.baud;
}

void UartTally::received(const UartByte &frame) {
    ++rx_bytes;
    rx_framing_errors += frame.framing_error;
    rx_overruns += frame.overrun;
}

UartTallies::UartTallies(Board &board) {
    for (int n = 1; n <= 6; ++n) {
        UartTally &tally = tallies_[n];
        board.usart(n).on_transmit.push_back([&tally](const UartByte &frame) { tally.transmitted(frame); });
        board.usart(n).on_receive.push_back([&tally](const UartByte &frame) { tally.received(frame); });
    }
}

} // namespace f4sim
