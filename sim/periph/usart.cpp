/*
 * Models the F40x USARTs by turning register accesses into timed level changes on the TX pins, and
 * edges on the RX pins back into bytes, flags, interrupts and DMA requests. A DR write fills tdr_,
 * try_start_frame() moves it into a frame whose edges are queued up front, and end_frame() reports
 * it and looks for the next. On the receive side rx_input() records edges and rx_sample() judges
 * the whole frame from that record. A separate far end, fed by send(), drives the RX pin one byte
 * at a time through line_next(). Code that changes flags or enables has to finish with update(),
 * which derives TXE, the interrupt line and the DMA requests from the stored state.
 */
#include "usart.hpp"

#include <cmath>
#include <stdexcept>

#include "../board/board.hpp"
#include "../core/text.hpp"
#include "gpio.hpp"
#include "rcc.hpp"

namespace f4sim {

namespace {

constexpr uint32_t kSr = 0x00, kDr = 0x04, kBrr = 0x08, kCr1 = 0x0C, kCr2 = 0x10, kCr3 = 0x14, kGtpr = 0x18;

// SR
constexpr uint32_t kPe = 1u << 0, kFe = 1u << 1, kNf = 1u << 2, kOre = 1u << 3, kIdle = 1u << 4;
constexpr uint32_t kRxne = 1u << 5, kTc = 1u << 6, kTxe = 1u << 7, kLbd = 1u << 8, kCts = 1u << 9;
constexpr uint32_t kClearedByWritingZero = kCts | kLbd | kTc | kRxne;
// These flags ignore writes to SR: they go when SR is read with them set and DR is read afterwards
// (see read()).
constexpr uint32_t kClearedBySequence = kPe | kFe | kNf | kOre | kIdle;
// CR1
constexpr uint32_t kSbk = 1u << 0, kRwu = 1u << 1, kRe = 1u << 2, kTe = 1u << 3, kIdleie = 1u << 4;
constexpr uint32_t kRxneie = 1u << 5, kTcie = 1u << 6, kTxeie = 1u << 7, kPeie = 1u << 8, kPs = 1u << 9;
constexpr uint32_t kPce = 1u << 10, kM = 1u << 12, kUe = 1u << 13, kOver8 = 1u << 15;
// CR2
constexpr unsigned kStopShift = 12;
constexpr uint32_t kClken = 1u << 11, kLinen = 1u << 14;
// CR3
constexpr uint32_t kEie = 1u << 0, kIren = 1u << 1, kHdsel = 1u << 3, kScen = 1u << 5, kDmar = 1u << 6;
constexpr uint32_t kDmat = 1u << 7, kRtse = 1u << 8, kCtse = 1u << 9, kOnebit = 1u << 11;

// The alternate function and the pins each USART can use (its address, clock and interrupt line
// are in the chip map). The first TX/RX pair is the one the board's connector serves.
struct Wiring {
    uint32_t function;
    std::vector<PinId> tx, rx;
};

const Wiring &wiring(int number) {
    constexpr int A = 0, B = 1, C = 2, D = 3, G = 6;
    // Built once and kept for the whole run, so references to its entries stay valid.
    static const Wiring table[6] = {
        {7, {{A, 9}, {B, 6}}, {{A, 10}, {B, 7}}},                    // USART1
        {7, {{A, 2}, {D, 5}}, {{A, 3}, {D, 6}}},                     // USART2
        {7, {{C, 10}, {B, 10}, {D, 8}}, {{C, 11}, {B, 11}, {D, 9}}}, // USART3
        {8, {{A, 0}, {C, 10}}, {{A, 1}, {C, 11}}},                   // UART4
        {8, {{C, 12}}, {{D, 2}}},                                    // UART5
        {8, {{C, 6}, {G, 14}}, {{C, 7}, {G, 9}}},                    // USART6
    };
    if (number < 1 || number > 6)
        throw std::out_of_range("no USART" + std::to_string(number) + " on the F40x (1 to 6)");
    return table[number - 1];
}

const RegisterTable &usart_registers() {
    static const RegisterTable table = [] {
        RegisterTable t;
        t.special(kSr, "SR", "PE FE NF ORE IDLE RXNE TC TXE LBD CTS", kClearedByWritingZero, kTxe | kTc)
            .special(kDr, "DR", "DR:9", 0x1FF)
            .special(kBrr, "BRR", "DIV_Fraction:4 DIV_Mantissa:12", 0xFFFF)
            .special(kCr1, "CR1", "SBK RWU RE TE IDLEIE RXNEIE TCIE TXEIE PEIE PS PCE WAKE M UE OVER8@15",
                     0xBFFF)
            .special(kCr2, "CR2", "ADD:4 LBDL@5 LBDIE LBCL@8 CPHA CPOL CLKEN STOP:2 LINEN", 0x7F6F)
            .special(kCr3, "CR3", "EIE IREN IRLP HDSEL NACK SCEN DMAR DMAT RTSE CTSE CTSIE ONEBIT", 0x0FFF)
            .plain(kGtpr, "GTPR", "PSC:8 GT:8", 0xFFFF);
        return t;
    }();
    return table;
}

// The nominal rate of the kit's serial line, for a far end that must send before the USART has one.
constexpr BitClock kFallbackClock{1000, 19'200'000};

} // namespace

// Level changes of a serial line, played out at their exact times by one re-armed timer.
class Usart::Edges {
public:
    Edges(Board &board, std::function<void(Level)> apply)
        : board_(board), apply_(std::move(apply)), timer_([this] { fire(); }) {}

    // Times must be pushed in ascending order, because the timer is armed for the front entry
    // alone. With an empty queue a level already due is applied at once; otherwise it waits its
    // turn behind the earlier ones, even if it is due now.
    void push(Picos at, Level level) {
        if (queue_.empty() && at <= board_.now()) {
            apply_(level);
            return;
        }
        queue_.push_back({at, level});
        if (queue_.size() == 1)
            board_.schedule(timer_, at);
    }
    // Drops the levels still to come but leaves the line at the last one applied, so the caller
    // has to restore the resting level itself.
    void clear() {
        queue_.clear();
        board_.scheduler().cancel(timer_);
    }

    // The levels of one frame: start bit, data LSB first, parity, stop; or a break (all low).
    void push_frame(Picos start, const BitClock &clock, int data_bits, int parity, uint64_t frame_sixteenths,
                    uint16_t value, bool brk) {
        if (brk) {
            push(start, Level::Low);
            push(start + clock.at(frame_sixteenths), Level::High);
            return;
        }
        // Only changes of level are pushed, so equal neighbouring bits cost no event. Value 0x01
        // as 8N1 gives the bits 0 1 0000000 1: low at 0, high at 16, low at 32 and high at 144
        // sixteenths of a bit.
        std::vector<int> bits{0};
        int ones = 0;
        for (int i = 0; i < data_bits; ++i) {
            bits.push_back(value >> i & 1);
            ones += value >> i & 1;
        }
        // Parity 1 is even and 2 is odd. 0x07 has three ones, so the even parity bit is 1 and the
        // odd one 0.
        if (parity)
            bits.push_back((ones & 1) ^ (parity == 2 ? 1 : 0));
        bits.push_back(1);
        // The line is taken to be high before the frame, which holds because each frame ends in a
        // high level.
        int previous = 1;
        for (size_t k = 0; k < bits.size(); ++k) {
            if (bits[k] != previous)
                push(start + clock.at(16 * k), bits[k] ? Level::High : Level::Low);
            previous = bits[k];
        }
    }

private:
    void fire() {
        // The entry is taken out and the timer re-armed before the level is applied, so the queue
        // is already consistent when the callback runs.
        const Level level = queue_.front().second;
        queue_.pop_front();
        if (!queue_.empty())
            board_.schedule(timer_, queue_.front().first);
        apply_(level);
    }

    Board &board_;
    std::function<void(Level)> apply_;
    std::deque<std::pair<Picos, Level>> queue_;
    Timer timer_;
};

// The timers, pin callbacks and edge players set up here capture this, so the object must stay at
// its address. reset() comes last because it uses the edge player and tells the ports about the TX
// level.
Usart::Usart(Board &board, const chip::Block &block)
    : Peripheral(board, block), number_(block.unit), regs_(usart_registers()),
      tx_end_([this] { end_frame(); }),
      tx_edges_(std::make_unique<Edges>(board, [this](Level level) { set_tx_level(level); })),
      rx_timer_([this] { rx_sample(); }), idle_timer_([this] {
          // rx_sample() arms this once per received frame, so a line that stays quiet raises IDLE
          // a single time. The level is checked again because a line still held low, as during a
          // long break, is not idle.
          if (rx_phase_ == RxPhase::Idle && rx_level_ == Level::High && idle_armed_) {
              idle_armed_ = false;
              sr_ |= kIdle;
              update();
          }
      }),
      tx_request_(board, name() + "_TX"), rx_request_(board, name() + "_RX"),
      line_timer_([this] { line_next(); }),
      line_edges_(std::make_unique<Edges>(board, [this](Level level) { line_drive(level); })) {
    const Wiring &w = wiring(number_);
    for (PinId pin : w.tx)
        board.add_alternate_output(pin, w.function, [this]() -> std::optional<Level> {
            // A frame under way keeps the pin driven after UE is cleared; without the shifting_
            // test its remaining bits would vanish from the pin.
            if (!transmitter_on() && !shifting_)
                return std::nullopt;
            return tx_level_;
        });
    for (PinId pin : w.rx)
        board.watch_pin(
            pin, [this, pin](Level level) { rx_pin_changed(pin, level); },
            [this, pin] { return !rx_routed(pin) && rx_level_ == Level::High; }); // see rx_pin_changed
    reset();
}

Usart::~Usart() = default;

int Usart::irq() const {
    return block_.irqs[0];
}
PinId Usart::tx_pin() const {
    return wiring(number_).tx.front();
}
PinId Usart::rx_pin() const {
    return wiring(number_).rx.front();
}

// Asked afresh for each frame, so a new bus clock takes effect from the next one; a frame already
// under way keeps the clock it started with.
uint64_t Usart::bus_hz() const {
    const Clocks clocks = board_.clocks();
    return block_.clock.bus == chip::Bus::Apb2 ? clocks.pclk2 : clocks.pclk1;
}

// Resets the USART's own state but not its surroundings: rx_level_ still mirrors the pin, and the
// far end's queue and any recorded frames are kept. Pending timers are cancelled first so that
// none fires into the cleared state.
void Usart::reset() {
    board_.scheduler().cancel(tx_end_);
    board_.scheduler().cancel(rx_timer_);
    board_.scheduler().cancel(idle_timer_);
    tx_edges_->clear();
    sr_ = kTxe | kTc;
    dr_rx_ = brr_ = cr1_ = cr2_ = cr3_ = 0;
    regs_.reset();
    read_flags_ = 0;
    tc_seen_ = false;
    tdr_ = 0;
    tdr_full_ = shifting_ = preamble_ = break_frame_ = false;
    rx_phase_ = RxPhase::Idle;
    rx_history_.clear();
    idle_armed_ = false;
    // Done after cr1_ and shifting_ are cleared, so that ports asking for the level find the
    // transmitter off.
    set_tx_level(Level::High);
    update();
}

// ---- line format and clock -------------------------------------------------------------------

std::optional<BitClock> Usart::bit_clock() const {
    // USARTDIV = BRR / 16 (16 times oversampling) or mantissa + fraction / 8 (8 times), and one bit
    // lasts 16 * USARTDIV (or 8 * USARTDIV) periods of the bus clock.
    const uint64_t cycles = (cr1_ & kOver8) ? (brr_ >> 4 & 0xFFF) * 8 + (brr_ & 7) : (brr_ & 0xFFFF);
    // With OVER8, BRR 0x113 is mantissa 17 and fraction 3: 17 * 8 + 3 = 139 cycles, about 115,108
    // baud at 16 MHz. Without it BRR is the cycle count itself: 1667 gives about 9,598 baud at 16
    // MHz.
    const uint64_t hz = bus_hz();
    if (cycles < ((cr1_ & kOver8) ? 8u : 16u) || hz == 0)
        return std::nullopt; // USARTDIV below 1: the baud-rate generator does not run
    return BitClock{cycles, hz};
}

Usart::Frame Usart::frame() const {
    Frame f;
    // The parity bit takes the place of the word's top data bit: M = 0 with PCE leaves 7 data bits
    // plus parity. Parity is coded 0 for none, 1 for even and 2 for odd, as push_frame() expects.
    const int word = (cr1_ & kM) ? 9 : 8;
    f.parity = (cr1_ & kPce) ? ((cr1_ & kPs) ? 2 : 1) : 0;
    f.data_bits = f.parity ? word - 1 : word;
    static constexpr int kStopHalves[4] = {2, 1, 4, 3}; // STOP 00: 1, 01: 0.5, 10: 2, 11: 1.5
    f.stop_half_bits = kStopHalves[cr2_ >> kStopShift & 3];
    return f;
}

bool Usart::transmitter_on() const {
    return (cr1_ & kUe) && (cr1_ & kTe);
}

bool Usart::receiver_on() const {
    return (cr1_ & kUe) && (cr1_ & kRe);
}

// Flags, the interrupt line and the DMA requests after any change of state.
void Usart::update() {
    // TXE has no life of its own: it is the inverse of tdr_full_, and must be brought up to date
    // before the interrupt and DMA conditions below read it.
    sr_ = tdr_full_ ? sr_ & ~kTxe : sr_ | kTxe;
    // An overrun interrupts through RXNEIE as well as EIE, whereas framing and noise errors
    // interrupt only with EIE and DMAR both set.
    const bool line = ((cr1_ & kTxeie) && (sr_ & kTxe)) || ((cr1_ & kTcie) && (sr_ & kTc)) ||
                      ((cr1_ & kRxneie) && (sr_ & (kRxne | kOre))) || ((cr1_ & kIdleie) && (sr_ & kIdle)) ||
                      ((cr1_ & kPeie) && (sr_ & kPe)) ||
                      ((cr3_ & kEie) && (cr3_ & kDmar) && (sr_ & (kFe | kOre | kNf)));
    board_.exceptions().set_irq_line(irq(), line);
    tx_request_.set((cr3_ & kDmat) && (cr1_ & kUe) && (sr_ & kTxe));
    rx_request_.set((cr3_ & kDmar) && (cr1_ & kUe) && (sr_ & kRxne));
}

// ---- transmitter -----------------------------------------------------------------------------

void Usart::set_tx_level(Level level) {
    // Stored before the ports are notified, since the callback registered in the constructor
    // answers with tx_level_.
    tx_level_ = level;
    for (PinId pin : wiring(number_).tx)
        board_.gpio(pin.port).alternate_changed(pin.pin);
}

// If the transmitter is running and free, the value goes straight on to the shift register, so TXE
// is set again by the time this returns and a second write can follow at once. Otherwise TXE stays
// 0 until a frame takes the value.
void Usart::write_dr(uint16_t value) {
    // TC is cleared here only if SR was read with TC set beforehand; otherwise it stays set even
    // while the new frame goes out.
    if (tc_seen_) {
        sr_ &= ~kTc; // SR read with TC set, then DR written: the clearing sequence
        tc_seen_ = false;
    }
    if (tdr_full_)
        board_.warn_once(name() + " tdr overwritten",
                         name() +
                             ": DR written while TXE was 0: the byte waiting in the data register is lost");
    tdr_ = value & 0x1FF;
    tdr_full_ = true;
    try_start_frame();
    update();
}

// The shift register takes the next frame once it is free and the transmitter runs.
void Usart::try_start_frame() {
    // Can be called whenever something that might allow a frame has changed: it does nothing while
    // the transmitter is off or a frame or preamble is under way.
    if (!transmitter_on() || shifting_)
        return;
    // The byte stays in tdr_, and a later BRR write that gives a clock calls this method again and
    // sends it.
    if (!bit_clock()) {
        if (tdr_full_ || (cr1_ & kSbk))
            board_.warn_once(name() + " no clock", name() + ": transmitting with BRR " + hex32(brr_) +
                                                       ", which gives no baud clock: nothing goes out");
        return;
    }
    // A requested break goes ahead of a waiting byte, which stays in tdr_ until the break has
    // ended.
    if (cr1_ & kSbk) {
        start_frame(0, true);
    } else if (tdr_full_) {
        tdr_full_ = false;
        start_frame(tdr_, false);
    }
}

// The caller must have checked that bit_clock() has a value. Clock and format are fixed here for
// the whole frame, so later writes to BRR, CR1 or CR2 shape the next frame, not this one.
void Usart::start_frame(uint16_t value, bool brk) {
    const BitClock clock = *bit_clock();
    const Frame f = frame();
    const Picos start = board_.now();
    // For 8N1 a frame is 160 sixteenths, so a break holds the line low for 160 and ends at 176.
    const uint64_t length = f.sixteenths() + (brk ? 16 : 0); // a break ends with one high bit
    // Bits beyond the data length are dropped: with 7 data bits, 0xC1 goes out as 0x41.
    const uint16_t data = value & ((1u << f.data_bits) - 1);
    tx_frame_ = UartByte{};
    tx_frame_.value = brk ? 0 : data;
    tx_frame_.start = start;
    tx_frame_.end = start + clock.at(length);
    // A break is low where the stop bit should be, so listeners get it marked as a framing error.
    tx_frame_.framing_error = brk;
    tx_frame_.baud = clock.baud();
    shifting_ = true;
    preamble_ = false;
    break_frame_ = brk;
    tx_edges_->push_frame(start, clock, f.data_bits, f.parity, f.sixteenths(), data, brk);
    board_.schedule(tx_end_, tx_frame_.end);
}

// Ends preambles, data frames and breaks alike. The kind is noted before the flags are cleared,
// because only data and breaks are reported and can set TC.
void Usart::end_frame() {
    const bool data_frame = !preamble_;
    shifting_ = false;
    preamble_ = false;
    if (data_frame) {
        // Has to happen before try_start_frame() below, which would otherwise see SBK still set
        // and send another break.
        if (break_frame_)
            cr1_ &= ~kSbk; // cleared by hardware once the break has gone out
        // Reported before the next frame starts, as start_frame() overwrites tx_frame_.
        transmitted_frame(tx_frame_);
    }
    break_frame_ = false;
    try_start_frame();
    // TC means that nothing followed: a byte waiting in tdr_ keeps it from being set, whether or
    // not that byte could start.
    if (!shifting_) {
        if (data_frame && !tdr_full_)
            sr_ |= kTc;
        if (!transmitter_on())
            set_tx_level(Level::High); // stopped after its last frame: the pin goes back to GPIO
    }
    update();
}

void Usart::transmitted_frame(const UartByte &frame) {
    if (keep_frames_)
        transmitted_.push_back(frame);
    for (auto &listener : on_transmit)
        listener(frame);
}

// UE and TE together start the transmitter, which first sends an idle frame (a preamble: one frame's
// time of high level). Clearing TE cuts the frame on the line; clearing UE lets it finish.
void Usart::transmitter_switched(bool on) {
    // Called after cr1_ has taken its new value; on is the new state of UE and TE together. If a
    // frame is still finishing after UE was cleared, switching on again adds no preamble.
    if (on) {
        if (!shifting_) {
            if (auto clock = bit_clock()) {
                // The preamble occupies the shift register, so a byte written meanwhile waits in
                // tdr_ with TXE at 0. For 8N1 it lasts 160 sixteenths, which is 10 bit times.
                shifting_ = preamble_ = true;
                board_.schedule(tx_end_, board_.now() + clock->at(frame().sixteenths()));
            } else {
                // Without a baud clock nothing can start; this call is made for its warning when a
                // byte or break is waiting.
                try_start_frame();
            }
        }
    } else if (shifting_ && !(cr1_ & kTe)) {
        board_.scheduler().cancel(tx_end_);
        tx_edges_->clear();
        // A cut preamble carried no byte and is not reported. A cut data frame is, with its end
        // moved to now and the framing error set.
        if (!preamble_) {
            tx_frame_.end = board_.now();
            tx_frame_.framing_error = true;
            transmitted_frame(tx_frame_);
            board_.warn_once(name() + " te cut", name() + ": TE cleared during a frame, which is cut short");
        }
        shifting_ = preamble_ = break_frame_ = false;
        // Set directly rather than through set_tx_level(), because the loop below notifies the
        // ports in every case.
        tx_level_ = Level::High;
    }
    for (PinId pin : wiring(number_).tx)
        board_.gpio(pin.port).alternate_changed(pin.pin);
}

// ---- receiver --------------------------------------------------------------------------------

bool Usart::rx_routed(PinId pin) const {
    const Gpio &port = board_.gpio(pin.port);
    return port.mode(pin.pin) == Gpio::kAlternate && port.alternate_function(pin.pin) == wiring(number_).function;
}

void Usart::rx_pin_changed(PinId pin, Level level) {
    // A pin that is not switched to this USART counts as an idle high line. If rx_level_ is
    // already high, rx_input() then does nothing, which is the condition the constructor gives to
    // watch_pin().
    if (!rx_routed(pin)) {
        rx_input(Level::High);
        return;
    }
    if (level == Level::Floating) // an open line; with random floating levels it is taken as idle
        level = board_.config().floating_reads_as == Level::Low ? Level::Low : Level::High;
    rx_input(level);
}

void Usart::rx_input(Level level) {
    const Level previous = rx_level_;
    rx_level_ = level;
    if (level == previous)
        return;
    // During a frame edges are only recorded with their times. rx_sample() looks the levels up
    // afterwards, so a frame needs two timer events rather than one or more per bit.
    if (rx_phase_ != RxPhase::Idle) {
        rx_history_.push_back({board_.now(), level});
        return;
    }
    if (level != Level::Low || !receiver_on())
        return;
    auto clock = bit_clock();
    if (!clock)
        return;
    // A falling edge on an idle line: a start bit, to be confirmed in its middle.
    rx_start_ = board_.now();
    // Clock, format and sampling mode are copied so that register writes during the frame do not
    // change how it is judged.
    rx_clock_ = *clock;
    rx_frame_ = frame();
    rx_over8_ = cr1_ & kOver8;
    rx_onebit_ = cr3_ & kOnebit;
    rx_history_.clear();
    rx_phase_ = RxPhase::Start;
    board_.scheduler().cancel(idle_timer_);
    // Waits for the last of the three samples of the start bit, 9 sixteenths in (10 with OVER8),
    // so that the record covers all of them.
    board_.schedule(rx_timer_, rx_start_ + rx_clock_.at(rx_over8_ ? 10 : 9));
}

// The record is in time order, so the last change at or before t decides; a change exactly at t
// already counts.
Level Usart::level_at(Picos t) const {
    Level level = Level::Low; // the start bit's edge began the frame
    for (const auto &[time, value] : rx_history_) {
        if (time > t)
            break;
        level = value;
    }
    return level;
}

// The receiver's verdict on bit `bit` of the frame: the majority of three samples around its middle
// (the 8th, 9th and 10th of 16 oversampling clocks, or the 4th, 5th and 6th of 8), or the middle
// sample alone with ONEBIT. Samples that disagree are noise.
int Usart::majority(uint64_t bit, bool &noisy) const {
    // Offsets are in sixteenths of a bit from the start edge: bit 1 is sampled at 23, 24 and 25,
    // or at 22, 24 and 26 with OVER8.
    const uint64_t base = 16 * bit;
    // A single sample cannot disagree with itself, so with ONEBIT the noise flag is never raised.
    if (rx_onebit_)
        return level_at(rx_start_ + rx_clock_.at(base + 8)) == Level::High;
    const uint64_t offsets[3] = {rx_over8_ ? 6u : 7u, 8u, rx_over8_ ? 10u : 9u};
    int highs = 0;
    for (uint64_t offset : offsets)
        highs += level_at(rx_start_ + rx_clock_.at(base + offset)) == Level::High;
    // noisy is only ever set here, not cleared, so one variable passed for several bits collects
    // the noise of them all.
    if (highs == 1 || highs == 2)
        noisy = true;
    return highs >= 2;
}

// Runs twice for a good frame: in the start bit to confirm it, then in the stop bit to decode
// everything from the recorded edges.
void Usart::rx_sample() {
    if (!receiver_on()) {
        rx_phase_ = RxPhase::Idle;
        rx_history_.clear();
        return;
    }
    bool noisy = false;
    if (rx_phase_ == RxPhase::Start) {
        if (majority(0, noisy)) {
            rx_phase_ = RxPhase::Idle; // a glitch, not a start bit
            rx_history_.clear();
            return;
        }
        rx_phase_ = RxPhase::Data;
        // The start bit is number 0, so for 8N1 the stop bit is number 9 and the timer fires at 16
        // * 9 + 9 = 153 sixteenths. Finishing inside the stop bit leaves the receiver ready for a
        // start edge right after it; further stop bits are not checked.
        const uint64_t stop_bit = 1 + rx_frame_.data_bits + (rx_frame_.parity ? 1 : 0);
        board_.schedule(rx_timer_, rx_start_ + rx_clock_.at(16 * stop_bit + (rx_over8_ ? 10 : 9)));
        return;
    }
    uint32_t word = 0;
    int ones = 0;
    // The parity bit is gathered like a data bit, so ones includes it: the total must be even for
    // even parity and odd for odd.
    const int bits = rx_frame_.data_bits + (rx_frame_.parity ? 1 : 0);
    for (int i = 0; i < bits; ++i) {
        const int bit = majority(1 + i, noisy);
        word |= static_cast<uint32_t>(bit) << i;
        ones += bit;
    }
    const bool stop_ok = majority(1 + bits, noisy);
    UartByte byte;
    // Listeners get the data without the parity bit, unlike DR, which keeps it.
    byte.value = static_cast<uint16_t>(word & ((1u << rx_frame_.data_bits) - 1));
    byte.start = rx_start_;
    byte.end = board_.now();
    byte.framing_error = !stop_ok;
    byte.parity_error = rx_frame_.parity && (ones & 1) != (rx_frame_.parity == 2 ? 1 : 0);
    byte.noise = noisy;
    byte.baud = rx_clock_.baud();
    // On an overrun FE, PE and NF keep describing the byte still in DR. The lost byte is still
    // recorded and passed to the listeners, marked as overrun.
    if (sr_ & kRxne) {
        // Overrun: the byte waiting in DR stays, the new one is lost.
        byte.overrun = true;
        sr_ |= kOre;
    } else {
        dr_rx_ = word; // the parity bit reads back in the word's top bit
        sr_ |= kRxne;
        // The error flags belong to the byte now in DR, so those of the previous byte are
        // replaced; ORE is left alone.
        sr_ = (sr_ & ~(kFe | kPe | kNf)) | (byte.framing_error ? kFe : 0) | (byte.parity_error ? kPe : 0) |
              (noisy ? kNf : 0);
    }
    if (keep_frames_)
        received_.push_back(byte);
    for (auto &listener : on_receive)
        listener(byte);
    rx_phase_ = RxPhase::Idle;
    rx_history_.clear();
    // IDLE: the line then stays high for a whole frame.
    idle_armed_ = true;
    // Counted from the start edge: the frame itself plus one more of silence, 320 sixteenths or 20
    // bit times for 8N1. A new start bit cancels it in rx_input().
    board_.schedule(idle_timer_, rx_start_ + rx_clock_.at(2 * rx_frame_.sixteenths()));
    update();
}

// ---- the far end's transmitter ---------------------------------------------------------------

void Usart::send(const std::vector<uint8_t> &bytes, Picos at, LineFormat format) {
    // Checked before anything is queued, so a rejected call leaves the queue as it was. A baud of
    // 0 means the USART's own rate and format, but the other fields must be valid even then.
    if ((format.baud != 0 && (format.baud < 1 || format.baud > 1e9)) || format.data_bits < 5 ||
        format.data_bits > 9 || format.stop_half_bits < 1 || format.stop_half_bits > 4 ||
        (format.parity != 'N' && format.parity != 'E' && format.parity != 'O'))
        throw std::invalid_argument(name() + ": unusable line format for send()");
    // All bytes share the same earliest time; line_next() spaces them out, so they follow each
    // other without gaps.
    for (uint8_t byte : bytes)
        line_queue_.push_back({byte, at, format});
    connect_line();
    line_next();
}

void Usart::send(const std::string &text, Picos at, LineFormat format) {
    send(std::vector<uint8_t>(text.begin(), text.end()), at, format);
}

// The first call starts driving the RX pin at the idle high level; later calls do nothing.
void Usart::connect_line() {
    if (line_connected_)
        return;
    line_connected_ = true;
    line_drive(Level::High);
}

// A byte leaves the queue when its frame starts, so the one on the line is not counted.
size_t Usart::line_backlog() const {
    return line_queue_.size();
}

void Usart::line_drive(Level level) {
    board_.drive(rx_pin(), level);
}

// Bytes go out strictly in queue order, so one with a later start time holds back those queued
// after it. Each frame is built only when it starts, which lets a byte sent at the USART's own
// rate follow BRR and CR1 as they are at that moment.
void Usart::line_next() {
    while (!line_queue_.empty()) {
        const Picos now = board_.now();
        const Queued &next = line_queue_.front();
        const Picos start = std::max(next.not_before, line_free_at_);
        if (start > now) {
            // Reached again after each frame, since line_free_at_ then lies ahead. The previous
            // frame's edges have been played by that time, so the order push() needs is kept.
            board_.schedule(line_timer_, start);
            return;
        }
        BitClock clock;
        int data_bits, parity;
        uint64_t length;
        if (next.format.baud == 0) {
            auto own = bit_clock();
            if (!own || !(cr1_ & kUe)) {
                board_.warn_once(name() + " line fallback",
                                 name() + ": bytes put on the RX line before the USART runs go at 19200 8N1");
                own = kFallbackClock;
                data_bits = 8;
                parity = 0;
                length = Frame{}.sixteenths();
            } else {
                const Frame f = frame();
                data_bits = f.data_bits;
                parity = f.parity;
                length = f.sixteenths();
            }
            clock = *own;
        } else {
            // Scaling by 1000 keeps thousandths of a baud in whole numbers: 115200 becomes 1000
            // cycles of a 115,200,000 Hz clock.
            clock = BitClock{1000, static_cast<uint64_t>(std::llround(next.format.baud * 1000))};
            data_bits = next.format.data_bits;
            parity = next.format.parity == 'E' ? 1 : next.format.parity == 'O' ? 2 : 0;
            // In sixteenths of a bit, as clock.at() takes them: 8N1 gives 16 * (1 + 8) + 8 * 2 =
            // 160.
            length = 16u * (1 + data_bits + (parity ? 1 : 0)) + 8u * next.format.stop_half_bits;
        }
        line_edges_->push_frame(now, clock, data_bits, parity, length,
                                static_cast<uint16_t>(next.value & ((1u << data_bits) - 1)), false);
        line_free_at_ = now + clock.at(length);
        line_queue_.pop_front();
    }
}

// ---- registers -------------------------------------------------------------------------------

std::optional<Picos> Usart::steady_until(uint32_t offset) const {
    // Reading DR clears flags, so one read can change what follows. The other registers change
    // through accesses and events, not merely because time passes.
    if (offset == kDr)
        return std::nullopt;
    return kNever;
}

std::vector<RegisterBlock> Usart::register_blocks() const {
    return {{name(), 0, &usart_registers()}};
}

// SR and DR are answered directly because read() would arm or complete the flag-clearing
// sequences; reading the other registers has no side effects.
uint32_t Usart::peek(uint32_t offset) {
    if (offset == kSr)
        return sr_;
    if (offset == kDr)
        return dr_rx_;
    bool handled = true;
    return read(offset, handled);
}

uint32_t Usart::read(uint32_t offset, bool &handled) {
    switch (offset) {
    case kSr:
        // First half of the clearing sequences: the flags seen here go at the next DR access.
        read_flags_ = sr_ & kClearedBySequence;
        tc_seen_ = sr_ & kTc;
        return sr_;
    case kDr: {
        const uint32_t value = dr_rx_;
        // Only flags seen by the last SR read go: an ORE raised between that read and this one
        // stays set, so it is not lost unnoticed.
        sr_ &= ~(kRxne | read_flags_);
        read_flags_ = 0;
        update();
        return value;
    }
    case kBrr:
        return brr_;
    case kCr1:
        return cr1_;
    case kCr2:
        return cr2_;
    case kCr3:
        return cr3_;
    default:
        if (const auto value = regs_.read(offset)) // the plain registers
            return *value;
        handled = false;
        return 0;
    }
}

void Usart::write(uint32_t offset, uint32_t value, uint32_t mask, bool &handled) {
    switch (offset) {
    case kSr: {
        // RXNE, TC, LBD and CTS clear on a written 0; a 1 (or an unwritten byte) leaves them.
        const uint32_t written = value | ~mask;
        const uint32_t cleared = ~written & kClearedByWritingZero;
        sr_ &= ~cleared;
        // Otherwise a TC set by a later frame could be cleared by a DR write although nobody had
        // read it.
        if (cleared & kTc)
            tc_seen_ = false;
        update();
        return;
    }
    case kDr:
        // An access that leaves out the low byte sends nothing.
        if (mask & 0xFF)
            write_dr(static_cast<uint16_t>(merge(tdr_, value, mask) & 0x1FF));
        return;
    case kBrr:
        brr_ = usart_registers().store(kBrr, brr_, value, mask);
        // The new rate may give a waiting byte or break the clock it lacked.
        try_start_frame();
        return;
    case kCr1: {
        // Both states are taken before the store, since what follows depends on the change and not
        // on the new value alone.
        const bool was_on = transmitter_on();
        const bool receiver_was_on = receiver_on();
        cr1_ = usart_registers().store(kCr1, cr1_, value, mask);
        if (cr1_ & kRwu)
            board_.warn_once(name() + " rwu", name() + ": mute mode (RWU) is not modelled");
        // When SBK is set by the same write that switches the transmitter on, the preamble goes
        // first and end_frame() then starts the break.
        if (was_on != transmitter_on())
            transmitter_switched(transmitter_on());
        else if ((cr1_ & kSbk) && !shifting_)
            try_start_frame();
        // A byte partly received is dropped without any flag; a complete one waiting in DR stays
        // there with RXNE.
        if (receiver_was_on && !receiver_on()) {
            board_.scheduler().cancel(rx_timer_);
            rx_phase_ = RxPhase::Idle;
            rx_history_.clear();
        }
        update();
        return;
    }
    case kCr2:
        cr2_ = usart_registers().store(kCr2, cr2_, value, mask);
        if (cr2_ & (kClken | kLinen))
            board_.warn_once(name() + " cr2", name() + ": synchronous and LIN modes are not modelled");
        // update() is not needed here, as it reads nothing from CR2; a new STOP setting applies
        // from the next frame.
        return;
    case kCr3:
        cr3_ = usart_registers().store(kCr3, cr3_, value, mask);
        if (cr3_ & (kIren | kHdsel | kScen | kRtse | kCtse))
            board_.warn_once(name() + " cr3",
                             name() +
                                 ": IrDA, half-duplex, smartcard and hardware flow control are not modelled");
        // EIE, DMAR and DMAT act on flags already set, so enabling one can raise the interrupt
        // line or a DMA request at once.
        update();
        return;
    default:
        handled = regs_.write(offset, value, mask);
    }
}

} // namespace f4sim
