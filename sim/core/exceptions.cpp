#include "exceptions.hpp"

namespace f4sim {

namespace {
constexpr uint8_t kImplementedBits = 0xF0;
}

void ExceptionState::reset() {
    pending_.fill(false);
    pending_count_ = 0;
    active_.fill(false);
    enabled_.fill(false);
    line_.fill(false);
    priority_.fill(0);
    prigroup_ = 0;
    // Exceptions that cannot be switched off.
    for (int number :
         {exc::kNmi, exc::kHardFault, exc::kSvCall, exc::kDebugMonitor, exc::kPendSv, exc::kSysTick})
        enabled_[number] = true;
}

void ExceptionState::set_pending(int number) {
    if (pending_[number])
        return;
    mark_pending(number, true);
    if (on_pend)
        on_pend();
    if (on_change)
        on_change();
}

void ExceptionState::clear_pending(int number) {
    const int irq = number - exc::kFirstIrq;
    mark_pending(number, irq >= 0 && line_[irq] && !active_[number]);
}

// The NVIC samples each line: a rising edge always pends the interrupt, even while its handler is
// active (the handler then runs again after it returns, which on the chip is the well-known extra
// entry with no status flag set); a line that is simply held high pends it whenever it is not
// active, so a level still asserted when the handler returns is taken again.
void ExceptionState::set_irq_line(int irq, bool high) {
    const bool rising = high && !line_[irq];
    line_[irq] = high;
    if (high && (rising || !active_[exc::kFirstIrq + irq]))
        set_pending(exc::kFirstIrq + irq);
}

void ExceptionState::set_irq_enabled(int irq, bool on) {
    const bool was = enabled_[exc::kFirstIrq + irq];
    enabled_[exc::kFirstIrq + irq] = on;
    if (on && !was && pending_[exc::kFirstIrq + irq] && on_change)
        on_change();
}

void ExceptionState::set_priority_byte(int number, uint8_t value) {
    priority_[number] = value & kImplementedBits;
    if (on_change)
        on_change();
}

int ExceptionState::group_priority(int number) const {
    if (number == exc::kReset)
        return -3;
    if (number == exc::kNmi)
        return -2;
    if (number == exc::kHardFault)
        return -1;
    // PRIGROUP n splits the byte after bit n: bits [7:n+1] are the group priority.
    const uint32_t group_mask = (0xFFu << (prigroup_ + 1)) & 0xFF;
    return priority_[number] & group_mask;
}

int ExceptionState::execution_priority(uint32_t primask, uint32_t faultmask, uint32_t basepri) const {
    int priority = 256;
    for (int number = 1; number < exc::kCount; ++number)
        if (active_[number] && group_priority(number) < priority)
            priority = group_priority(number);
    if (basepri & kImplementedBits) {
        const uint32_t group_mask = (0xFFu << (prigroup_ + 1)) & 0xFF;
        const int masked = static_cast<int>(basepri & kImplementedBits & group_mask);
        if (masked < priority)
            priority = masked;
    }
    if ((primask & 1) && priority > 0)
        priority = 0;
    if ((faultmask & 1) && priority > -1)
        priority = -1;
    return priority;
}

bool ExceptionState::takeable(int number) const {
    return pending_[number] && enabled_[number];
}

int ExceptionState::highest_pending() const {
    int best = 0;
    for (int number = 1; number < exc::kCount; ++number) {
        if (!takeable(number))
            continue;
        // Lower group priority first, then the whole priority byte, then the lower number.
        if (best == 0 || group_priority(number) < group_priority(best) ||
            (group_priority(number) == group_priority(best) && number >= exc::kMemManage &&
             priority_[number] < priority_[best]))
            best = number;
    }
    return best;
}

int ExceptionState::next_to_take(int priority) const {
    const int best = highest_pending();
    return best != 0 && group_priority(best) < priority ? best : 0;
}

void ExceptionState::activate(int number) {
    mark_pending(number, false);
    active_[number] = true;
}

void ExceptionState::deactivate(int number) {
    active_[number] = false;
    const int irq = number - exc::kFirstIrq;
    if (irq >= 0 && line_[irq])
        mark_pending(number, true);
}

int ExceptionState::active_count() const {
    int count = 0;
    for (bool a : active_)
        count += a;
    return count;
}

} // namespace f4sim
