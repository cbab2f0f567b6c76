// What each USART sent and received over a run, counted as the frames end, for the summary: the
// transmitted text (the first kTextLimit bytes of it), when the first start bit and the last stop
// bit were, the rate, and the receiver's byte and error counts. Its memory does not grow with the
// run beyond that text.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include "../core/time.hpp"

namespace f4sim {

class Board;
struct UartByte;

struct UartTally {
    static constexpr size_t kTextLimit = 64 * 1024;
    std::string text; // data frames as bytes, breaks left out; the first kTextLimit of them
    size_t tx_bytes = 0;
    std::optional<Picos> first_start, last_end;
    double baud = 0; // the rate of the last data frame
    size_t rx_bytes = 0, rx_framing_errors = 0, rx_overruns = 0;

    bool empty() const {
        return tx_bytes == 0 && rx_bytes == 0;
    }
    void transmitted(const UartByte &frame);
    void received(const UartByte &frame);
};

// One tally per USART (1 to 6), listening from construction on. Not copyable: the USARTs call it.
class UartTallies {
public:
    explicit UartTallies(Board &board);
    UartTallies(const UartTallies &) = delete;
    UartTallies &operator=(const UartTallies &) = delete;
    const UartTally &of(int usart) const {
        return tallies_.at(usart);
    }

private:
    std::array<UartTally, 7> tallies_;
};

} // namespace f4sim
