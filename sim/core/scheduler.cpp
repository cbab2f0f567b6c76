#include "scheduler.hpp"

#include <algorithm>

namespace f4sim {

void Scheduler::arm(Timer &timer, Picos when) {
    if (when < now_)
        when = now_;
    ++timer.generation_;
    timer.when_ = when;
    timer.armed_ = true;
    queue_.push({when, sequence_++, &timer, timer.generation_});
    if (on_arm)
        on_arm(when);
}

void Scheduler::cancel(Timer &timer) {
    ++timer.generation_;
    timer.armed_ = false;
    timer.when_ = kNever;
}

void Scheduler::drop_stale() {
    while (!queue_.empty() && queue_.top().generation != queue_.top().timer->generation_)
        queue_.pop();
}

Picos Scheduler::next_time() {
    drop_stale();
    return queue_.empty() ? kNever : queue_.top().when;
}

Picos Scheduler::next_time_except(const Timer &timer) const {
    Picos next = kNever;
    for (const Entry &entry : queue_.c)
        if (entry.timer != &timer && entry.generation == entry.timer->generation_)
            next = std::min(next, entry.when);
    return next;
}

void Scheduler::advance_to(Picos t) {
    for (;;) {
        drop_stale();
        if (queue_.empty() || queue_.top().when > t)
            break;
        Entry entry = queue_.top();
        queue_.pop();
        now_ = entry.when;
        entry.timer->armed_ = false;
        entry.timer->when_ = kNever;
        firing_ = true;
        entry.timer->action_();
        firing_ = false;
    }
    if (t > now_)
        now_ = t;
}

void Scheduler::reset() {
    queue_ = {};
    now_ = 0;
}

} // namespace f4sim
