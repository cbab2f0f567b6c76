/*
 * Joins the core, the memory, the peripheral models, the exception state and the scheduler into
 * one simulated board. run_until is the heart: it takes a pending exception, lets the core run or
 * idle up to the next scheduled event, then brings the scheduler to the time the core reached. The
 * core's register accesses enter at cpu_read and cpu_write, which fire due timers first and then
 * route by address to system control, the private bus units or the common bus. Tests and the
 * debugger have their own entry points to the same bus. Pin changes go to the trace and then to
 * the pin's watchers.
 */
#include "board.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "../periph/adc.hpp"
#include "../periph/dac.hpp"
#include "../periph/dma.hpp"
#include "../periph/dwt.hpp"
#include "../periph/flash.hpp"
#include "../periph/gpio.hpp"
#include "../periph/peripheral.hpp"
#include "../periph/pwr.hpp"
#include "../periph/rcc.hpp"
#include "../periph/rng.hpp"
#include "../periph/scb.hpp"
#include "../periph/tim.hpp"
#include "../periph/usart.hpp"

namespace f4sim {

namespace {
constexpr uint32_t kBlockSize = 0x400;
constexpr uint32_t kApbAhb1End = 0x40080000;
constexpr uint32_t kAhb2Base = 0x50000000, kAhb2End = 0x50080000;
// One count serves both address ranges: block_index puts AHB2 after the first kBlocksPerRange
// entries, so that range must not be longer than the first one.
constexpr size_t kBlocksPerRange = (kApbAhb1End - map::kPeripheralBase) / kBlockSize;

// The bytes of its word an access of `size` bytes at `address` covers, as a mask (0x0000FF00 for
// the second byte).
uint32_t byte_lanes(uint32_t address, unsigned size) {
    // Four bytes are a case of their own because shifting a 32-bit value by 32 is undefined. Two
    // bytes at offset 2 give 0xFFFF << 16 = 0xFFFF0000.
    return (size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1) << (8 * (address & 3));
}

size_t block_index(uint32_t address) {
    if (address >= map::kPeripheralBase && address < kApbAhb1End)
        return (address - map::kPeripheralBase) / kBlockSize;
    if (address >= kAhb2Base && address < kAhb2End)
        return kBlocksPerRange + (address - kAhb2Base) / kBlockSize;
    // Not an index: attach and peripheral_at both test for it before they touch blocks_.
    return SIZE_MAX;
}
} // namespace

// The order matters. The callbacks use cpu_ when they are called, so the core is made before any
// model that might pend an exception or arm a timer, and reset() needs the core, the models and
// system_control_ to exist.
Board::Board(const ElfImage &image, BoardConfig config)
    : image_(image), config_(config), blocks_(2 * kBlocksPerRange, nullptr),
      driven_(kPinCount, Level::Floating), pin_watchers_(kPinCount) {
    load(image);
    trace_.set_floating_level(config.floating_reads_as);
    exceptions_.on_change = [this] { cpu_->request_stop(); };
    exceptions_.on_pend = [this] { cpu_->exception_pended(); };
    // A timer armed during a quantum for an instant inside it ends the quantum there.
    scheduler_.on_arm = [this](Picos when) {
        if (when < quantum_end_)
            cpu_->end_quantum_at(when);
    };
    cpu_ = make_cpu();
    for (const chip::Block &block : chip::kBlocks)
        if (auto model = make_model(block)) {
            // The raw pointers handed out here stay valid after the move, since only ownership
            // changes hands and the model stays where it was allocated.
            attach(*model);
            owned_.push_back(std::move(model));
        }
    system_control_ = std::make_unique<SystemControl>(*this);
    if (auto stack = image.symbol("pulStack"))
        stack_bottom_ = stack->address;
    reset();
    // Until here pin_changed stores levels as the trace's starting point, so the levels set by the
    // first reset do not show up as edges at time zero.
    powering_up_ = false;
}

Board::~Board() = default;

namespace {
// Remembers the typed pointer and passes ownership on as a plain Peripheral; the pointer is good
// for as long as owned_ holds the model.
template <typename T> std::unique_ptr<Peripheral> keep(T *&slot, std::unique_ptr<T> model) {
    slot = model.get();
    return model;
}
// Models join the list in the order of chip::kBlocks. usart(), timer() and dma() index by number
// minus one and gpio_ is indexed by port, so the chip map has to list each kind in number order.
template <typename T> std::unique_ptr<Peripheral> keep(std::vector<T *> &list, std::unique_ptr<T> model) {
    list.push_back(model.get());
    return model;
}
} // namespace

// The class of each kind of block in the chip map. The typed pointers are for the models'
// neighbours (a timer's pins on their port, a stream's request) and for tests.
std::unique_ptr<Peripheral> Board::make_model(const chip::Block &block) {
    switch (block.model) {
    case chip::Model::Rcc:
        return keep(rcc_, std::make_unique<Rcc>(*this, block));
    case chip::Model::Gpio:
        return keep(gpio_, std::make_unique<Gpio>(*this, block));
    case chip::Model::Flash:
        return keep(flash_, std::make_unique<FlashInterface>(*this, block));
    case chip::Model::Pwr:
        return std::make_unique<Pwr>(*this, block);
    case chip::Model::Rng:
        return keep(rng_, std::make_unique<Rng>(*this, block));
    case chip::Model::Dma:
        return keep(dma_, std::make_unique<Dma>(*this, block));
    case chip::Model::Usart:
        return keep(usart_, std::make_unique<Usart>(*this, block));
    case chip::Model::Adc:
        return keep(adc_, std::make_unique<Adc>(*this, block));
    case chip::Model::Dac:
        return keep(dac_, std::make_unique<Dac>(*this, block));
    case chip::Model::Tim:
        return keep(timers_, std::make_unique<Tim>(*this, block));
    case chip::Model::Dwt:
        return keep(dwt_, std::make_unique<Dwt>(*this, block));
    case chip::Model::None:
        break;
    }
    // The constructor skips a block that gets no model; accesses to it then end in the "unmodelled
    // register" warning of peripheral_access.
    return nullptr;
}

// The core's register accesses call cpu_read and cpu_write directly (Board is final), not through
// CoreHost: unicorn's I/O path is the hot one.
std::unique_ptr<Cpu> Board::make_cpu() {
    auto cpu =
        std::make_unique<Cpu>(static_cast<CoreHost &>(*this), config_.fast_forward, Cpu::direct_bus(*this),
                              config_.cycle_model);
    cpu->attach_semihosting(config_.semihosting);
    return cpu;
}

void Board::load(const ElfImage &image) {
    for (const Segment &segment : image.segments()) {
        const auto length = static_cast<uint32_t>(segment.bytes.size());
        const uint32_t start = segment.load_address;
        // Compares by subtraction, since start + length could wrap around 32 bits and pass. A
        // segment that starts exactly at the end of flash gets through only if it is empty.
        if (start < map::kFlashBase || start - map::kFlashBase > map::kFlashSize ||
            length > map::kFlashSize - (start - map::kFlashBase))
            throw ImageError(image.name() + ": segment at " + hex32(start) + " (" + std::to_string(length) +
                             " bytes) lies outside flash (" + hex32(map::kFlashBase) + " to " +
                             hex32(map::kFlashBase + map::kFlashSize) + ")");
        std::memcpy(memory_.host(start, length), segment.bytes.data(), length);
    }
}

void Board::attach(Peripheral &peripheral) {
    models_.push_back(&peripheral);
    // block_index covers only the two peripheral ranges, so units on the private bus are kept in a
    // list that private_access searches.
    if (peripheral.base() >= map::kPrivateBusBase)
        private_models_.push_back(&peripheral);
    // A peripheral longer than one 0x400 block fills several entries that all point to it; a size
    // of 0xC00 takes three.
    for (uint32_t offset = 0; offset < peripheral.size(); offset += kBlockSize) {
        const size_t index = block_index(peripheral.base() + offset);
        if (index != SIZE_MAX)
            blocks_[index] = &peripheral;
    }
}

void Board::reset() {
    // Read before the resets below can change it, because ccr_changed further down needs the old
    // value.
    const uint32_t ccr = cpu_->control().ccr; // what the core's decoded blocks were checked for
    exceptions_.reset();
    // Cleared together with the exception state. set_irq_source passes on only changes of the
    // combined line, so a bit left over here would swallow the next rise of that interrupt.
    irq_sources_.fill(0);
    for (auto &model : owned_)
        model->reset();
    system_control_->reset();
    reset_requested_ = false;
    // The core keeps its engine (a new one costs milliseconds, and a firmware may reset itself
    // in a loop): its translations stay valid for the same flash, and the hooked block's is
    // dropped with the hook.
    cpu_->ccr_changed(ccr);
    // Comes after the models' resets so that clocks() gives the frequency the RCC has after reset,
    // not the one the firmware had chosen.
    cpu_->reset(clocks().hclk);
}

Clocks Board::clocks() const {
    return rcc_->clocks();
}

void Board::clocks_changed() {
    // The core's clock has to follow each change in the RCC, as do the flash latency check and the
    // timers, whose timing rests on the same clock tree.
    cpu_->set_clock_hz(clocks().hclk);
    flash_->check_latency();
    for (auto &timer : timers_)
        timer->clocks_changed();
}

bool Board::cpu_idle() const {
    // In these states the core executes nothing, which is what run_ahead_horizon needs before a
    // model may work ahead of the clock.
    return cpu_->parked() || cpu_->sleeping() || cpu_->state() == Cpu::State::Locked;
}

// Tells the timers that someone may now look at what they have been working out ahead. Called when
// an idle core wakes and before tests or the debugger reach into the board through read32,
// write_bytes, debug_read and debug_write.
void Board::end_plans() {
    for (auto &timer : timers_)
        timer->cpu_woke();
}

void Board::alternate_routing_changed() {
    for (auto &timer : timers_)
        timer->routing_changed();
}

void Board::set_irq_source(int irq, int source, bool high) {
    // One bit per source, so `source` must be 0 to 31. An interrupt number outside the array,
    // negative ones included, makes at() throw.
    uint32_t &held = irq_sources_.at(static_cast<size_t>(irq));
    const uint32_t before = held;
    held = high ? held | (1u << source) : held & ~(1u << source);
    // The line is the OR of its sources. With sources 0 and 2 high, held is 0b101; dropping source
    // 0 leaves 0b100 and nothing is reported, and only dropping source 2 as well lowers the line.
    if ((held != 0) != (before != 0))
        exceptions_.set_irq_line(irq, held != 0);
}

uint32_t Board::vector_table_base() const {
    return system_control_->vtor();
}

Picos Board::now() const {
    // While an event is being served, its own instant counts, even if the core has already run
    // past it. Otherwise the two clocks may differ and the later one is the board's time.
    if (scheduler_.firing())
        return scheduler_.now();
    return std::max(cpu_->now(), scheduler_.now());
}

void Board::run_for(Picos span) {
    run_until(now() + span);
}

void Board::run_until(Picos end) {
    // Exception entry happens here, between quanta, and a return from one ends its quantum, so
    // looking at IPSR around each quantum sees every change of the running exception.
    auto note_exception = [this] {
        // The low nine bits of IPSR hold the number of the running exception, 0 in thread mode.
        const int number = static_cast<int>(cpu_->reg(UC_ARM_REG_IPSR) & 0x1FF);
        // exception_seen_ is a member, so an exception that is still running when one run ends is
        // not reported again by the next.
        if (number != exception_seen_) {
            exception_seen_ = number;
            on_exception(number);
        }
    };
    // What a model works out ahead of the clock (run_ahead_horizon) stays inside this run.
    struct Limit {
        // The destructor puts the old limit back however the function is left, by an exception
        // too, and a run started inside another one does not spoil the outer limit.
        Picos &limit, before;
        ~Limit() {
            limit = before;
        }
    } limit{run_limit_, run_limit_};
    run_limit_ = end;
    while (now() < end && !cpu_->debug_halted() && !cpu_->exited()) { // exited: by semihosting, for good
        // The request is only a flag until the loop gets here, so the reset happens between quanta
        // and not in the middle of the register access that asked for it.
        if (reset_requested_) {
            // SYSRESETREQ resets the system through the chip's reset pulse generator, which holds
            // every part in reset for at least 20 us before the core fetches its vectors again.
            reset();
            held_in_reset_until_ = now() + kSystemResetPulse;
        }
        // The core only passes time while it is held, but the scheduler keeps serving events. If
        // `end` falls inside the pulse, the next run carries on holding, because the release time
        // is a member.
        if (now() < held_in_reset_until_) {
            const Picos next = std::min({scheduler_.next_time(), end, held_in_reset_until_});
            cpu_->idle_until(next);
            scheduler_.advance_to(cpu_->now());
            continue;
        }
        // Noted before the exception is taken, since taking one wakes the core and the change
        // could no longer be seen.
        const bool was_idle = cpu_idle();
        cpu_->take_pending_exception();
        // A sleeping core is still asleep by its last look: idle() looks again whether an interrupt
        // (taken or, under PRIMASK, only pending) or an event woke it.
        if (was_idle && !cpu_->idle())
            end_plans();
        if (on_exception)
            note_exception();
        // Looked up after the steps above, so that a timer they arm already counts towards the end
        // of this quantum.
        const Picos next = std::min(scheduler_.next_time(), end);
        // Must be set before the core starts: the scheduler's on_arm callback compares against it
        // to cut the quantum short.
        quantum_end_ = next;
        run_end_ = end;
        // With nothing to execute, the clock jumps straight to the next event.
        if (cpu_->idle())
            cpu_->idle_until(next);
        else
            cpu_->run(next);
        // With both at kNever, serve_due_events and quiet_horizon find no event before the end of
        // the run and decline, so they have an effect only inside a quantum.
        quantum_end_ = run_end_ = kNever;
        if (on_exception)
            note_exception();
        // Goes to the time the core really reached, which may differ from `next`, for example when
        // a newly armed timer ended the quantum early.
        scheduler_.advance_to(cpu_->now());
    }
}

// From the core's block hook, at the boundary where its quantum reached the next event: the
// events due are served as the loop above would between quanta, when that is all it would do
// there (nothing pending to take, no reset, the run not at its end). Its next pass would then only
// start the core again where it stopped, with the next event as the new end.
bool Board::serve_due_events(Picos now, Picos &next) {
    // If quantum_end_ is not below run_end_, the quantum ends with the run and not at an event.
    // The last test covers a call at which nothing is due yet.
    if (!config_.events_in_quantum || now >= run_end_ || quantum_end_ >= run_end_ || reset_requested_ ||
        exceptions_.any_pending() || scheduler_.next_time() > now)
        return false;
    scheduler_.advance_to(now);
    // Serving the events may itself have pended an exception or asked for a reset. The events stay
    // served; returning false ends the quantum so that run_until deals with the rest.
    if (reset_requested_ || exceptions_.any_pending())
        return false;
    // quantum_end_ moves along with `next`, or on_arm would go on comparing new timers with the
    // end already passed.
    next = quantum_end_ = std::min(scheduler_.next_time(), run_end_);
    return true;
}

// Says how far a loop may run on past the next event, given the RAM and register ranges it
// touches. The answer is quantum_end_ itself, meaning no extension, unless the conditions below
// hold.
Picos Board::quiet_horizon(uint32_t ram_low, uint32_t ram_high, uint32_t io_low, uint32_t io_high) {
    // Only an end set by the scheduler's next event can be pushed out; the end of the run cannot.
    if (!config_.quiet_dma || quantum_end_ >= run_end_ || quantum_end_ != scheduler_.next_time())
        return quantum_end_;
    // The background work below is the converters' and the DMA controllers': a loop that reads or
    // writes any of their registers, or a bit-band alias (which may be one), sees it.
    auto reaches = [&](uint32_t low, uint32_t high) { return io_low < high && low < io_high; };
    // Ranges are half open, so one that ends where another begins does not touch it. The two DMA
    // controllers are tested as a single span, which needs dma_[1] to lie above dma_[0].
    if (reaches(adc_->base(), adc_->base() + adc_->size()) ||
        reaches(dma_[0]->base(), dma_[1]->base() + dma_[1]->size()) ||
        reaches(map::kPeripheralBitBandBase, map::kPeripheralBitBandBase + map::kBitBandSpan))
        return quantum_end_;
    // The converter can extend the quantum but not shorten it.
    return std::max(quantum_end_, adc_->quiet_until(run_end_, ram_low, ram_high));
}

void Board::catch_up_quiet(Picos t) {
    adc_->catch_up(t);
}

// The scheduler's own clock may lag the CPU's inside a quantum (an access with no timer due does
// not advance it), so an instant already past is clamped to the CPU's.
void Board::schedule(Timer &timer, Picos when) {
    scheduler_.arm(timer, std::max(when, now()));
}

Usart &Board::usart(int number) {
    if (number < 1 || number > static_cast<int>(usart_.size()))
        throw std::out_of_range("no USART" + std::to_string(number) + " on the F40x (1 to 6)");
    return *usart_[number - 1];
}

Tim &Board::timer(int number) {
    if (number < 1 || number > static_cast<int>(timers_.size()))
        throw std::out_of_range("no TIM" + std::to_string(number) + " on the F40x (1 to 14)");
    return *timers_[number - 1];
}

Dma &Board::dma(int number) {
    if (number < 1 || number > static_cast<int>(dma_.size()))
        throw std::out_of_range("no DMA" + std::to_string(number) + " on the F40x (1 or 2)");
    return *dma_[number - 1];
}

void Board::warn(const std::string &text) {
    // A firmware that warns without end keeps the first ones; the last entry counts the rest.
    // Nothing a debugger's access causes is the firmware's to answer for.
    constexpr size_t kKept = 200;
    if (debugger_access_)
        return;
    if (warnings_.size() < kKept) {
        warnings_.push_back(text);
        return;
    }
    // Happens once, at the 201st warning: it adds the slot that the line below rewrites from then
    // on. The 201st leaves "... and 1 more warnings", the 202nd "... and 2 more warnings".
    if (warnings_.size() == kKept)
        warnings_.emplace_back();
    warnings_.back() = "... and " + std::to_string(++warnings_dropped_) + " more warnings";
}

void Board::warn_once(const std::string &key, const std::string &text) {
    // The debugger test has to come before the insert. Otherwise a debugger's access would use up
    // the key and the firmware's own later access would go unreported.
    if (!debugger_access_ && warned_.insert(key).second)
        warn(text);
}

void Board::note_once(const std::string &key, const std::string &text) {
    // Shares its set of keys with warn_once, so a key used for a note also silences a warning
    // under the same key, and the other way round.
    if (!debugger_access_ && warned_.insert(key).second)
        notes_.push_back(text);
}

void Board::check_stack(uint32_t sp) {
    // A bottom of 0 means there is no limit to check. SP equal to the bottom is still allowed: the
    // stack grows down, and the last word pushed then lies exactly at the bottom.
    if (stack_warned_ || stack_bottom_ == 0 || sp >= stack_bottom_)
        return;
    // reset() does not clear this, so a firmware that overflows its stack after each reset is
    // reported once.
    stack_warned_ = true;
    warn("stack overflow: SP " + hex32(sp) + " went below pulStack (" + hex32(stack_bottom_) + ") in " +
         cpu_->access_place());
}

// ---- inputs and pins -------------------------------------------------------------------------

void Board::drive(PinId pin, Level level) {
    // Stored before the port is told, so anything the port sets off already finds the new level
    // here.
    driven_[pin.index()] = level;
    gpio_[pin.port]->external_changed(pin.pin, level);
}

void Board::drive_at(PinId pin, Level level, Picos when) {
    // Each call makes a timer of its own, so several future levels for one pin can wait side by
    // side without replacing each other.
    input_events_.emplace_back([this, pin, level] { drive(pin, level); });
    scheduler_.arm(input_events_.back(), when);
}

void Board::set_analog(PinId pin, const AnalogSource &source) {
    analog_[pin.index()] = source;
}

const AnalogSource *Board::analog_source(PinId pin) const {
    auto found = analog_.find(pin.index());
    // Null means that no source was set for the pin. The pointer leads into the map, so a later
    // set_analog for the same pin changes what it shows.
    return found == analog_.end() ? nullptr : &found->second;
}

Level Board::level(PinId pin) const {
    return trace_.level(pin);
}

void Board::pin_changed(PinId pin, Level level) {
    // At power-up the level becomes the trace's initial one, not a change at an instant. Watchers
    // are still called, so that they start from the right level.
    if (powering_up_) {
        trace_.set_initial(pin, level);
        for (auto &watcher : pin_watchers_[pin.index()])
            watcher.listener(level);
        return;
    }
    pin_changed_at(pin, level, now());
}

void Board::pin_changed_at(PinId pin, Level level, Picos when) {
    // Recorded before the watchers run, because level() answers from the trace and a watcher that
    // asks must get the new level. `when` comes from the caller, so a model working ahead of the
    // clock can date its own edges.
    trace_.record(when, pin, level);
    for (auto &watcher : pin_watchers_[pin.index()])
        watcher.listener(level);
}

bool Board::pins_unwatched(int port, uint32_t pins) const {
    // `rest & (rest - 1)` clears the lowest set bit: 0b1010 visits pin 1, then 0b1000 visits pin
    // 3, then the loop ends. It must end at zero, since __builtin_ctz(0) is undefined.
    for (uint32_t rest = pins & 0xFFFF; rest != 0; rest &= rest - 1) {
        const PinId pin{port, __builtin_ctz(rest)};
        // A watcher without an `unmoved` function counts as watching; one that has it stands aside
        // only while it returns true.
        for (const auto &watcher : pin_watchers_[pin.index()])
            if (!watcher.unmoved || !watcher.unmoved())
                return false;
    }
    return true;
}

Picos Board::run_ahead_horizon(const Timer &own) const {
    const Picos at = now();
    // Returning the present time gives the caller no room to work ahead. That is the answer
    // whenever the core, a debugger, a pending exception or a reset could notice, or when no run
    // sets a limit.
    if (!config_.dma_runs_ahead || run_limit_ == kNever || !cpu_idle() || cpu_->debugger_attached() ||
        exceptions_.any_pending() || reset_requested_)
        return at;
    // The caller's own timer is left out, as its events are the ones being worked out. At 5 us,
    // with the run ending at 100 us and another timer due at 40 us, the answer is 40 us. The outer
    // max covers an event already overdue.
    return std::max(at, std::min(run_limit_, scheduler_.next_time_except(own)));
}

void Board::timer_trigger(int timer) {
    for (auto &listener : trigger_listeners_)
        listener(timer);
}

void Board::on_timer_trigger(std::function<void(int timer)> listener) {
    trigger_listeners_.push_back(std::move(listener));
}

void Board::watch_pin(PinId pin, std::function<void(Level)> listener, std::function<bool()> unmoved) {
    pin_watchers_[pin.index()].push_back({std::move(listener), std::move(unmoved)});
}

void Board::add_alternate_output(PinId pin, uint32_t function, std::function<std::optional<Level>()> source) {
    const int index = pin.index();
    // Has to be found out before the next line, where operator[] creates the entry.
    const bool first = alternate_outputs_.find(index) == alternate_outputs_.end();
    alternate_outputs_[index][function & 0xF] = std::move(source);
    // The port gets one callback per pin. It looks in the table each time it is called, so
    // functions added to the pin later need no further registration.
    if (first)
        gpio_[pin.port]->set_alternate_source(
            pin.pin, [this, index](uint32_t selected) -> std::optional<Level> {
                const auto &output = alternate_outputs_[index][selected & 0xF];
                // A function number with no source, like a source with nothing to say, yields no
                // level, and the port has to cope with that.
                return output ? output() : std::nullopt;
            });
}

// ---- memory for tests ------------------------------------------------------------------------

uint32_t Board::read32(uint32_t address) {
    // Comes first, so that the read below sees what the timers had been holding back.
    end_plans();
    uint32_t value = 0;
    if (!bus_read(address, 4, value))
        throw BusError("read32: nothing at " + hex32(address));
    return value;
}

std::vector<uint8_t> Board::read_bytes(uint32_t address, uint32_t length) {
    const uint8_t *bytes = memory_.host(address, length);
    if (!bytes)
        throw BusError("read_bytes: " + hex32(address) + " is not memory");
    return {bytes, bytes + length};
}

void Board::write_bytes(uint32_t address, const std::vector<uint8_t> &bytes) {
    const auto length = static_cast<uint32_t>(bytes.size());
    // Stricter than the host() lookup in read_bytes, which serves any memory: only RAM may be
    // written here, so a test cannot alter the program in flash.
    if (!memory_.is_ram(address, length))
        throw BusError("write_bytes: " + hex32(address) + " is not RAM");
    end_plans();
    std::memcpy(memory_.host(address, length), bytes.data(), length);
}

uint32_t Board::symbol_address(const std::string &name) const {
    auto symbol = image_.symbol(name);
    if (!symbol)
        throw ImageError(image_.name() + ": no symbol " + name);
    return symbol->address;
}

// ---- the bus ---------------------------------------------------------------------------------

Peripheral *Board::peripheral_at(uint32_t address) const {
    const size_t index = block_index(address);
    // Null both for an address outside the table and for a block without a model.
    return index == SIZE_MAX ? nullptr : blocks_[index];
}

// Carries out an access to a modelled block and returns true in every case: a missing model or a
// stopped clock reads 0 with a warning and is no bus error. `master` names who made the access;
// null stands for the core.
bool Board::peripheral_access(uint32_t address, unsigned size, uint32_t &value, bool write,
                              const std::string *master) {
    Peripheral *peripheral = peripheral_at(address);
    const uint32_t word = address & ~3u;
    const unsigned shift = 8 * (address & 3);
    const uint32_t mask = byte_lanes(address, size);
    if (!peripheral) {
        // The key is the word's address, so a register is reported once, whichever bytes are
        // touched and whether it is read or written first.
        warn_once("unmodelled " + hex32(word), std::string("unmodelled register ") + hex32(word) +
                                                   (write ? " written" : " read") +
                                                   " (reads 0, writes ignored)");
        value = 0;
        return true;
    }
    if (!peripheral->clocked()) {
        // Keyed by peripheral, not by register, so a driver that forgot the clock gets one warning
        // and not one per register.
        warn_once("clock " + peripheral->name(),
                  peripheral->name() + " accessed while its clock is off in RCC" +
                      (master ? " by " + *master : " at " + cpu_->access_place()));
        value = 0;
        return true;
    }
    bool handled = true;
    const uint32_t offset = word - peripheral->base();
    if (write) {
        // Models see whole words. Writing the byte 0xAB at offset 1 arrives as value 0xAB00 with
        // mask 0x0000FF00, and a read undoes the same shift.
        peripheral->write(offset, value << shift, mask, handled);
    } else {
        value = (peripheral->read(offset, handled) & mask) >> shift;
    }
    if (!handled)
        warn_once("unmodelled " + hex32(word), "unmodelled register " + peripheral->name() + " offset " +
                                                   hex32(offset) + (write ? " written" : " read") +
                                                   " (reads 0, writes ignored)");
    return true;
}

// Bit-band aliases: each word of the alias region stands for one bit of the region below.
bool Board::bit_band(uint32_t address, uint32_t &value, bool write, const std::string *master) {
    const bool sram = address >= map::kSramBitBandBase && address < map::kSramBitBandBase + map::kBitBandSpan;
    const uint32_t alias_base = sram ? map::kSramBitBandBase : map::kPeripheralBitBandBase;
    const uint32_t target_base = sram ? map::kSramBase : map::kPeripheralBase;
    const uint32_t offset = address - alias_base;
    // Alias offset 0x88 divided by 32 is byte 4, so the word is at offset 4; 0x88 / 4 = 34, and 34
    // % 32 gives bit 2. The division binds before the mask.
    const uint32_t target = target_base + (offset / 32 & ~3u);
    const uint32_t bit = (offset / 4) % 32;
    uint32_t word = 0;
    if (sram) {
        // The alias region is larger than the RAM behind it; an alias of an address without memory
        // fails like the address itself.
        uint8_t *host = memory_.host(target, 4);
        if (!host)
            return false;
        std::memcpy(&word, host, 4);
        if (write) {
            word = (word & ~(1u << bit)) | ((value & 1) << bit);
            std::memcpy(host, &word, 4);
        } else {
            value = word >> bit & 1;
        }
        return true;
    }
    // A write needs this read too, to keep the other 31 bits. The model therefore sees a read and
    // then a write of the full word, each with whatever effects it has there.
    peripheral_access(target, 4, word, false, master);
    if (!write) {
        value = word >> bit & 1;
        return true;
    }
    // Only bit 0 of the written value counts.
    word = (word & ~(1u << bit)) | ((value & 1) << bit);
    return peripheral_access(target, 4, word, true, master);
}

// The private peripheral bus beyond the system control space: the core's own units of the chip
// map (the DWT). False for an address no model decodes there (it reads 0 and ignores writes).
bool Board::private_access(uint32_t address, unsigned size, uint32_t &value, bool write) {
    for (Peripheral *unit : private_models_) {
        // The subtraction is unsigned, so an address below the unit wraps to a large number and
        // this one test covers both ends.
        if (address - unit->base() >= unit->size())
            continue;
        bool handled = true;
        const uint32_t offset = (address & ~3u) - unit->base();
        if (write) {
            unit->write(offset, value << 8 * (address & 3), byte_lanes(address, size), handled);
        } else {
            const uint32_t word = unit->read(offset, handled);
            value = (word & byte_lanes(address, size)) >> 8 * (address & 3);
        }
        return handled;
    }
    return false;
}

uint32_t Board::cpu_read(uint32_t address, unsigned size) {
    uint32_t value = 0;
    // Timers already due must fire before the register is looked at, or the firmware would read a
    // state older than its own clock.
    if (cpu_->timer_may_be_due())
        scheduler_.advance_to(cpu_->now());
    // Tested before the private bus because system control lies inside that wider range.
    if (address >= map::kSystemControlBase && address < map::kSystemControlBase + map::kSystemControlSize) {
        value = (system_control_->read(address & ~3u) & byte_lanes(address, size)) >> 8 * (address & 3);
    } else if (address >= map::kPrivateBusBase && address < map::kPrivateBusBase + map::kPrivateBusSize) {
        if (!private_access(address, size, value, false))
            warn_once("unmodelled " + hex32(address & ~3u),
                      "unmodelled core register " + hex32(address & ~3u) + " read (reads 0)");
    } else if (!bus_read(address, size, value)) {
        cpu_->bus_error(address, false);
    }
    // Reported after the access, when the value is known; cpu_write reports before the write takes
    // effect.
    if (on_access)
        on_access({cpu_->now(), address, value, size, false});
    return value;
}

void Board::cpu_write(uint32_t address, unsigned size, uint32_t value) {
    if (cpu_->timer_may_be_due())
        scheduler_.advance_to(cpu_->now());
    if (on_access)
        on_access({cpu_->now(), address, value, size, true});
    if (address >= map::kSystemControlBase && address < map::kSystemControlBase + map::kSystemControlSize) {
        system_control_->write(address & ~3u, value << 8 * (address & 3), byte_lanes(address, size));
    } else if (address >= map::kPrivateBusBase && address < map::kPrivateBusBase + map::kPrivateBusSize) {
        if (!private_access(address, size, value, true))
            warn_once("unmodelled " + hex32(address & ~3u),
                      "unmodelled core register " + hex32(address & ~3u) + " written (ignored)");
    } else if (!bus_write(address, size, value)) {
        cpu_->bus_error(address, true);
    }
}

std::optional<uint32_t> Board::steady_read(uint32_t address, unsigned size, Picos &until) {
    // A listener wants to hear of each access, so no read may be answered by this shortcut while
    // one is set.
    if (on_access)
        return std::nullopt;
    // Only a model's own block answers (APB, AHB1 and AHB2, where the RNG sits; no bit-band alias).
    Peripheral *peripheral = peripheral_at(address);
    if (!peripheral || !peripheral->clocked())
        return std::nullopt;
    const uint32_t offset = (address & ~3u) - peripheral->base();
    // Asked before the read, so that a register which cannot promise a steady value is not read
    // here and suffers no side effect.
    const std::optional<Picos> steady = peripheral->steady_until(offset);
    if (!steady)
        return std::nullopt;
    bool handled = true;
    const uint32_t word = peripheral->read(offset, handled);
    if (!handled)
        return std::nullopt; // unmodelled: the read the loop makes itself warns
    // Lowers the caller's limit and does not replace it, so a loop that reads several registers
    // ends up with the earliest change among them.
    until = std::min(until, *steady);
    return (word & byte_lanes(address, size)) >> 8 * (address & 3);
}

bool Board::idle_write(uint32_t address, unsigned size, uint32_t value) {
    // False is the cautious answer throughout: the write then has to be made in the ordinary way,
    // where it is reported, warned about or carried out.
    if (on_access)
        return false;
    Peripheral *peripheral = peripheral_at(address);
    if (!peripheral || !peripheral->clocked())
        return false;
    return peripheral->write_is_idle((address & ~3u) - peripheral->base(), value << 8 * (address & 3),
                                     byte_lanes(address, size));
}

bool Board::debug_read(uint32_t address, unsigned size, uint32_t &value) {
    end_plans(); // a stream whose requests pass unserved shows its position only once they are taken
    // While this is set, warn, warn_once and note_once stay silent, so what the debugger touches
    // is not charged to the firmware.
    debugger_access_ = true;
    bool answered = true;
    value = 0;
    if (address >= map::kSystemControlBase && address < map::kSystemControlBase + map::kSystemControlSize) {
        value = (system_control_->read(address & ~3u) & byte_lanes(address, size)) >> 8 * (address & 3);
    } else if (address < map::kPrivateBusBase || address >= map::kPrivateBusBase + map::kPrivateBusSize) {
        answered = bus_read(address, size, value);
    } else {
        // The result is dropped on purpose of the interface: an address no unit decodes shows the
        // debugger a value of 0 and still counts as answered.
        private_access(address, size, value, false);
    }
    debugger_access_ = false;
    return answered;
}

bool Board::debug_write(uint32_t address, unsigned size, uint32_t value) {
    end_plans();
    debugger_access_ = true;
    bool answered = true;
    if (address >= map::kSystemControlBase && address < map::kSystemControlBase + map::kSystemControlSize) {
        system_control_->write(address & ~3u, value << 8 * (address & 3), byte_lanes(address, size));
    } else if (address < map::kPrivateBusBase || address >= map::kPrivateBusBase + map::kPrivateBusSize) {
        answered = bus_write(address, size, value);
    } else {
        // As with reads, a write that no unit decodes is ignored and still counts as answered.
        private_access(address, size, value, true);
    }
    debugger_access_ = false;
    return answered;
}

bool Board::bus_read(uint32_t address, unsigned size, uint32_t &value, const std::string *master) {
    if (const uint8_t *host = memory_.host(address, size)) {
        // Clearing first matters for short reads, since memcpy fills only `size` bytes and the
        // upper ones must be 0.
        value = 0;
        std::memcpy(&value, host, size);
        return true;
    }
    if (address >= map::kPeripheralBitBandBase && address < map::kPeripheralBitBandBase + map::kBitBandSpan)
        return bit_band(address, value, false, master);
    if (address >= map::kSramBitBandBase && address < map::kSramBitBandBase + map::kBitBandSpan)
        return bit_band(address, value, false, master);
    if (address >= map::kPeripheralBase && address < map::kPeripheralBase + map::kPeripheralSpan)
        return peripheral_access(address, size, value, false, master);
    return false;
}

bool Board::bus_write(uint32_t address, unsigned size, uint32_t value, const std::string *master) {
    // Flash is not RAM, so a store to it matches none of the cases here and returns false, which
    // cpu_write turns into a bus error.
    if (memory_.is_ram(address, size)) {
        std::memcpy(memory_.host(address, size), &value, size);
        return true;
    }
    if (address >= map::kPeripheralBitBandBase && address < map::kPeripheralBitBandBase + map::kBitBandSpan)
        return bit_band(address, value, true, master);
    if (address >= map::kSramBitBandBase && address < map::kSramBitBandBase + map::kBitBandSpan)
        return bit_band(address, value, true, master);
    if (address >= map::kPeripheralBase && address < map::kPeripheralBase + map::kPeripheralSpan)
        return peripheral_access(address, size, value, true, master);
    return false;
}

// ---- registers by name -----------------------------------------------------------------------

namespace {
std::string field_value(const Field &field, uint32_t value) {
    const uint32_t v = field.get(value);
    // Below ten, decimal and hex look alike and need no prefix; 12 is shown as 0xc.
    if (v < 10)
        return std::to_string(v);
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", v);
    return text;
}

bool same_name(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal with three iterators would run past the end
    // of a shorter `b`. The casts are needed since toupper is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) ==
                      std::toupper(static_cast<unsigned char>(y));
           });
}
} // namespace

std::vector<Board::RegisterBlockAt> Board::register_map() const {
    std::vector<RegisterBlockAt> blocks;
    for (const Peripheral *model : models_)
        for (const RegisterBlock &block : model->register_blocks())
            blocks.push_back({block.name, model->base() + block.offset, block.table});
    for (const RegisterBlock &block : system_control_->register_blocks())
        blocks.push_back({block.name, map::kSystemControlBase + block.offset, block.table});
    // Stable, so blocks with the same base keep the order in which they were collected.
    std::stable_sort(blocks.begin(), blocks.end(),
                     [](const RegisterBlockAt &a, const RegisterBlockAt &b) { return a.base < b.base; });
    return blocks;
}

std::optional<std::string> Board::peripheral_report(std::string_view name) const {
    for (const RegisterBlockAt &block : register_map()) {
        if (!same_name(block.name, name))
            continue;
        Peripheral *model = peripheral_at(block.base);
        std::string text = block.name + " at " + hex32(block.base) +
                           (!model || model->clocked() ? "" : " (clock off in RCC: the bus reads 0)") + "\n";
        size_t width = 0;
        for (const Register &reg : block.table->rows())
            width = std::max(width, reg.name.size());
        for (const Register &reg : block.table->rows()) {
            const uint32_t address = block.base + reg.offset;
            // Uses peek whatever the clock's state, so the registers' contents appear even for a
            // block that would read 0 on the bus.
            const uint32_t value =
                model ? model->peek(address - model->base()) : system_control_->peek(address);
            text += "  " + reg.name + std::string(width - reg.name.size(), ' ') + " " + hex32(address) +
                    " = " + hex32(value) + " ";
            for (const Field &field : reg.fields)
                text += " " + field.name + "=" + field_value(field, value);
            text += "\n";
        }
        return text;
    }
    return std::nullopt;
}

std::vector<std::string> Board::peripheral_names() const {
    std::vector<std::string> names;
    // The names come out in address order, as register_map has sorted them.
    for (const RegisterBlockAt &block : register_map())
        names.push_back(block.name);
    return names;
}

} // namespace f4sim
