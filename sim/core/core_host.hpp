// What the core needs from the board around it, and nothing more: the bus beyond the memories
// unicorn maps directly, the memories and the exception state it works on, the scheduler's clock,
// the vector table's place and a sink for what it has to report. The board implements this; the
// core knows no peripheral, pin or probe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "exceptions.hpp"
#include "memory.hpp"
#include "time.hpp"

namespace f4sim {

class CoreHost {
public:
    // The memories and the exception state, looked up once: the core keeps the references for its
    // lifetime, so its own accesses to them cost no call.
    virtual Memory &memory() = 0;
    virtual ExceptionState &exceptions() = 0;

    // A load or store the core makes outside flash, SRAM and CCM (peripherals, bit-band aliases,
    // the private bus, unmapped holes). An address nothing answers is reported back through
    // Cpu::bus_error.
    virtual uint32_t cpu_read(uint32_t address, unsigned size) = 0;
    virtual void cpu_write(uint32_t address, unsigned size, uint32_t value) = 0;
    // For the loop solver: a read a busy-wait may repeat with no effect beyond one read's (its
    // value, with `until` lowered to when it could change), and whether a write would change
    // nothing at all. Nothing or false when that is not known.
    virtual std::optional<uint32_t> steady_read(uint32_t address, unsigned size, Picos &until) = 0;
    virtual bool idle_write(uint32_t address, unsigned size, uint32_t value) = 0;
    // Also for it: how far a skipped loop that touches only RAM in [ram_low, ram_high) and
    // peripheral registers in [io_low, io_high) may run past the end of its quantum, over
    // background work it cannot observe (an instant not past the quantum's end when there is none,
    // as here), and then that work done up to `t` at once, before the core goes on from there.
    virtual Picos quiet_horizon(uint32_t, uint32_t, uint32_t, uint32_t) {
        return 0;
    }
    virtual void catch_up_quiet(Picos) {}

    // VTOR: where the core fetches an exception's handler address.
    virtual uint32_t vector_table_base() const = 0;

    // The scheduler's clock, and the instant of its next event (kNever when none is armed): a
    // quantum the core runs ends there, so the event fires on time.
    virtual Picos scheduler_now() const = 0;
    virtual Picos next_event_time() = 0;
    // Called at the block boundary where a quantum reaches a scheduled event, with the core
    // stopped there as far as the board can tell (its time is `now`): serve what is due exactly as
    // the run loop would between quanta and say whether the core may go on in the same quantum,
    // with `next` the new end. False, with nothing done, whenever the run loop has anything else to
    // do there (the run's end, an exception to take, a reset); also false when the events served
    // need it (they pended an exception or changed the clock: the core then stops in front of the
    // block and the run loop goes on from there, the events already served).
    virtual bool serve_due_events(Picos /*now*/, Picos & /*next*/) {
        return false;
    }
    // Whether quiet background work may wait while a loop that cannot see it runs every pass (see
    // quiet_horizon), done at once when the loop's quantum ends.
    virtual bool quiet_behind_loops() const {
        return false;
    }

    // Reports: a warning for the run's record, a new lowest stack pointer to check against the
    // stack's end, and an address as a place in the image ("main+0x12").
    virtual void warn(const std::string &text) = 0;
    virtual void check_stack(uint32_t sp) = 0;
    virtual std::string describe(uint32_t address) const = 0;

protected:
    ~CoreHost() = default;
};

} // namespace f4sim
