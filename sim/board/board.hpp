// The virtual board: an STM32F40x with its memories and peripherals, an 8 MHz crystal, the user
// button on PA0 and LEDs on PD12-PD15. It runs a firmware ELF from reset on a simulated clock;
// tests and the f4sim command drive its inputs and read what its pins and ports did.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "../core/chip_map.hpp"
#include "../core/core_host.hpp"
#include "../core/cpu.hpp"
#include "../core/elf_image.hpp"
#include "../core/exceptions.hpp"
#include "../core/memory.hpp"
#include "../core/scheduler.hpp"
#include "../core/text.hpp"
#include "../probe/pin_trace.hpp"
#include "analog.hpp"
#include "pins.hpp"

namespace f4sim {

class Peripheral;
class Rcc;
class Gpio;
class Usart;
class Dma;
class Rng;
class Adc;
class Dac;
class Tim;
class SystemControl;
class Dwt;
class FlashInterface;
class RegisterTable;
class Semihosting;

// An access nothing answers, or memory where there is none (a test's read32 of an unmapped address).
class BusError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One step of the RNG's noise source when a test or the command line gives them: a word, or a seed error.
struct RngEntry {
    uint32_t word;
    bool seed_error;
};

struct BoardConfig {
    bool crystal = true;                   // the 8 MHz crystal is fitted and oscillates
    Picos hse_startup = 1'000'000'000 / 2; // 500 us until HSERDY
    Picos pll_lock = 100'000'000;          // 100 us from PLLON to PLLRDY
    Level floating_reads_as = Level::Low;  // what IDR shows for an input nobody drives
    uint64_t seed = 1;
    // While the CPU executes nothing, a timer-paced DMA stream may skip the requests that would write
    // what its destination already holds (exact either way; off to compare).
    bool quiet_dma = true;
    // The RNG's words in order, in place of those of the generator seeded by `seed`.
    std::optional<std::vector<RngEntry>> rng_words;
    bool fast_forward = true; // solve self-contained loops instead of running every pass
    CycleModel cycle_model = kDefaultCycleModel; // how instructions turn into cycles
    // Scheduled events that ask nothing of the core (no exception, no stop) are served at the block
    // boundary the quantum reached, and the quantum goes on (exact either way; off to compare).
    bool events_in_quantum = true;
    // With it, and every pass run (no fast-forward): a busy-wait that cannot see a converter's
    // results going by DMA into other RAM runs while that work waits, done at once after it.
    bool quiet_behind_loops = true;
    // With quiet_dma: while nothing can look (the CPU idle, no other event before, the run not
    // over, no debugger), such a stream's changes of the port are worked out up to that instant
    // in one go, each at its own time, instead of one event each (exact either way; off to compare).
    bool dma_runs_ahead = true;
    // The host that serves the firmware's semihosting calls (BKPT 0xAB); none: BKPT is a debug event.
    // Not owned: it outlives the board.
    Semihosting *semihosting = nullptr;
};

// A register access by the CPU, for tests that check what firmware did and in which order.
struct BusAccess {
    Picos time;
    uint32_t address;
    uint32_t value;
    unsigned size;
    bool write;
};

struct Clocks {
    uint64_t sysclk, hclk, pclk1, pclk2, apb1_timer, apb2_timer, pll48;
};

// The board is the core's host (core/core_host.hpp), privately: what the core asks of it is the
// core's business. Final, so that the models' calls through Board& to the same functions stay direct.
class Board final : private CoreHost {
public:
    // Throws ImageError when the image's contents do not lie in flash.
    explicit Board(const ElfImage &image, BoardConfig config = {});
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // Runs the firmware for `span` of simulated time (or until `t`).
    void run_for(Picos span);
    void run_until(Picos t);
    // Current time: the CPU's own instant while it executes, else the scheduler's.
    Picos now() const;
    // A reset of the whole system (as by the reset pin): RAM keeps what it holds.
    void reset();

    // Inputs from outside.
    void drive(PinId pin, Level level); // Floating releases the pin
    void drive_at(PinId pin, Level level, Picos when);
    Level level(PinId pin) const;
    // What is driven onto `pin` from outside as a logic level (Floating when nothing is).
    Level driven(PinId pin) const {
        return driven_[pin.index()];
    }
    // An analog source on `pin` (a voltage, a code or a waveform); nothing clears it.
    void set_analog(PinId pin, const AnalogSource &source);
    const AnalogSource *analog_source(PinId pin) const;

    // Memory, for tests; BusError where nothing answers (read32) or there is no memory (RAM only for
    // write_bytes).
    uint32_t read32(uint32_t address);
    std::vector<uint8_t> read_bytes(uint32_t address, uint32_t length);
    void write_bytes(uint32_t address, const std::vector<uint8_t> &bytes);
    uint32_t symbol_address(const std::string &name) const; // throws ImageError when absent
    const ElfImage &image() const {
        return image_;
    }

    Clocks clocks() const;
    const BoardConfig &config() const {
        return config_;
    }
    const PinTrace &trace() const {
        return trace_;
    }
    PinTrace &trace() {
        return trace_;
    }
    // The first 200 warnings, then one line that counts the rest.
    const std::vector<std::string> &warnings() const {
        return warnings_;
    }
    // Notes: what the firmware set up outside the data sheet's limits but the board models as
    // asked (an ADC clock above its maximum). Informational, once each, never a warning.
    const std::vector<std::string> &notes() const {
        return notes_;
    }
    std::function<void(const BusAccess &)> on_access;
    // The exception the CPU runs from now on (0: thread mode), reported as it enters or leaves one.
    std::function<void(int exception)> on_exception;

    // The pieces, for models and probes.
    Scheduler &scheduler() {
        return scheduler_;
    }
    Memory &memory() override {
        return memory_;
    }
    ExceptionState &exceptions() override {
        return exceptions_;
    }
    const ExceptionState &exceptions() const {
        return exceptions_;
    }
    Cpu &cpu() {
        return *cpu_;
    }
    const Cpu &cpu() const {
        return *cpu_;
    }
    Rcc &rcc() {
        return *rcc_;
    }
    const Rcc &rcc() const {
        return *rcc_;
    }
    Gpio &gpio(int port) {
        return *gpio_[port];
    }
    // USART1..USART6 (UART4 and UART5 included); DMA1 and DMA2. Throw std::out_of_range otherwise.
    Usart &usart(int number);
    Dma &dma(int number);
    Rng &rng() {
        return *rng_;
    }
    Adc &adc() {
        return *adc_;
    }
    Dac &dac() {
        return *dac_;
    }
    // TIM1..TIM14. Throws std::out_of_range otherwise.
    Tim &timer(int number);

    // Called by the models.
    void warn(const std::string &text) override;
    void warn_once(const std::string &key, const std::string &text);
    void note_once(const std::string &key, const std::string &text);
    std::string describe(uint32_t address) const override {
        return image_.describe(address);
    }
    void check_stack(uint32_t sp) override;
    uint32_t vector_table_base() const override;
    void clocks_changed();
    void pin_changed(PinId pin, Level level);
    // The same at instant `when`, ahead of the clock: for a model that works out what it alone
    // drives up to run_ahead_horizon().
    void pin_changed_at(PinId pin, Level level, Picos when);
    // Arms `timer`; a CPU quantum that would run past `when` ends there (see Scheduler::on_arm).
    void schedule(Timer &timer, Picos when);
    // A model that listens to a pin (a USART's receive line): called with each new level.
    // `unmoved`, if given, says whether a change would leave the listener as it is (a receiver
    // whose pin is not routed to it and that already sees an idle line).
    void watch_pin(PinId pin, std::function<void(Level)> listener, std::function<bool()> unmoved = {});
    // Whether changes of the pins in `pins` of `port` would move no listener now.
    bool pins_unwatched(int port, uint32_t pins) const;
    // How far ahead of the clock a model may work out what it alone drives (a timer-paced stream
    // into a port): up to, not including, the first instant at which anything else can happen or
    // look. That is the next event other than `own`'s, or the end of the run under way; now() when
    // nothing may be worked out ahead (dma_runs_ahead off, the CPU executing or owed an
    // exception, a debugger attached, outside a run).
    Picos run_ahead_horizon(const Timer &own) const;
    // An on-chip output behind alternate function `function` of `pin`; several peripherals can share
    // a pin on different functions.
    void add_alternate_output(PinId pin, uint32_t function, std::function<std::optional<Level>()> source);
    // A port's mode or alternate-function selection changed (its pins not yet updated).
    void alternate_routing_changed();
    // A timer's trigger output (TRGO, from its CR2.MMS) pulses at the current instant; models that
    // can be triggered by a timer (DAC, ADC) listen, each choosing the timers it cares about.
    void timer_trigger(int timer);
    void on_timer_trigger(std::function<void(int timer)> listener);
    // One of several sources sharing an interrupt line (TIM1's update and TIM10 share one): the line
    // is high while any of its sources (0..31) holds it.
    void set_irq_source(int irq, int source, bool high);
    // True while the CPU executes nothing (parked in an endless loop, asleep in WFI or WFE, or locked
    // up), so nothing but
    // the models writes memory. Models that plan ahead on this ground are told when it ends.
    bool cpu_idle() const;
    void request_system_reset() {
        reset_requested_ = true;
        cpu_->request_stop();
    }

    // The CPU's view of the bus (from unicorn's memory callbacks).
    uint32_t cpu_read(uint32_t address, unsigned size) override;
    void cpu_write(uint32_t address, unsigned size, uint32_t value) override;
    // A read a busy-wait may repeat with no effect beyond one read's (Peripheral::steady_until):
    // the value, with `until` lowered to when it could change; nothing for any other address, or
    // while every access is being watched (on_access).
    std::optional<uint32_t> steady_read(uint32_t address, unsigned size, Picos &until) override;
    // A loop the CPU skips through that touches only RAM in [ram_low, ram_high) and peripheral
    // registers in [io_low, io_high) may run past the end of its quantum up to the time returned:
    // over work in the background it cannot observe (Adc::quiet_until), never past the run's end.
    // The quantum's end otherwise. catch_up_quiet(t) then does that work up to `t`, before the CPU
    // goes on from there.
    Picos quiet_horizon(uint32_t ram_low, uint32_t ram_high, uint32_t io_low, uint32_t io_high) override;
    void catch_up_quiet(Picos t) override;
    // Whether a CPU write of `value` would change nothing at all (Peripheral::write_is_idle).
    bool idle_write(uint32_t address, unsigned size, uint32_t value) override;
    // A bus master's view: false for an address nothing answers (a transfer error). `master` names
    // a master other than the CPU (a DMA stream) in what the access makes the board say.
    bool bus_read(uint32_t address, unsigned size, uint32_t &value, const std::string *master = nullptr);
    bool bus_write(uint32_t address, unsigned size, uint32_t value, const std::string *master = nullptr);
    // The debugger's view (GDB's memory reads and writes, as through a probe's debug port): the same
    // bus with the side effects a read has there, but never taken as the firmware's doing: nothing it
    // causes is warned about (so no once-only warning is used up), and a peripheral whose clock is
    // off reads 0 and ignores writes, as on the chip. False where nothing answers.
    bool debug_read(uint32_t address, unsigned size, uint32_t &value);
    bool debug_write(uint32_t address, unsigned size, uint32_t value);
    // Whatever the timers planned on the grounds that nothing touches memory or registers while the
    // core idles ends now: for accesses from outside the running firmware (a debugger, a test).
    void end_plans();

    // Registers a model for the 1 KiB-aligned blocks it covers.
    void attach(Peripheral &peripheral);

    // Every register of the peripheral `name` ("TIM2", "usart3", "SCB"; any case) with its address,
    // value and fields by name, one line each, as a debugger reads them: nothing is cleared, popped
    // or warned about. Nothing for a name no model has.
    std::optional<std::string> peripheral_report(std::string_view name) const;
    // The names peripheral_report knows, in address order.
    std::vector<std::string> peripheral_names() const;
    // Every model on the peripheral bus.
    const std::vector<Peripheral *> &models() const {
        return models_;
    }
    // Every named block of registers (the models', the system control space's), in address order.
    struct RegisterBlockAt {
        std::string name;
        uint32_t base;
        const RegisterTable *table;
    };
    std::vector<RegisterBlockAt> register_map() const;
    SystemControl &system_control() {
        return *system_control_;
    }
    Dwt &dwt() {
        return *dwt_;
    }

private:
    Picos scheduler_now() const override {
        return scheduler_.now();
    }
    Picos next_event_time() override {
        return scheduler_.next_time();
    }
    bool serve_due_events(Picos now, Picos &next) override;
    bool quiet_behind_loops() const override {
        return config_.events_in_quantum && config_.quiet_behind_loops;
    }
    std::unique_ptr<Cpu> make_cpu();
    std::unique_ptr<Peripheral> make_model(const chip::Block &block);
    Peripheral *peripheral_at(uint32_t address) const;
    bool private_access(uint32_t address, unsigned size, uint32_t &value, bool write);
    bool peripheral_access(uint32_t address, unsigned size, uint32_t &value, bool write,
                           const std::string *master);
    bool bit_band(uint32_t address, uint32_t &value, bool write, const std::string *master);
    void load(const ElfImage &image);

    const ElfImage &image_;
    BoardConfig config_;
    Scheduler scheduler_;
    Memory memory_;
    ExceptionState exceptions_;
    PinTrace trace_;
    std::unique_ptr<Cpu> cpu_;
    // Every model, built from the chip map in its order, reset in it; and typed pointers into the
    // list for the neighbours.
    std::vector<std::unique_ptr<Peripheral>> owned_;
    Rcc *rcc_ = nullptr;
    std::vector<Gpio *> gpio_;
    std::vector<Dma *> dma_;
    std::vector<Usart *> usart_;
    Rng *rng_ = nullptr;
    Adc *adc_ = nullptr;
    Dac *dac_ = nullptr;
    std::vector<Tim *> timers_;
    Dwt *dwt_ = nullptr;
    std::map<int, AnalogSource> analog_;
    std::array<uint32_t, 82> irq_sources_{};
    std::unique_ptr<SystemControl> system_control_;
    FlashInterface *flash_ = nullptr;
    std::vector<Peripheral *> models_; // every model on the bus, in the order attached
    std::vector<Peripheral *> private_models_; // ... of them those on the core's private bus
    std::vector<Peripheral *> blocks_; // one entry per 1 KiB of the peripheral space, or null
    std::deque<Timer> input_events_;
    std::vector<Level> driven_;
    struct PinWatcher {
        std::function<void(Level)> listener;
        std::function<bool()> unmoved;
    };
    std::vector<std::vector<PinWatcher>> pin_watchers_;
    std::map<int, std::array<std::function<std::optional<Level>()>, 16>> alternate_outputs_;
    std::vector<std::function<void(int)>> trigger_listeners_;
    Picos quantum_end_ = kNever;
    Picos run_end_ = kNever;
    Picos run_limit_ = kNever; // the end of the run_until under way (kNever outside one)
    int exception_seen_ = 0;
    std::vector<std::string> warnings_;
    std::vector<std::string> notes_;
    uint64_t warnings_dropped_ = 0;
    std::set<std::string> warned_;
    bool debugger_access_ = false; // inside debug_read or debug_write
    uint32_t stack_bottom_ = 0;
    bool stack_warned_ = false;
    bool reset_requested_ = false;
    static constexpr Picos kSystemResetPulse = 20'000'000; // 20 us
    Picos held_in_reset_until_ = 0;
    bool powering_up_ = true; // pin levels found at power-on are the trace's start, not changes
};

} // namespace f4sim
