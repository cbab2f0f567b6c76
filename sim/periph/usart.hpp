// USART1-6 (UART4 and UART5 included) in asynchronous mode: the baud-rate generator from BRR and the
// bus clock, the transmitter with its data and shift registers driving the TX pin bit by bit, the
// receiver sampling the RX pin, the status flags, the interrupt line and the DMA requests.
// Also the far end of the line: an outside transmitter that puts bytes on the RX pin.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../board/pins.hpp"
#include "../core/scheduler.hpp"
#include "dma.hpp"
#include "peripheral.hpp"

namespace f4sim {

// One frame on a serial line.
struct UartByte {
    uint16_t value = 0;         // the data bits, parity bit excluded
    Picos start = 0;            // leading edge of the start bit
    Picos end = 0;              // transmitted: end of the stop bits; received: the stop-bit sample (RXNE)
    bool framing_error = false; // transmitted: a break; received: the stop bit was low
    bool parity_error = false;  // received only
    bool noise = false;         // received only: the samples of a bit disagreed
    bool overrun = false;       // received only: lost because the previous byte was still unread
    double baud = 0;            // the rate the frame ran at
};

// Timing and shape of the frames an outside transmitter sends. With `baud` 0 it follows the USART
// (its BRR, bus clock, word length, parity and stop bits at the moment each byte starts), as a
// terminal set to the line's rate does; otherwise it is a sender of its own, right or wrong.
struct LineFormat {
    double baud = 0;
    int data_bits = 8;      // 5 to 9, parity not counted
    char parity = 'N';      // 'N', 'E' or 'O'
    int stop_half_bits = 2; // 1, 2, 3 or 4 half bits (0.5, 1, 1.5, 2 stop bits)
};

// The time base of a frame: one bit lasts `cycles` periods of a `hz` clock. Positions inside the
// frame are counted in sixteenths of a bit, which covers the receiver's oversampling points.
struct BitClock {
    uint64_t cycles = 0, hz = 0;
    Picos at(uint64_t sixteenths) const {
        return cycles_to_picos(sixteenths * cycles, 16 * hz);
    }
    double baud() const {
        return static_cast<double>(hz) / static_cast<double>(cycles);
    }
};

class Usart : public Peripheral {
public:
    Usart(Board &board, const chip::Block &block);
    ~Usart() override;

    uint32_t read(uint32_t offset, bool &handled) override;
    void write(uint32_t offset, uint32_t value, uint32_t byte_mask, bool &handled) override;
    void reset() override;
    // A read of DR takes the received byte (and ends clearing sequences); the rest read without
    // side effects (an SR read only arms the sequence again) and change only by a write or a
    // scheduled event (a frame's end, a received bit).
    std::optional<Picos> steady_until(uint32_t offset) const override;
    std::vector<RegisterBlock> register_blocks() const override;
    uint32_t peek(uint32_t offset) override;

    int number() const {
        return number_;
    }
    int irq() const;
    // The pins the board's serial connector uses for this USART (PC10/PC11 for USART3).
    PinId tx_pin() const;
    PinId rx_pin() const;

    // The far end sends `bytes` on the RX line, back to back, the first starting at `at` (or as soon
    // as the line is free). A system reset does not stop it: the sender is not on the chip.
    void send(const std::vector<uint8_t> &bytes, Picos at, LineFormat format = {});
    void send(const std::string &text, Picos at, LineFormat format = {});
    // The far end's transmitter idles high from now on (a terminal plugged in).
    void connect_line();
    // Bytes still waiting to go out on the RX line.
    size_t line_backlog() const;

    // Every frame the transmitter finished (breaks included), and every frame the receiver sampled,
    // from the moment keep_frames() is called (tests, short fixed runs: the lists grow with the run).
    void keep_frames() {
        keep_frames_ = true;
    }
    const std::vector<UartByte> &transmitted() const {
        return transmitted_;
    }
    const std::vector<UartByte> &received() const {
        return received_;
    }
    // Called at the end of each transmitted frame (the UART endpoints' output) and with each frame
    // the receiver sampled (overruns included).
    std::vector<std::function<void(const UartByte &)>> on_transmit, on_receive;

    // The bit time BRR and the bus clock give now (nothing while BRR is too small to run).
    std::optional<BitClock> bit_clock() const;
    uint32_t status() const {
        return sr_;
    }
    // UE with TE, UE with RE.
    bool transmitter_on() const;
    bool receiver_on() const;
    Board &board() {
        return board_;
    }

private:
    struct Frame {
        int data_bits = 8; // parity not counted
        int parity = 0;    // 0 none, 1 even, 2 odd
        int stop_half_bits = 2;
        uint64_t sixteenths() const {
            return 16u * (1 + data_bits + (parity ? 1 : 0)) + 8u * stop_half_bits;
        }
    };
    class Edges;

    Frame frame() const;
    uint64_t bus_hz() const;
    void update();
    void set_tx_level(Level level);

    // Transmitter.
    void write_dr(uint16_t value);
    void try_start_frame();
    void start_frame(uint16_t value, bool brk);
    void end_frame();
    void transmitted_frame(const UartByte &frame);
    void transmitter_switched(bool on);

    // Receiver.
    void rx_pin_changed(PinId pin, Level level);
    bool rx_routed(PinId pin) const; // the pin is in alternate-function mode on this USART's function
    void rx_input(Level level);
    void rx_sample();
    Level level_at(Picos t) const;
    int majority(uint64_t bit_sixteenths, bool &noisy) const;

    // The outside transmitter.
    void line_next();
    void line_drive(Level level);

    int number_;
    RegisterFile regs_; // GTPR; the others below
    uint32_t sr_, dr_rx_, brr_, cr1_, cr2_, cr3_;
    uint32_t read_flags_ = 0; // error and idle flags seen by an SR read, cleared by the next DR read
    bool tc_seen_ = false;    // TC seen by an SR read: the next DR write clears it

    // Transmitter: the data register, the shift register and the frame on the line.
    uint16_t tdr_ = 0;
    bool tdr_full_ = false;
    bool shifting_ = false, preamble_ = false, break_frame_ = false;
    UartByte tx_frame_;
    Level tx_level_ = Level::High;
    Timer tx_end_;
    std::unique_ptr<Edges> tx_edges_;

    // Receiver.
    enum class RxPhase { Idle, Start, Data } rx_phase_ = RxPhase::Idle;
    Level rx_level_ = Level::High;
    Picos rx_start_ = 0;
    BitClock rx_clock_;
    Frame rx_frame_;
    bool rx_over8_ = false, rx_onebit_ = false;
    std::vector<std::pair<Picos, Level>> rx_history_;
    bool idle_armed_ = false;
    Timer rx_timer_, idle_timer_;

    DmaRequest tx_request_, rx_request_;
    std::vector<UartByte> transmitted_, received_;
    bool keep_frames_ = false;

    // The far end's transmitter on the RX line.
    struct Queued {
        uint16_t value;
        Picos not_before;
        LineFormat format;
    };
    std::deque<Queued> line_queue_;
    Picos line_free_at_ = 0;
    bool line_connected_ = false;
    Timer line_timer_;
    std::unique_ptr<Edges> line_edges_;
};

} // namespace f4sim
