// pulsebank on the virtual board: TIM1's update every 16 cycles of its 168 MHz clock makes DMA2 stream 5
// copy the next of 100 pattern entries into GPIOA->ODR, so PA0-PA5 run at 105 kHz with 1 to 50 high
// slots. Every edge is checked against the timer's own slot grid, to the picosecond.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "on_board.hpp"
#include "periph/dma.hpp"

namespace f4sim::testing {
namespace {

constexpr uint32_t kTim1Cr1 = 0x40010000, kTim1Dier = 0x4001000C, kGpioaOdr = 0x40020014;
constexpr uint32_t kDma2S5Ndtr = 0x40026400 + 0x10 + 0x18 * 5 + 4;
constexpr uint64_t kTimerHz = 168'000'000, kSlotClocks = 16;

// When TIM1 started counting and when its update DMA request was switched on.
struct Start {
    Picos counting = 0, requesting = 0;
};

void watch_start(OnBoard &on, Start &start) {
    on->on_access = [&start](const BusAccess &access) {
        if (access.write && access.address == kTim1Cr1 && (access.value & 1) && start.counting == 0)
            start.counting = access.time;
        if (access.write && access.address == kTim1Dier && (access.value & 0x100) && start.requesting == 0)
            start.requesting = access.time;
    };
}

Picos slot_time(const Start &start, int64_t k) {
    return start.counting + cycles_to_picos(kSlotClocks * static_cast<uint64_t>(k), kTimerHz);
}

// The update event at (or nearest to) `t`; an edge that is not exactly on one fails.
int64_t slot_of(const Start &start, Picos t) {
    const auto k = std::llround(to_seconds(t - start.counting) * kTimerHz / kSlotClocks);
    EXPECT_EQ(t, slot_time(start, k)) << "an edge off the slot grid";
    return k;
}

Level level_at(const std::vector<PinChange> &changes, Picos t, Level before) {
    Level level = before;
    for (const PinChange &change : changes)
        if (change.time <= t)
            level = change.level;
    return level;
}

// PA0-PA5 between `from` and `to` show `duties`: each channel high for its count of slots from the
// start of every 100-slot period (0 never, 100 and more always), all rising together.
void expect_pattern(const PinTrace &trace, const Start &start, const std::array<uint32_t, 6> &duties,
                    Picos from, Picos to) {
    std::set<int64_t> rise_phases;
    for (int n = 0; n < 6; ++n) {
        SCOPED_TRACE("PA" + std::to_string(n) + " at duty " + std::to_string(duties[n]));
        const auto all = trace.changes_of({0, n});
        std::vector<PinChange> inside;
        for (const PinChange &change : all)
            if (change.time >= from && change.time <= to)
                inside.push_back(change);
        const Level first = level_at(all, from, Level::Floating);
        if (duties[n] == 0 || duties[n] >= 100) {
            EXPECT_TRUE(inside.empty());
            EXPECT_EQ(first, duties[n] == 0 ? Level::Low : Level::High);
            continue;
        }
        ASSERT_GE(inside.size(), 6u);
        std::optional<int64_t> last_rise;
        for (size_t i = 0; i < inside.size(); ++i) {
            const int64_t k = slot_of(start, inside[i].time);
            if (inside[i].level == Level::High) {
                if (last_rise) {
                    EXPECT_EQ(k - *last_rise, 100) << "period";
                }
                last_rise = k;
                rise_phases.insert(k % 100);
            } else {
                ASSERT_EQ(inside[i].level, Level::Low);
                if (last_rise) {
                    EXPECT_EQ(k - *last_rise, duties[n]) << "high slots";
                }
            }
        }
    }
    EXPECT_LE(rise_phases.size(), 1u) << "the channels rise together";
}

// The first update event after `t`.
int64_t slot_after(const Start &start, Picos t) {
    int64_t k = 0;
    while (slot_time(start, k) <= t)
        ++k;
    return k;
}

// Update events from the first after the request was switched on up to `end`: one transfer each.
uint64_t requests_by(const Start &start, Picos end) {
    const int64_t first = slot_after(start, start.requesting);
    int64_t last = first;
    while (slot_time(start, last + 1) <= end)
        ++last;
    return static_cast<uint64_t>(last - first + 1);
}

TEST(Pulsebank, SixChannelsAt105kHzWithTheirSlotCountsAndTheRestUndriven) {
    OnBoard on(firmware_path("pulsebank"));
    Start start;
    watch_start(on, start);
    on->run_until(2 * kMs);
    ASSERT_GT(start.counting, 0);
    ASSERT_GT(start.requesting, start.counting);

    expect_pattern(on->trace(), start, {1, 10, 20, 30, 40, 50}, kMs, 2 * kMs);
    for (int n = 0; n < 6; ++n) {
        const PinMeasurement m = on->trace().measure({0, n});
        ASSERT_TRUE(m.frequency_hz);
        EXPECT_NEAR(*m.frequency_hz, 105000.0, 0.01);
    }
    // Low from the set-up until the first pattern entry arrives, the stream already running on zeros.
    for (int n = 0; n < 6; ++n) {
        const auto changes = on->trace().changes_of({0, n});
        ASSERT_GE(changes.size(), 2u);
        EXPECT_EQ(changes[0].level, Level::Low);
        EXPECT_LT(changes[0].time, start.requesting);
        EXPECT_EQ(changes[1].level, Level::High);
        EXPECT_GT(changes[1].time, slot_time(start, slot_after(start, start.requesting)));
    }
    // PA6-PA15 never move: their outputs are 0 in every entry and they are not outputs anyway.
    for (int n = 6; n < 16; ++n)
        EXPECT_TRUE(on->trace().changes_of({0, n}).empty()) << "PA" << n;
    EXPECT_EQ(on->read32(kGpioaOdr) & 0xFFC0u, 0u);

    // One transfer for every update since the request was switched on; the stream goes on.
    const uint32_t ndtr = on->read32(kDma2S5Ndtr);
    const uint64_t moved = on->dma(2).transfers(5);
    EXPECT_EQ(moved, requests_by(start, 2 * kMs));
    EXPECT_EQ(ndtr, 100 - moved % 100);
    EXPECT_EQ(on->dma(2).cr(5) & 1, 1u);
    EXPECT_EQ(on->cpu().state(), Cpu::State::Parked);
}

TEST(Pulsebank, EdgeDutiesAndASecondPatternWhileTheStreamRuns) {
    OnBoard on(firmware_path("tests/pulseduty"));
    Start start;
    watch_start(on, start);
    const uint32_t phase_address = on->symbol_address("phase");
    auto phase = [&] { return on->read_bytes(phase_address, 1)[0]; };
    Picos first_done = 0, last_first = 0, second_done = 0;
    while (second_done == 0 && on->now() < 20 * kMs) {
        on->run_for(10 * kUs);
        const int p = phase();
        if (p == 1 && first_done == 0)
            first_done = on->now();
        if (p == 1)
            last_first = on->now();
        if (p == 3)
            second_done = on->now();
    }
    on->run_for(kMs);
    ASSERT_GT(first_done, 0);
    ASSERT_GT(second_done, 0);

    const Picos pass = 100 * cycles_to_picos(kSlotClocks, kTimerHz);
    ASSERT_GT(last_first, first_done + 5 * pass);
    expect_pattern(on->trace(), start, {0, 1, 99, 100, 65535, 50}, first_done + pass, last_first);
    expect_pattern(on->trace(), start, {50, 0, 1, 99, 100, 65535}, second_done + pass, on->now());
    // Every edge of the whole run, the change-over included, lies on the one slot grid of a timer
    // that never stopped, and the stream made one transfer per update throughout.
    for (int n = 0; n < 6; ++n)
        for (const PinChange &change : on->trace().changes_of({0, n}))
            if (change.time > start.requesting)
                slot_of(start, change.time);
    on->read32(kDma2S5Ndtr);
    EXPECT_EQ(on->dma(2).transfers(5), requests_by(start, on->now()));
}

TEST(Pulsebank, SetRewritesAllSixteenChannelsOfEveryEntry) {
    OnBoard on(firmware_path("tests/pwmchannels"));
    const uint32_t phase_address = on->symbol_address("phase"), memory = on->symbol_address("Pwm_Memory");
    auto entries = [&] {
        std::vector<uint16_t> values(100);
        const std::vector<uint8_t> bytes = on->read_bytes(memory, 200);
        for (size_t x = 0; x < 100; ++x)
            values[x] = static_cast<uint16_t>(bytes[2 * x] | bytes[2 * x + 1] << 8);
        return values;
    };
    // The core halts in front of each store to `phase` (the start-up code's clearing of .bss is one
    // too): the next call may begin rewriting the entries a few instructions after it, before a look
    // from between two runs would come.
    Cpu::DebugControl control;
    control.watches.push_back({phase_address, 4, Cpu::DebugWatch::Kind::Write, {}});
    on->cpu().attach_debugger(&control);
    on->cpu().refresh_watches();
    const auto main = on.image().symbol("main");
    ASSERT_TRUE(main);
    auto in_main = [&] { return on->cpu().pc() - (main->address & ~1u) < main->size; };
    for (const uint16_t expected : {0xFFFF, 0x0000}) {
        do {
            if (on->cpu().debug_halted())
                on->cpu().debug_resume();
            while (!on->cpu().debug_halted() && on->now() < 20 * kMs)
                on->run_for(10 * kUs);
            ASSERT_TRUE(on->cpu().debug_halted()) << hex32(expected);
        } while (!in_main());
        EXPECT_EQ(entries(), std::vector<uint16_t>(100, expected)) << "before phase " << (expected ? 1 : 2);
        on->cpu().debug_resume();
    }
    on->cpu().attach_debugger(nullptr);
}

// Requests that would write what the port already holds pass without an event while the CPU idles;
// the board must then show exactly what it shows when every request is served.
class QuietDma : public ::testing::TestWithParam<const char *> {};

// Both boards showed the same pin changes and ended with the same stream and core.
void expect_alike(OnBoard &served, OnBoard &skipped) {
    const auto &a = served->trace().changes(), &b = skipped->trace().changes();
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].time, b[i].time) << "change " << i;
        ASSERT_EQ(a[i].pin, b[i].pin) << "change " << i;
        ASSERT_EQ(a[i].level, b[i].level) << "change " << i;
    }
    EXPECT_EQ(served->read32(kDma2S5Ndtr), skipped->read32(kDma2S5Ndtr));
    EXPECT_EQ(served->read32(0x40026404), skipped->read32(0x40026404)) << "HISR";
    EXPECT_EQ(served->dma(2).transfers(5), skipped->dma(2).transfers(5));
    EXPECT_EQ(served->cpu().instructions(), skipped->cpu().instructions());
    // What DWT_CYCCNT reads: the idle core's cycles, however many events its sleep was cut into.
    EXPECT_EQ(served->cpu().cycles(), skipped->cpu().cycles());
}

TEST_P(QuietDma, SkippingUnchangingRequestsChangesNothing) {
    auto run = [](bool quiet) {
        BoardConfig config;
        config.quiet_dma = quiet;
        auto on = std::make_unique<OnBoard>(firmware_path(GetParam()), config);
        (*on)->run_until(3 * kMs);
        return on;
    };
    auto served = run(false), skipped = run(true);
    expect_alike(*served, *skipped);
    // And the quiet path did take over where the core idles nearly all the time (parked in its
    // endless loop, or asleep in WFI): most requests passed without an event.
    if (GetParam() != std::string("tests/pulseduty")) {
        EXPECT_LT((*skipped)->scheduler().armings() * 4, (*served)->scheduler().armings());
    }
}

// A debugger switches the stream, while it runs and the core idles, to reading one fixed half-word
// (memory increment off): the first request after the switch changes the port, every later one
// writes what it already holds. Requests planned as quiet from the old table must not outlive it.
TEST(QuietDmaFixedSource, OnlyTheFirstRequestChangesThePort) {
    constexpr uint32_t kDma2S5Cr = kDma2S5Ndtr - 4, kEn = 1u << 0, kMinc = 1u << 10;
    auto run = [](bool quiet) {
        BoardConfig config;
        config.quiet_dma = quiet;
        auto on = std::make_unique<OnBoard>(firmware_path("pulsebank"), config);
        (*on)->run_until(1 * kMs + 300 * kUs); // slot 30 or so: PA0-PA2 low, not entry 0's pattern
        const uint32_t cr = on->peek(kDma2S5Cr);
        EXPECT_TRUE((*on)->debug_write(kDma2S5Cr, 4, cr & ~kEn));
        EXPECT_TRUE((*on)->debug_write(kDma2S5Cr, 4, (cr & ~kMinc) | kEn));
        (*on)->run_until(2 * kMs);
        return on;
    };
    auto served = run(false), skipped = run(true);
    size_t after_switch = 0;
    for (const PinChange &change : (*served)->trace().changes())
        after_switch += change.time > 1 * kMs + 300 * kUs;
    EXPECT_GT(after_switch, 0u) << "the fixed half-word should differ from the port at the switch";
    expect_alike(*served, *skipped);
    EXPECT_LT((*skipped)->scheduler().armings() * 4, (*served)->scheduler().armings());
}

// A debugger reading the stream while its requests pass without events sees where it really is.
TEST(QuietDmaFixedSource, ADebuggerReadsTheStreamWhereItIs) {
    OnBoard on(firmware_path("pulsebank"));
    on->run_until(1 * kMs + 300 * kUs);
    uint32_t seen = 0;
    ASSERT_TRUE(on->debug_read(kDma2S5Ndtr, 4, seen));
    BoardConfig config;
    config.quiet_dma = false;
    OnBoard served(firmware_path("pulsebank"), config);
    served->run_until(1 * kMs + 300 * kUs);
    EXPECT_EQ(seen, served.peek(kDma2S5Ndtr));
}

// While nothing can look, the stream works out its changes of the port up to the next instant
// anything could (another event, the run's end) in one go. Each case drives pulsebank in its own way
// and notes what it read on the way; a board that serves every request must show the same.
struct AheadCase {
    const char *name;
    std::function<void(OnBoard &, std::vector<uint32_t> &)> drive;
    bool ahead_takes_over; // most of the run goes without an event per change
};

constexpr uint32_t kDma2S5Cr = kDma2S5Ndtr - 4, kDma2Hisr = 0x40026404, kTim1Cnt = 0x40010024;
constexpr uint32_t kTim1Sr = 0x40010010;

// What a look from outside sees of the port, the timer and the stream.
void look(OnBoard &on, std::vector<uint32_t> &seen) {
    for (const uint32_t address : {kGpioaOdr, kDma2S5Ndtr, kDma2Hisr, kTim1Cnt, kTim1Sr})
        seen.push_back(on->read32(address));
    uint32_t value = 0;
    EXPECT_TRUE(on->debug_read(kDma2S5Ndtr, 4, value));
    seen.push_back(value);
}

const AheadCase kAheadCases[] = {
    {"RunsInOddSlices",
     [](OnBoard &on, std::vector<uint32_t> &) {
         // Slice ends fall anywhere in a pass, also a picosecond either side of a request.
         const Picos slot = cycles_to_picos(kSlotClocks, kTimerHz);
         const Picos steps[] = {37 * kUs + 1, slot - 1, slot + 1, 5 * slot, 101 * slot, 250 * kUs};
         for (size_t i = 0; on->now() < 3 * kMs; ++i)
             on->run_until(std::min(3 * kMs, on->now() + steps[i % std::size(steps)]));
     },
     true},
    {"LooksFromOutside",
     [](OnBoard &on, std::vector<uint32_t> &seen) {
         for (const Picos at : {1 * kMs + 300 * kUs + 7, 1 * kMs + 300 * kUs + 95'238, 2 * kMs + 1}) {
             on->run_until(at);
             look(on, seen);
         }
         on->run_until(3 * kMs);
         look(on, seen);
     },
     true},
    {"TableRewrittenFromOutside",
     [](OnBoard &on, std::vector<uint32_t> &seen) {
         const uint32_t table = on->symbol_address("Pwm_Memory");
         on->run_until(1 * kMs + 310 * kUs);
         on->write_bytes(table + 2 * 70, {0x3F, 0x00}); // all six high in slot 70
         on->write_bytes(table + 2 * 0, {0x00, 0x00});  // and none in slot 0
         on->run_until(2 * kMs + 1 * kUs);
         look(on, seen);
         // One pulse a pass, and a look a little less than a pass after the one before: the next
         // change is then often a pass away.
         std::vector<uint8_t> pulse(200, 0);
         pulse[2 * 70] = 0x3F;
         on->write_bytes(table, pulse);
         for (int i = 0; i < 20; ++i) {
             look(on, seen);
             on->run_for(cycles_to_picos(99 * kSlotClocks + kSlotClocks / 2, kTimerHz));
             on->run_for(cycles_to_picos(150 * kSlotClocks, kTimerHz));
         }
         on->write_bytes(table + 2 * 99, {0x01, 0x80}); // PA15 is no output: ODR moves, the pin not
         on->run_until(3 * kMs);
     },
     true},
    {"OtherEventsInsideTheRun",
     [](OnBoard &on, std::vector<uint32_t> &) {
         // An input released and driven (PA7), and an output driven from outside (PA2: no change).
         on->drive_at({0, 7}, Level::High, 1 * kMs + 234'567'891);
         on->drive_at({0, 2}, Level::High, 1 * kMs + 500 * kUs);
         on->drive_at({0, 7}, Level::High, 2 * kMs + 95'238 * 3);
         // And at the very instant of a request that changes the port, armed long before it: the
         // input's change comes first there. A run then ends at such an instant.
         Start start;
         watch_start(on, start);
         on->run_until(1 * kMs + 300 * kUs);
         on->on_access = nullptr;
         const int64_t rise = slot_of(start, on->trace().changes_of({0, 0}).back().time);
         on->drive_at({0, 7}, Level::Low, slot_time(start, rise + 200));
         on->run_until(slot_time(start, rise + 300));
         on->run_until(3 * kMs);
     },
     true},
    {"HalfAndCompleteInterrupts",
     [](OnBoard &on, std::vector<uint32_t> &seen) {
         // HTIE and TCIE switched on while the stream runs (the only bits it takes then), and the
         // stream's interrupt enabled in the NVIC: the core leaves its loop for the handler.
         on->run_until(1 * kMs + 300 * kUs);
         EXPECT_TRUE(on->debug_write(kDma2S5Cr, 4, on->read32(kDma2S5Cr) | 0x18));
         const int irq = Dma::irq_of(2, 5);
         EXPECT_TRUE(on->debug_write(0xE000E100 + 4 * (irq / 32), 4, 1u << (irq % 32)));
         on->run_until(3 * kMs);
         look(on, seen);
         seen.push_back(on->cpu().pc());
     },
     false},
};

void PrintTo(const AheadCase &c, std::ostream *os) {
    *os << c.name;
}

class DmaRunsAhead : public ::testing::TestWithParam<AheadCase> {};

TEST_P(DmaRunsAhead, ShowsWhatServingEveryRequestShows) {
    auto run = [](bool quiet, bool ahead, std::vector<uint32_t> &seen) {
        BoardConfig config;
        config.quiet_dma = quiet;
        config.dma_runs_ahead = ahead;
        auto on = std::make_unique<OnBoard>(firmware_path("pulsebank"), config);
        GetParam().drive(*on, seen);
        // Then 2 ms more in one go, counting what it asks of the scheduler.
        const uint64_t armed = (*on)->scheduler().armings();
        (*on)->run_for(2 * kMs);
        look(*on, seen);
        return std::make_pair(std::move(on), (*on)->scheduler().armings() - armed);
    };
    std::vector<uint32_t> seen_served, seen_quiet, seen_ahead;
    auto [served, unused] = run(false, false, seen_served);
    auto [quiet, quiet_armings] = run(true, false, seen_quiet);
    auto [ahead, ahead_armings] = run(true, true, seen_ahead);
    EXPECT_EQ(seen_served, seen_ahead);
    EXPECT_EQ(seen_served, seen_quiet);
    expect_alike(*served, *ahead);
    if (GetParam().ahead_takes_over) {
        EXPECT_LT(ahead_armings * 100, quiet_armings);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DmaRunsAhead, ::testing::ValuesIn(kAheadCases),
                         [](const auto &info) { return std::string(info.param.name); });

// An event at the very instant of a request that changes the port, served before the timer's,
// pends SysTick: pulsesleep's handler then rewrites part of the table at once, so nothing may have
// been worked out ahead from that instant with the old one.
TEST(DmaRunsAheadAtAnInterrupt, ThePendedHandlerRunsBeforeAnythingIsWorkedOut) {
    constexpr int kSysTick = 15;
    auto run = [](bool quiet, Picos at) {
        BoardConfig config;
        config.quiet_dma = quiet;
        auto on = std::make_unique<OnBoard>(firmware_path("tests/pulsesleep"), config);
        (*on)->run_until(1 * kMs + 300 * kUs);
        Timer pend([&] { (*on)->exceptions().set_pending(kSysTick); });
        if (at > 0)
            (*on)->scheduler().arm(pend, at);
        (*on)->run_until(2 * kMs);
        return on;
    };
    // The instant of a request that changes the port: a rise of PA1 a little later.
    Picos at = 0;
    for (const PinChange &change : (*run(false, 0))->trace().changes_of({0, 1}))
        if (change.time > 1 * kMs + 310 * kUs && change.level == Level::High && at == 0)
            at = change.time;
    ASSERT_GT(at, 0);
    auto served = run(false, at), ahead = run(true, at);
    expect_alike(*served, *ahead);
}

// pulsesleep sleeps in WFI between SysTick interrupts that change the pattern under the stream.
INSTANTIATE_TEST_SUITE_P(Images, QuietDma,
                         ::testing::Values("pulsebank", "tests/pulseduty", "tests/pulsesleep"),
                         [](const auto &info) {
                             std::string name = info.param;
                             return name.substr(name.find_last_of('/') + 1);
                         });

} // namespace
} // namespace f4sim::testing
