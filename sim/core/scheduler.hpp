// The board's event scheduler: peripherals arm timers at absolute times; the run loop fires them in
// time order (ties in the order they were armed) and lets the CPU run in the gaps between them.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

#include "time.hpp"

namespace f4sim {

class Scheduler;

// One pending action of a peripheral, re-armed as often as it likes: arming again replaces the
// previous time, so a model never has to remember what it scheduled.
class Timer {
public:
    explicit Timer(std::function<void()> action) : action_(std::move(action)) {}
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

    bool armed() const {
        return armed_;
    }
    Picos when() const {
        return when_;
    }

private:
    friend class Scheduler;
    std::function<void()> action_;
    uint64_t generation_ = 0;
    Picos when_ = kNever;
    bool armed_ = false;
};

class Scheduler {
public:
    Picos now() const {
        return now_;
    }
    // True while a timer's action runs: the action's instant is now().
    bool firing() const {
        return firing_;
    }

    void arm(Timer &timer, Picos when);
    // Told of every arming, so whoever runs ahead of the scheduler (the CPU in its quantum) can stop
    // in time for it.
    std::function<void(Picos)> on_arm;
    void cancel(Timer &timer);

    // Earliest armed time, kNever if nothing is armed.
    Picos next_time();
    // The same, leaving out one timer.
    Picos next_time_except(const Timer &timer) const;

    // Fire everything due at or before `t` in order, then set the clock to `t`. Actions may arm
    // further timers; those due by `t` fire too.
    void advance_to(Picos t);

    void reset();

    // Armings so far: how much scheduling the models asked for.
    uint64_t armings() const {
        return sequence_;
    }

private:
    struct Entry {
        Picos when;
        uint64_t sequence;
        Timer *timer;
        uint64_t generation;
        bool operator>(const Entry &other) const {
            return when != other.when ? when > other.when : sequence > other.sequence;
        }
    };
    void drop_stale();

    // The heap's entries can be looked through (next_time_except).
    struct Queue : std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> {
        using priority_queue::c;
    };
    Queue queue_;
    uint64_t sequence_ = 0;
    Picos now_ = 0;
    bool firing_ = false;
};

} // namespace f4sim
