// The Cortex-M4 exception model as the NVIC and SCB present it: pending and active state,
// enables and priorities of every exception, and the choice of what the CPU takes next.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

namespace f4sim {

namespace exc {
constexpr int kReset = 1, kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6;
constexpr int kSvCall = 11, kDebugMonitor = 12, kPendSv = 14, kSysTick = 15;
constexpr int kFirstIrq = 16;
constexpr int kIrqCount = 82;
constexpr int kCount = kFirstIrq + kIrqCount;
} // namespace exc

class ExceptionState {
public:
    // Called whenever something becomes pending or enabled, so the CPU stops to look.
    std::function<void()> on_change;
    // Called whenever an exception goes from not pending to pending (enabled or not).
    std::function<void()> on_pend;

    void reset();

    void set_pending(int number);
    void clear_pending(int number);
    bool pending(int number) const {
        return pending_[number];
    }
    // Whether anything at all is pending: the run loop's look after every quantum, which most
    // often finds nothing, costs no walk over the exceptions then.
    bool any_pending() const {
        return pending_count_ != 0;
    }
    bool active(int number) const {
        return active_[number];
    }

    // Interrupt request lines: a line held high is pending again after its handler returns, and a
    // line asserted anew while its handler runs is pending at once, as on the chip.
    void set_irq_line(int irq, bool high);
    bool irq_line(int irq) const {
        return line_[irq];
    }

    void set_irq_enabled(int irq, bool on);
    bool irq_enabled(int irq) const {
        return enabled_[exc::kFirstIrq + irq];
    }

    // Raw 8-bit priority field (IPR or SHPR byte); the F40x implements the top four bits.
    void set_priority_byte(int number, uint8_t value);
    uint8_t priority_byte(int number) const {
        return priority_[number];
    }

    void set_prigroup(uint32_t group) {
        prigroup_ = group & 7;
    }
    uint32_t prigroup() const {
        return prigroup_;
    }

    // SHCSR enables of the configurable faults.
    void set_fault_enabled(int number, bool on) {
        enabled_[number] = on;
    }
    bool fault_enabled(int number) const {
        return enabled_[number];
    }

    // Group (pre-emption) priority: -3, -2, -1 for the fixed ones, else the masked priority byte.
    int group_priority(int number) const;

    // Priority the CPU runs at, from the active exceptions and PRIMASK/FAULTMASK/BASEPRI.
    int execution_priority(uint32_t primask, uint32_t faultmask, uint32_t basepri) const;

    // Highest-priority pending exception that would pre-empt at `priority`, or 0.
    int next_to_take(int priority) const;
    // Same, ignoring pre-emption: what VECTPENDING shows.
    int highest_pending() const;

    void activate(int number);
    void deactivate(int number);
    int active_count() const;

private:
    bool takeable(int number) const;
    void mark_pending(int number, bool on) {
        pending_count_ += static_cast<int>(on) - static_cast<int>(pending_[number]);
        pending_[number] = on;
    }
    int pending_count_ = 0;
    std::array<bool, exc::kCount> pending_{}, active_{}, enabled_{}, line_{};
    std::array<uint8_t, exc::kCount> priority_{};
    uint32_t prigroup_ = 0;
};

} // namespace f4sim
