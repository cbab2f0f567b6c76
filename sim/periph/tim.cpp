#include "tim.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "../board/board.hpp"
#include "dma.hpp"
#include "gpio.hpp"
#include "rcc.hpp"

namespace f4sim {

namespace {

constexpr uint32_t kCr1 = 0x00, kCr2 = 0x04, kSmcr = 0x08, kDier = 0x0C, kSr = 0x10, kEgr = 0x14;
constexpr uint32_t kCcmr1 = 0x18, kCcmr2 = 0x1C, kCcer = 0x20, kCnt = 0x24, kPsc = 0x28, kArr = 0x2C;
constexpr uint32_t kRcr = 0x30, kCcr1 = 0x34, kCcr4 = 0x40, kBdtr = 0x44, kDcr = 0x48, kDmar = 0x4C;
constexpr uint32_t kOr = 0x50;

// CR1
constexpr uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3, kDir = 1u << 4;
constexpr uint32_t kCms = 3u << 5, kArpe = 1u << 7;
// CR2: the master mode selects what TRGO carries
constexpr unsigned kMmsShift = 4;
enum Mms : uint32_t { kMmsReset = 0, kMmsEnable = 1, kMmsUpdate = 2, kMmsComparePulse = 3, kMmsOc1Ref = 4 };
// DIER
constexpr uint32_t kUde = 1u << 8;
// EGR
constexpr uint32_t kUg = 1u << 0, kComg = 1u << 5, kTg = 1u << 6, kBg = 1u << 7;
// BDTR
constexpr uint32_t kMoe = 1u << 15;
// Output compare modes (OCxM)
enum OcMode : uint32_t {
    kFrozen = 0,
    kActiveOnMatch = 1,
    kInactiveOnMatch = 2,
    kToggle = 3,
    kForceInactive = 4,
    kForceActive = 5,
    kPwm1 = 6,
    kPwm2 = 7
};

uint32_t ccmr_field(const std::array<uint32_t, 2> &ccmr, int ch) {
    return ccmr[ch / 2] >> (8 * (ch % 2)) & 0xFF;
}
OcMode oc_mode(uint32_t field) {
    return static_cast<OcMode>(field >> 4 & 7);
}
constexpr uint32_t kOcPreload = 1u << 3;

} // namespace

const TimerKind &timer_kind(int number) {
    constexpr int A = 0, B = 1, C = 2, D = 3, E = 4, F = 5, H = 7, I = 8;
    // clang-format off
    static const TimerKind table[14] = {
        // number, channels, 32-bit, advanced, up/down; alternate function; channel pins CH1..CH4
        {1,  4, false, true,  true,  1, {{{{A, 8}, {E, 9}}, {{A, 9}, {E, 11}}, {{A, 10}, {E, 13}}, {{A, 11}, {E, 14}}}}},
        {2,  4, true,  false, true,  1, {{{{A, 0}, {A, 5}, {A, 15}}, {{A, 1}, {B, 3}}, {{A, 2}, {B, 10}}, {{A, 3}, {B, 11}}}}},
        {3,  4, false, false, true,  2, {{{{A, 6}, {B, 4}, {C, 6}}, {{A, 7}, {B, 5}, {C, 7}}, {{B, 0}, {C, 8}}, {{B, 1}, {C, 9}}}}},
        {4,  4, false, false, true,  2, {{{{B, 6}, {D, 12}}, {{B, 7}, {D, 13}}, {{B, 8}, {D, 14}}, {{B, 9}, {D, 15}}}}},
        {5,  4, true,  false, true,  2, {{{{A, 0}, {H, 10}}, {{A, 1}, {H, 11}}, {{A, 2}, {H, 12}}, {{A, 3}, {I, 0}}}}},
        {6,  0, false, false, false, 0, {}},
        {7,  0, false, false, false, 0, {}},
        {8,  4, false, true,  true,  3, {{{{C, 6}, {I, 5}}, {{C, 7}, {I, 6}}, {{C, 8}, {I, 7}}, {{C, 9}, {I, 2}}}}},
        {9,  2, false, false, false, 3, {{{{A, 2}, {E, 5}}, {{A, 3}, {E, 6}}, {}, {}}}},
        {10, 1, false, false, false, 3, {{{{B, 8}, {F, 6}}, {}, {}, {}}}},
        {11, 1, false, false, false, 3, {{{{B, 9}, {F, 7}}, {}, {}, {}}}},
        {12, 2, false, false, false, 9, {{{{B, 14}, {H, 6}}, {{B, 15}, {H, 9}}, {}, {}}}},
        {13, 1, false, false, false, 9, {{{{A, 6}, {F, 8}}, {}, {}, {}}}},
        {14, 1, false, false, false, 9, {{{{A, 7}, {F, 9}}, {}, {}, {}}}},
    };
    // clang-format on
    if (number < 1 || number > 14)
        throw std::out_of_range("no TIM" + std::to_string(number) + " on the F40x (1 to 14)");
    return table[number - 1];
}

// The registers of one timer: the same map for all, the writable bits as its kind has them.
RegisterTable timer_registers(const TimerKind &kind) {
    const bool basic = kind.number == 6 || kind.number == 7;
    const uint32_t top = kind.wide ? 0xFFFFFFFFu : 0xFFFFu;
    const std::string width = kind.wide ? ":32" : ":16";
    uint32_t cr1 = 0x3FF & ~(kind.up_down ? 0 : (kDir | kCms));
    if (basic)
        cr1 &= ~0x300u; // no clock division on the basic timers
    const char *option = kind.number == 2 ? "ITR1_RMP@10:2" : kind.number == 5 ? "TI4_RMP@6:2" : "TI1_RMP:2";
    RegisterTable table;
    table.special(kCr1, "CR1", "CEN UDIS URS OPM DIR CMS:2 ARPE CKD:2", cr1)
        .plain(kCr2, "CR2",
               kind.advanced ? "CCPC CCUS@2 CCDS MMS:3 TI1S OIS1 OIS1N OIS2 OIS2N OIS3 OIS3N OIS4"
                             : "CCDS@3 MMS:3 TI1S",
               kind.advanced ? 0x7FFDu : 0xF8u)
        .special(kSmcr, "SMCR", "SMS:3 TS@4:3 MSM ETF:4 ETPS:2 ECE ETP", 0xFFF7)
        .plain(kDier, "DIER",
               "UIE CC1IE CC2IE CC3IE CC4IE COMIE TIE BIE UDE CC1DE CC2DE CC3DE CC4DE COMDE TDE", 0x7FFF)
        .special(kSr, "SR", "UIF CC1IF CC2IF CC3IF CC4IF COMIF TIF BIF CC1OF@9 CC2OF CC3OF CC4OF", 0x1EFF)
        .special(kEgr, "EGR", "UG CC1G CC2G CC3G CC4G COMG TG BG", 0xFF, 0, Access::WriteOnly)
        .special(kCcmr1, "CCMR1", "CC1S:2 OC1FE OC1PE OC1M:3 OC1CE CC2S:2 OC2FE OC2PE OC2M:3 OC2CE",
                 0xFFFFFFFF)
        .special(kCcmr2, "CCMR2", "CC3S:2 OC3FE OC3PE OC3M:3 OC3CE CC4S:2 OC4FE OC4PE OC4M:3 OC4CE",
                 0xFFFFFFFF)
        .special(kCcer, "CCER",
                 "CC1E CC1P CC1NE CC1NP CC2E CC2P CC2NE CC2NP CC3E CC3P CC3NE CC3NP CC4E CC4P CC4NE CC4NP",
                 0xFFFF)
        .special(kCnt, "CNT", "CNT" + width, top)
        .plain(kPsc, "PSC", "PSC:16", 0xFFFF)
        .special(kArr, "ARR", "ARR" + width, top, top)
        .plain(kRcr, "RCR", "REP:8", 0xFF);
    for (int ch = 0; ch < 4; ++ch)
        table.special(kCcr1 + 4 * ch, "CCR" + std::to_string(ch + 1), "CCR" + width, top);
    table.special(kBdtr, "BDTR", "DTG:8 LOCK:2 OSSI OSSR BKE BKP AOE MOE", 0xFFFFFFFF)
        .plain(kDcr, "DCR", "DBA:5 DBL@8:5", 0x1F1F)
        .special(kDmar, "DMAR", "DMAB:16", 0xFFFF)
        .plain(kOr, "OR", option, 0xFFFFFFFF);
    return table;
}

Tim::Tim(Board &board, const chip::Block &block)
    : Peripheral(board, block), kind_(timer_kind(block.unit)), table_(timer_registers(kind_)), regs_(table_),
      cr2_(regs_[kCr2]), dier_(regs_[kDier]), psc_(regs_[kPsc]), rcr_(regs_[kRcr]),
      event_([this] { on_event(); }) {
    const std::string &name = this->name();
    // Basic timers and TIM9-TIM14 have no DMA requests of their own on the F40x map, except TIM6/TIM7
    // update (an empty route list makes a request that reaches nothing).
    update_request_ = std::make_unique<DmaRequest>(board, name + "_UP");
    for (int ch = 0; ch < kind_.channels; ++ch) {
        compare_request_[ch] = std::make_unique<DmaRequest>(board, name + "_CH" + std::to_string(ch + 1));
        for (PinId pin : kind_.pins[ch])
            board.add_alternate_output(pin, kind_.function, [this, ch] { return output(ch + 1); });
    }
    reset();
}

Tim::~Tim() = default;

void Tim::reset() {
    board_.scheduler().cancel(event_);
    configuration_changed();
    regs_.reset();
    cr1_ = smcr_ = sr_ = ccer_ = bdtr_ = 0;
    ccmr_.fill(0);
    ccr_.fill(0);
    arr_ = max_count();
    psc_active_ = 0;
    arr_active_ = arr_;
    rep_left_ = 0;
    ccr_active_.fill(0);
    ref_.fill(false);
    clk_base_ = board_.now();
    fclk_ = timer_clock();
    seg_edge_ = seg_done_ = 0;
    seg_cnt_ = 0;
    down_ = centre_ = false;
    updates_ = 0;
    quiet_left_ = 0;
    irq_pending_ = ~0u;
    update_irq();
    for (int ch = 0; ch < kind_.channels; ++ch)
        pins_changed(ch);
    configuration_changed();
}

uint64_t Tim::timer_clock() const {
    const Clocks clocks = board_.clocks();
    return std::max<uint64_t>(block_.clock.bus == chip::Bus::Apb2 ? clocks.apb2_timer : clocks.apb1_timer, 1);
}

// A counter with a zero auto-reload value stands still (the reference manual says it is blocked).
bool Tim::running() const {
    return (cr1_ & kCen) && arr_active_ != 0;
}

Picos Tim::edge_time(uint64_t edge) const {
    return clk_base_ + cycles_to_picos(edge, fclk_);
}

// Timer clock edges at or before `t`, counted from clk_base_ (edge 0 is clk_base_ itself).
uint64_t Tim::edges_by(Picos t) const {
    if (t <= clk_base_)
        return 0;
    auto edges = mul_div(static_cast<uint64_t>(t - clk_base_), fclk_, kPicosPerSecond).quotient;
    if (edge_time(edges + 1) <= t)
        ++edges;
    return edges;
}

// Counter ticks from the start of the cycle to its end: the overflow (or underflow) that reloads
// the counter, or, for a counter above a lowered auto-reload value, its wrap past the top.
uint64_t Tim::cycle_end() const {
    if (centre_) {
        // Centre-aligned: up to ARR (the overflow), then down to 0 (the underflow).
        if (down_)
            return std::max<uint64_t>(seg_cnt_, 1);
        if (seg_cnt_ < arr_active_)
            return uint64_t{arr_active_} - seg_cnt_;
        return uint64_t{max_count()} - seg_cnt_ + 1;
    }
    if (down_)
        return uint64_t{seg_cnt_} + 1;
    if (seg_cnt_ <= arr_active_)
        return uint64_t{arr_active_} - seg_cnt_ + 1;
    return uint64_t{max_count()} - seg_cnt_ + 1;
}

bool Tim::cycle_end_overflows() const {
    return down_ || (centre_ ? seg_cnt_ < arr_active_ : seg_cnt_ <= arr_active_);
}

// In centre-aligned mode the counter turns at 0 and at ARR; a value written there sets the way it goes.
void Tim::settle_direction() {
    if (!centre_)
        return;
    if (seg_cnt_ == 0)
        down_ = false;
    else if (seg_cnt_ >= arr_active_)
        down_ = true;
}

uint32_t Tim::count_at(uint64_t tick) const {
    return down_ ? seg_cnt_ - static_cast<uint32_t>(tick) : seg_cnt_ + static_cast<uint32_t>(tick);
}

bool Tim::output_channel(int ch) const {
    return ch < kind_.channels && (ccmr_field(ccmr_, ch) & 3) == 0;
}

// The tick of this cycle (after its start) at which the counter reaches channel `ch`'s compare value.
inline std::optional<uint64_t> Tim::match_tick(int ch) const {
    const uint32_t ccr = ccr_active_[ch];
    uint64_t tick;
    if (down_) {
        if (ccr >= seg_cnt_)
            return std::nullopt;
        tick = seg_cnt_ - ccr;
    } else {
        if (ccr <= seg_cnt_)
            return std::nullopt;
        tick = uint64_t{ccr} - seg_cnt_;
    }
    if (tick >= cycle_end())
        return std::nullopt;
    return tick;
}

// The preloaded registers equal the ones in use and one-pulse mode is off: every update period is
// like the last.
bool Tim::steady() const {
    if (!steady_known_) {
        steady_ = shadows_equal();
        steady_known_ = true;
    }
    return steady_;
}

bool Tim::shadows_equal() const {
    if (psc() != psc_active_ || arr_ != arr_active_ || (cr1_ & kOpm))
        return false;
    for (int ch = 0; ch < kind_.channels; ++ch)
        if ((ccmr_field(ccmr_, ch) & kOcPreload) && ccr_[ch] != ccr_active_[ch])
            return false;
    return true;
}

inline bool Tim::at_period_start() const {
    return !centre_ && seg_done_ == 0 && seg_cnt_ == (down_ ? arr_active_ : 0) &&
           (!kind_.advanced || rep_left_ == rcr());
}

uint64_t Tim::period_edges() const {
    return tick_edges() * (uint64_t{arr_active_} + 1) * (kind_.advanced ? uint64_t{rcr()} + 1 : 1);
}

// ---- what needs the scheduler ---------------------------------------------------------------

bool Tim::match_needed(int ch) const {
    if (!output_channel(ch))
        return false;
    const uint32_t bit = kCc1if << ch;
    if (dier() & (bit | bit << 8))
        return true;
    const uint32_t mms = cr2() >> kMmsShift & 7;
    if ((mms == kMmsComparePulse && ch == 0) || mms == kMmsOc1Ref + static_cast<uint32_t>(ch))
        return true;
    const OcMode mode = oc_mode(ccmr_field(ccmr_, ch));
    return mode != kFrozen && mode != kForceActive && mode != kForceInactive && output(ch + 1).has_value() &&
           routed(ch);
}

// Whether a pin in alternate-function mode selects this channel.
bool Tim::routed(int ch) const {
    for (PinId pin : kind_.pins[ch]) {
        const Gpio &port = board_.gpio(pin.port);
        if (port.mode(pin.pin) == Gpio::kAlternate && port.alternate_function(pin.pin) == kind_.function)
            return true;
    }
    return false;
}

// Whether each counting cycle's end must be seen when it happens.
bool Tim::cycle_events_needed() const {
    if (!needs_known_)
        work_out_needs();
    return cycle_events_needed_;
}

// Only the update DMA request is waited for: then whole periods can pass at once while the
// request changes nothing (see plan_quiet).
bool Tim::only_update_dma_needed() const {
    if (!needs_known_)
        work_out_needs();
    return only_update_dma_needed_;
}

void Tim::work_out_needs() const {
    const uint32_t mms = cr2() >> kMmsShift & 7;
    bool any_match = false;
    pwm_channels_ = flag_only_channels_ = 0;
    for (int ch = 0; ch < kind_.channels; ++ch) {
        any_match = any_match || match_needed(ch);
        const OcMode mode = oc_mode(ccmr_field(ccmr_, ch));
        if (output_channel(ch) && (mode == kPwm1 || mode == kPwm2))
            pwm_channels_ |= 1u << ch;
        const uint32_t bit = kCc1if << ch;
        const bool triggers = (mms == kMmsComparePulse && ch == 0) || mms == kMmsOc1Ref + static_cast<uint32_t>(ch);
        if (!(dier() & (bit | bit << 8)) && !triggers &&
            (mode == kFrozen || mode == kForceActive || mode == kForceInactive))
            flag_only_channels_ |= 1u << ch;
    }
    const bool update_seen = (dier() & kUif) || mms == kMmsUpdate || (cr1_ & kOpm) || any_match;
    cycle_events_needed_ = update_seen || (dier() & kUde);
    only_update_dma_needed_ = !update_seen && (dier() & kUde);
    needs_known_ = true;
}

// ---- time passing ---------------------------------------------------------------------------

// Everything the counter did up to `t`, in order.
void Tim::advance(Picos t) {
    while (running()) {
        if (at_period_start() && steady()) {
            const bool unattended = !cycle_events_needed();
            if (unattended || quiet_left_ > 0) {
                const uint64_t edges = edges_by(t);
                uint64_t periods = edges > seg_edge_ ? (edges - seg_edge_) / period_edges() : 0;
                if (!unattended)
                    periods = std::min(periods, quiet_left_);
                if (periods > 0) {
                    jump_periods(periods);
                    continue;
                }
            }
        }
        const uint64_t end = cycle_end();
        uint64_t next = end;
        for (int ch = 0; ch < kind_.channels; ++ch)
            if (output_channel(ch))
                if (auto tick = match_tick(ch); tick && *tick > seg_done_ && *tick < next)
                    next = *tick;
        if (tick_time(next) > t)
            return;
        if (next == end) {
            finish_cycle();
            continue;
        }
        seg_done_ = next;
        for (int ch = 0; ch < kind_.channels; ++ch)
            if (output_channel(ch))
                if (auto tick = match_tick(ch); tick && *tick == next)
                    compare_match(ch, down_);
    }
}

// `n` whole update periods in which nothing is waited for but quiet DMA requests: the flags they set,
// the compare outputs nobody sees, the DMA items the stream takes as no-ops.
void Tim::jump_periods(uint64_t n) {
    seg_edge_ += n * period_edges();
    const bool updating = !(cr1_ & kUdis); // UDIS: the counter wraps, but no update event happens
    if (updating) {
        updates_ += n;
        sr_ |= kUif;
    }
    const uint64_t cycles = n * (kind_.advanced ? uint64_t{rcr()} + 1 : 1);
    for (int ch = 0; ch < kind_.channels; ++ch) {
        if (!output_channel(ch) || ccr_active_[ch] > arr_active_)
            continue; // never reached
        sr_ |= kCc1if << ch;
        switch (oc_mode(ccmr_field(ccmr_, ch))) {
        case kActiveOnMatch:
            ref_[ch] = true;
            break;
        case kInactiveOnMatch:
            ref_[ch] = false;
            break;
        case kToggle:
            ref_[ch] = ref_[ch] != (cycles % 2 == 1);
            break;
        default:
            break;
        }
    }
    if (updating && (dier() & kUde)) {
        update_request_->skip_pulses(n);
        quiet_left_ -= std::min(quiet_left_, n);
    }
    refresh_pwm();
    update_irq();
}

// The counter reloads (overflow or underflow) or wraps past its top.
void Tim::finish_cycle() {
    const bool overflow = cycle_end_overflows();
    const bool arrived_down = down_;
    seg_edge_ += cycle_end() * tick_edges();
    seg_done_ = 0;
    if (!overflow) {
        seg_cnt_ = 0;
    } else {
        bool update = true;
        if (kind_.advanced && rep_left_ > 0) {
            --rep_left_;
            update = false;
        }
        if (update && !(cr1_ & kUdis))
            update_event(false);
        if (centre_)
            down_ = !down_;
        seg_cnt_ = down_ ? arr_active_ : 0;
        if (!(cr1_ & kCen))
            return; // one-pulse mode stopped the counter
    }
    for (int ch = 0; ch < kind_.channels; ++ch)
        if (output_channel(ch) && ccr_active_[ch] == seg_cnt_)
            compare_match(ch, arrived_down);
    refresh_pwm();
}

// The counter reaches the compare value of channel `ch`.
void Tim::compare_match(int ch, bool counting_down) {
    // Centre-aligned modes 1 and 2 flag a match only while counting down or up; mode 3 both ways.
    const uint32_t cms = cr1_ >> 5 & 3;
    const bool flagged = cms == 0 || cms == 3 || (cms == 1) == counting_down;
    if (!needs_known_)
        work_out_needs();
    if (flag_only_channels_ >> ch & 1) {
        // Its flag raises no interrupt line, so the lines stay as they are.
        if (flagged)
            sr_ |= kCc1if << ch;
        return;
    }
    if (flagged) {
        const uint32_t bit = kCc1if << ch;
        sr_ |= bit;
        if (dier() & (bit << 8))
            compare_request_[ch]->pulse();
        if (ch == 0 && (cr2() >> kMmsShift & 7) == kMmsComparePulse)
            trigger_output();
    }
    switch (oc_mode(ccmr_field(ccmr_, ch))) {
    case kActiveOnMatch:
        set_ref(ch, true);
        break;
    case kInactiveOnMatch:
        set_ref(ch, false);
        break;
    case kToggle:
        set_ref(ch, !ref_[ch]);
        break;
    case kPwm1:
    case kPwm2:
        refresh_pwm();
        break;
    default:
        break;
    }
    update_irq();
}

// The update event: preloaded registers take effect, UIF and the update DMA request (not for UG
// when URS asks for overflows only), TRGO, one-pulse mode's stop.
void Tim::update_event(bool by_software) {
    if (steady_known_ && !steady_)
        steady_known_ = false; // the registers in use may now equal the preloaded ones
    psc_active_ = psc();
    arr_active_ = arr_;
    rep_left_ = rcr();
    for (int ch = 0; ch < kind_.channels; ++ch)
        if (ccmr_field(ccmr_, ch) & kOcPreload)
            ccr_active_[ch] = ccr_[ch];
    ++updates_;
    if (!(by_software && (cr1_ & kUrs))) {
        sr_ |= kUif;
        if (dier() & kUde) {
            if (quiet_left_ > 0)
                --quiet_left_, update_request_->skip_pulses(1);
            else
                update_request_->pulse();
        }
    }
    const uint32_t mms = cr2() >> kMmsShift & 7;
    if (mms == kMmsUpdate || (by_software && mms == kMmsReset))
        trigger_output();
    if (!by_software && (cr1_ & kOpm))
        cr1_ &= ~kCen;
    update_irq();
}

// The compare references of the PWM channels follow the counter.
void Tim::refresh_pwm() {
    if (!needs_known_)
        work_out_needs();
    if (pwm_channels_ == 0)
        return;
    const uint32_t count = count_at(seg_done_);
    for (int ch = 0; ch < kind_.channels; ++ch) {
        if (!(pwm_channels_ >> ch & 1))
            continue;
        const OcMode mode = oc_mode(ccmr_field(ccmr_, ch));
        const uint32_t ccr = ccr_active_[ch];
        const bool active = down_ ? count <= ccr : count < ccr;
        set_ref(ch, mode == kPwm1 ? active : !active);
    }
}

void Tim::set_ref(int ch, bool level) {
    if (ref_[ch] == level)
        return;
    ref_[ch] = level;
    if (level && (cr2() >> kMmsShift & 7) == kMmsOc1Ref + static_cast<uint32_t>(ch))
        trigger_output();
    pins_changed(ch);
}

void Tim::pins_changed(int ch) {
    for (PinId pin : kind_.pins[ch])
        board_.gpio(pin.port).alternate_changed(pin.pin);
}

void Tim::trigger_output() {
    board_.timer_trigger(kind_.number);
}

std::optional<Level> Tim::output(int channel) const {
    const int ch = channel - 1;
    if (ch < 0 || ch >= kind_.channels || !output_channel(ch) || !(ccer_ >> (4 * ch) & 1))
        return std::nullopt;
    if (kind_.advanced && !(bdtr_ & kMoe))
        return std::nullopt;
    const bool inverted = ccer_ >> (4 * ch + 1) & 1;
    return ref_[ch] != inverted ? Level::High : Level::Low;
}

// A new counting cycle from the counter's current tick (its prescaler phase kept): after a write
// that changes how the counter goes on.
void Tim::resegment(Picos t) {
    if (!running())
        return;
    const uint64_t edges = edges_by(t);
    const uint64_t ticks = edges > seg_edge_ ? (edges - seg_edge_) / tick_edges() : 0;
    seg_cnt_ = count_at(ticks);
    seg_edge_ += ticks * tick_edges();
    seg_done_ = 0;
}

// Edges are counted afresh from `t` at the bus's current timer clock, the prescaler at 0.
void Tim::restart_clock(Picos t) {
    clk_base_ = t;
    fclk_ = timer_clock();
    seg_edge_ = seg_done_ = 0;
}

void Tim::clocks_changed() {
    const Picos now = board_.now();
    advance(now);
    resegment(now);
    const Picos cycle_start = edge_time(seg_edge_);
    restart_clock(cycle_start);
    reschedule();
}

uint32_t Tim::counter() {
    const Picos now = board_.now();
    advance(now);
    if (!running())
        return seg_cnt_;
    const uint64_t edges = edges_by(now);
    return count_at(edges > seg_edge_ ? (edges - seg_edge_) / tick_edges() : 0);
}

uint64_t Tim::updates() {
    advance(board_.now());
    return updates_;
}

// ---- the scheduler --------------------------------------------------------------------------

void Tim::on_event() {
    advance(board_.now());
    plan_quiet();
    reschedule();
}

// While the CPU executes nothing, memory holds still: when the update DMA request is all that is
// waited for, the stream can say how many of the coming requests would write what its destination
// already holds. Those pass without an event; the next one that changes something gets one.
void Tim::plan_quiet() {
    if (quiet_left_ > 0 || !board_.config().quiet_dma || !running() || !board_.cpu_idle() ||
        !only_update_dma_needed() || !steady() || !at_period_start())
        return;
    constexpr uint64_t kMostPlanned = 1u << 20;
    // Up to the board's horizon the stream may even work out the changes themselves, each at the
    // instant of its request: then only the first change after the horizon needs an event.
    if (board_.config().dma_runs_ahead) {
        const RequestPace pace{clk_base_, fclk_, seg_edge_, period_edges()};
        if (const auto quiet = update_request_->run_ahead(pace, kMostPlanned)) {
            quiet_left_ = *quiet;
            return;
        }
    }
    quiet_left_ = update_request_->quiet_pulses(kMostPlanned);
}

void Tim::cpu_woke() {
    if (quiet_left_ == 0)
        return;
    advance(board_.now());
    quiet_left_ = 0;
    reschedule();
}

void Tim::routing_changed() {
    configuration_changed();
    advance(board_.now());
    reschedule();
}

void Tim::reschedule() {
    if (!running() || !cycle_events_needed()) {
        board_.scheduler().cancel(event_);
        return;
    }
    if (quiet_left_ > 0 && at_period_start() && steady()) {
        board_.schedule(event_, edge_time(seg_edge_ + (quiet_left_ + 1) * period_edges()));
        return;
    }
    uint64_t next = cycle_end();
    for (int ch = 0; ch < kind_.channels; ++ch)
        if (output_channel(ch))
            if (auto tick = match_tick(ch); tick && *tick > seg_done_ && *tick < next)
                next = *tick;
    board_.schedule(event_, tick_time(next));
}

void Tim::update_irq() {
    const uint32_t pending = sr_ & dier() & 0xFF;
    if (pending == irq_pending_)
        return;
    irq_pending_ = pending;
    // The general-purpose and basic timers have one line for all their flags, the advanced ones four:
    // each line gets the flags of every group wired to it.
    const std::array<std::pair<int, bool>, 4> groups = {{{block_.irqs[0], (pending & kUif) != 0},
                                                         {block_.irqs[1], (pending & 0x1E) != 0},
                                                         {block_.irqs[2], (pending & (kComif | kTif)) != 0},
                                                         {block_.irqs[3], (pending & kBif) != 0}}};
    for (const auto &[line, unused] : groups) {
        bool high = false;
        for (const auto &[other, held] : groups)
            high = high || (other == line && held);
        board_.set_irq_source(line, kind_.number, high);
    }
}

// ---- registers ------------------------------------------------------------------------------

uint32_t Tim::read(uint32_t offset, bool &handled) {
    advance(board_.now());
    switch (offset) {
    case kCr1:
        // In centre-aligned mode DIR shows which way the counter goes.
        return centre_ ? (cr1_ & ~kDir) | (down_ ? kDir : 0) : cr1_;
    case kSmcr:
        return smcr_;
    case kSr:
        return sr_;
    case kEgr:
        return 0;
    case kCcmr1:
        return ccmr_[0];
    case kCcmr2:
        return ccmr_[1];
    case kCcer:
        return ccer_;
    case kCnt:
        return counter();
    case kArr:
        return arr_;
    case kBdtr:
        return bdtr_;
    default:
        if (const auto value = regs_.read(offset)) // the plain registers
            return *value;
        if (offset >= kCcr1 && offset <= kCcr4)
            return ccr_[(offset - kCcr1) / 4];
        handled = false;
        return 0;
    }
}

std::vector<RegisterBlock> Tim::register_blocks() const {
    return {{name(), 0, &table_}};
}

void Tim::write_ccmr(int index, uint32_t value) {
    ccmr_[index] = value;
    for (int ch = 2 * index; ch < 2 * index + 2 && ch < kind_.channels; ++ch) {
        const uint32_t field = ccmr_field(ccmr_, ch);
        if ((field & 3) != 0) {
            board_.warn_once(name() + " capture", name() + ": input capture is not modelled (channel " +
                                                      std::to_string(ch + 1) + ")");
            continue;
        }
        if (oc_mode(field) == kForceActive)
            set_ref(ch, true);
        else if (oc_mode(field) == kForceInactive)
            set_ref(ch, false);
    }
    refresh_pwm();
}

void Tim::write_cr1(uint32_t value) {
    const bool was_on = cr1_ & kCen;
    cr1_ = value;
    centre_ = (cr1_ & kCms) != 0;
    if (!centre_)
        down_ = (cr1_ & kDir) != 0;
    settle_direction();
    if (!was_on && (cr1_ & kCen) && (cr2() >> kMmsShift & 7) == kMmsEnable)
        trigger_output();
}

// EGR: events made by software, as if the hardware had seen them.
void Tim::generate_events(uint32_t bits, Picos now) {
    if (bits & kUg) {
        // The counter and prescaler start over; the update event follows unless UDIS holds it.
        if (centre_)
            down_ = false;
        seg_cnt_ = down_ ? arr_ : 0;
        restart_clock(now);
        if (!(cr1_ & kUdis))
            update_event(true);
        seg_cnt_ = down_ ? arr_active_ : 0;
        refresh_pwm();
    }
    for (int ch = 0; ch < kind_.channels; ++ch)
        if (bits & (kCc1if << ch)) {
            sr_ |= kCc1if << ch;
            if (dier() & (kCc1if << (ch + 8)))
                compare_request_[ch]->pulse();
        }
    if (bits & kComg)
        sr_ |= kComif;
    if (bits & kTg)
        sr_ |= kTif;
    if (bits & kBg)
        sr_ |= kBif;
}

void Tim::write(uint32_t offset, uint32_t value, uint32_t mask, bool &handled) {
    const Picos now = board_.now();
    advance(now);
    quiet_left_ = 0;
    // Registers that change how the counter goes on start a new cycle at its current tick.
    resegment(now);
    const bool was_running = running();
    switch (offset) {
    case kCr1:
        write_cr1(table_.store(kCr1, cr1_, value, mask));
        break;
    case kSmcr:
        smcr_ = table_.store(kSmcr, smcr_, value, mask);
        if (smcr_ & 7)
            board_.warn_once(name() + " smcr", name() + ": slave modes are not modelled (SMCR.SMS ignored)");
        break;
    case kSr:
        // Flags are cleared by writing 0; a 1 leaves them as they are.
        sr_ &= value | ~mask;
        break;
    case kEgr:
        generate_events(value & mask, now);
        break;
    case kCcmr1:
    case kCcmr2:
        write_ccmr(offset == kCcmr1 ? 0 : 1,
                   table_.store(offset, ccmr_[offset == kCcmr1 ? 0 : 1], value, mask));
        break;
    case kCcer:
        ccer_ = table_.store(kCcer, ccer_, value, mask);
        for (int ch = 0; ch < kind_.channels; ++ch)
            pins_changed(ch);
        break;
    case kCnt:
        seg_cnt_ = table_.store(kCnt, seg_cnt_, value, mask);
        seg_done_ = 0;
        settle_direction();
        refresh_pwm();
        break;
    case kArr:
        arr_ = table_.store(kArr, arr_, value, mask);
        if (!(cr1_ & kArpe))
            arr_active_ = arr_;
        settle_direction();
        break;
    case kBdtr:
        bdtr_ = table_.store(kBdtr, bdtr_, value, mask);
        for (int ch = 0; ch < kind_.channels; ++ch)
            pins_changed(ch);
        break;
    case kDmar:
        board_.warn_once(name() + " dmar", name() + ": DMA burst access (DMAR) is not modelled");
        break;
    default:
        if (offset >= kCcr1 && offset <= kCcr4) {
            const int ch = static_cast<int>((offset - kCcr1) / 4);
            ccr_[ch] = table_.store(offset, ccr_[ch], value, mask);
            if (!(ccmr_field(ccmr_, ch) & kOcPreload))
                ccr_active_[ch] = ccr_[ch];
            refresh_pwm();
            break;
        }
        handled = regs_.write(offset, value, mask);
        if (!handled)
            return;
    }
    configuration_changed();
    // A counter that starts (CEN set, or a zero auto-reload value left) counts from this instant.
    if (!was_running && running())
        restart_clock(now);
    update_irq();
    reschedule();
}

} // namespace f4sim
