// The timers TIM1 to TIM14 of the F40x from one model that knows what each one has: the advanced
// TIM1/TIM8 (repetition counter, main output enable), the 32-bit TIM2/TIM5, the basic TIM6/TIM7 (time
// base and trigger output only) and the 16-bit general-purpose rest with one, two or four channels.
//
// The counter is not stepped: between register accesses it is a function of time (the bus's timer
// clock, PSC and ARR), and the model arms a scheduler timer only for the instants something outside
// sees: an update or compare match that raises an interrupt, asks DMA for a transfer, pulses TRGO or
// moves an output pin. Update and compare flags nobody waits for are worked out when SR is read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "../board/pins.hpp"
#include "../core/scheduler.hpp"
#include "peripheral.hpp"

namespace f4sim {

class DmaRequest;

// What one timer of the F40x is and which pins it reaches (its address, clock and interrupt lines
// are in the chip map).
struct TimerKind {
    int number;
    int channels;      // capture/compare channels: 0, 1, 2 or 4
    bool wide;         // 32-bit counter and auto-reload (TIM2, TIM5)
    bool advanced;     // repetition counter, break and dead time, MOE (TIM1, TIM8)
    bool up_down;      // DIR and CMS exist (TIM1-TIM5, TIM8)
    uint32_t function; // alternate function number of its channel pins
    std::array<std::vector<PinId>, 4> pins;
};
const TimerKind &timer_kind(int number); // TIM1..TIM14; throws std::out_of_range otherwise

class Tim : public Peripheral {
public:
    // Status flags (SR) and their interrupt/DMA enables (DIER: the same bit for the interrupt, and
    // bit + 8 for the DMA request).
    static constexpr uint32_t kUif = 1u << 0, kCc1if = 1u << 1, kComif = 1u << 5, kTif = 1u << 6;
    static constexpr uint32_t kBif = 1u << 7;

    Tim(Board &board, const chip::Block &block);
    ~Tim() override;

    uint32_t read(uint32_t offset, bool &handled) override;
    void write(uint32_t offset, uint32_t value, uint32_t byte_mask, bool &handled) override;
    void reset() override;
    std::vector<RegisterBlock> register_blocks() const override;

    int number() const {
        return kind_.number;
    }
    const TimerKind &kind() const {
        return kind_;
    }
    // The counter now, as CNT reads.
    uint32_t counter();
    // Update events so far (overflows that were not held back by the repetition counter or UDIS).
    uint64_t updates();
    // Channel `channel` (1..4) as its pins see it: nothing while the output is disabled.
    std::optional<Level> output(int channel) const;

    // The bus clock changed: the counter goes on at the new rate from now.
    void clocks_changed();
    // The CPU is about to run again after executing nothing: whatever this timer planned on the
    // grounds that nothing would touch memory meanwhile ends now.
    void cpu_woke();
    // Which pins select this timer's alternate function changed: outputs that reach no pin need no
    // events (their compare references are worked out when they are looked at again).
    void routing_changed();
    // Whether the timer has an instant armed, for tests that check an unobserved timer costs nothing.
    bool event_armed() const {
        return event_.armed();
    }

private:
    uint32_t max_count() const {
        return kind_.wide ? 0xFFFFFFFFu : 0xFFFFu;
    }
    bool running() const;
    uint64_t timer_clock() const;
    Picos edge_time(uint64_t edge) const;
    uint64_t edges_by(Picos t) const;
    uint64_t tick_edges() const {
        return uint64_t{psc_active_} + 1;
    }
    Picos tick_time(uint64_t tick) const {
        return edge_time(seg_edge_ + tick * tick_edges());
    }
    uint64_t cycle_end() const;
    bool cycle_end_overflows() const;
    uint32_t count_at(uint64_t tick) const;
    std::optional<uint64_t> match_tick(int ch) const;
    bool output_channel(int ch) const;
    bool routed(int ch) const;
    bool steady() const;
    bool shadows_equal() const;
    bool at_period_start() const;
    uint64_t period_edges() const;

    void advance(Picos t);
    void jump_periods(uint64_t n);
    void finish_cycle();
    void compare_match(int ch, bool counting_down);
    void settle_direction();
    void update_event(bool by_software);
    void resegment(Picos t);
    void restart_clock(Picos t);
    void refresh_pwm();
    void set_ref(int ch, bool level);
    void pins_changed(int ch);
    void trigger_output();
    void on_event();
    void plan_quiet();
    void reschedule();
    bool match_needed(int ch) const;
    bool cycle_events_needed() const;
    bool only_update_dma_needed() const;
    void work_out_needs() const;
    // The configuration changed (a register write, a reset, the pins' routing): what it asks of the
    // scheduler is worked out again when next asked.
    void configuration_changed() {
        needs_known_ = steady_known_ = false;
    }
    void update_irq();
    void write_ccmr(int index, uint32_t value);
    void write_cr1(uint32_t value);
    void generate_events(uint32_t bits, Picos now);
    // The plain registers the counter's logic reads, straight from the register file.
    uint32_t cr2() const {
        return cr2_;
    }
    uint32_t dier() const {
        return dier_;
    }
    uint32_t psc() const {
        return psc_;
    }
    uint32_t rcr() const {
        return rcr_;
    }

    const TimerKind &kind_;
    RegisterTable table_;
    RegisterFile regs_; // CR2, DIER, PSC, RCR, DCR and OR; the others below
    const uint32_t &cr2_, &dier_, &psc_, &rcr_;
    uint32_t cr1_, smcr_, sr_, ccer_, arr_, bdtr_;
    std::array<uint32_t, 2> ccmr_;
    std::array<uint32_t, 4> ccr_;
    // What the counter works with now: prescaler and auto-reload (loaded at each update event when
    // preloaded), compare values, the repetition count still to go.
    uint32_t psc_active_, arr_active_, rep_left_;
    std::array<uint32_t, 4> ccr_active_;
    std::array<bool, 4> ref_;

    // The time base: timer clock edges are counted from clk_base_ at fclk_. The counting cycle under
    // way started at edge seg_edge_ with the counter at seg_cnt_ (the prescaler at 0 there); counter
    // ticks up to seg_done_ of it have been dealt with.
    Picos clk_base_ = 0;
    uint64_t fclk_ = 1;
    uint64_t seg_edge_ = 0, seg_done_ = 0;
    uint32_t seg_cnt_ = 0;
    bool down_ = false, centre_ = false;
    uint64_t updates_ = 0;
    // Update DMA requests planned as ones that change nothing (see plan_quiet).
    uint64_t quiet_left_ = 0;
    uint32_t irq_pending_ = 0; // the interrupt flags last shown on the lines
    // Asked at every event but changed only by register writes, the pins' routing and (for the
    // preloaded registers) update events: what the scheduler must see and whether the preloaded
    // registers equal the ones in use, kept from the last time they were worked out.
    mutable bool needs_known_ = false, cycle_events_needed_ = false, only_update_dma_needed_ = false;
    mutable uint32_t pwm_channels_ = 0; // bit ch: channel ch is an output in PWM mode 1 or 2
    // Bit ch: a match of channel ch only sets its flag (no interrupt or DMA enable, no trigger
    // output, a frozen or forced reference).
    mutable uint32_t flag_only_channels_ = 0;
    mutable bool steady_known_ = false, steady_ = false;

    Timer event_;
    std::unique_ptr<DmaRequest> update_request_;
    std::array<std::unique_ptr<DmaRequest>, 4> compare_request_;
};

} // namespace f4sim
