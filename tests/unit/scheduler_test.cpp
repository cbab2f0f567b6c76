/*
 * Drives the scheduler by hand: timers are armed at absolute times, advance_to moves the clock,
 * and values captured by the timers' actions show what fired and in which order.
 */
#include "core/scheduler.hpp"

#include <gtest/gtest.h>

#include <string>

namespace f4sim {
namespace {

TEST(Scheduler, FiresInTimeOrderThenArmingOrder) {
    Scheduler scheduler;
    std::string log;
    Timer a([&] { log += 'a'; }), b([&] { log += 'b'; }), c([&] { log += 'c'; });
    // Armed first but due last, so arming order alone cannot produce "abc".
    scheduler.arm(c, 30);
    scheduler.arm(a, 10);
    scheduler.arm(b, 10);
    scheduler.advance_to(20);
    EXPECT_EQ(log, "ab");
    EXPECT_EQ(scheduler.now(), 20);
    EXPECT_EQ(scheduler.next_time(), 30);
    scheduler.advance_to(30);
    EXPECT_EQ(log, "abc");
}

TEST(Scheduler, RearmingReplacesAndCancelForgets) {
    Scheduler scheduler;
    int fired = 0;
    Timer timer([&] { ++fired; });
    scheduler.arm(timer, 10);
    scheduler.arm(timer, 50);
    scheduler.advance_to(40);
    EXPECT_EQ(fired, 0);
    scheduler.cancel(timer);
    scheduler.advance_to(100);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(scheduler.next_time(), kNever);
}

TEST(Scheduler, ActionsSeeTheirOwnTimeAndMayArmMore) {
    Scheduler scheduler;
    std::vector<Picos> seen;
    Timer tick([&] {});
    Timer chain([&] {
        seen.push_back(scheduler.now());
        if (seen.size() < 3)
            scheduler.arm(chain, scheduler.now() + 5);
    });
    scheduler.arm(chain, 5);
    // A single advance fires all three, although the timers for 10 and 15 are armed only while it
    // runs.
    scheduler.advance_to(100);
    EXPECT_EQ(seen, (std::vector<Picos>{5, 10, 15}));
}

} // namespace
} // namespace f4sim
