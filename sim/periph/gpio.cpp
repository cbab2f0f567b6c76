#include "gpio.hpp"

#include "../board/board.hpp"
#include "rcc.hpp"

namespace f4sim {

namespace {
constexpr uint32_t kModer = 0x00, kOtyper = 0x04, kOspeedr = 0x08, kPupdr = 0x0C, kIdr = 0x10, kOdr = 0x14;
constexpr uint32_t kBsrr = 0x18, kLckr = 0x1C, kAfrl = 0x20, kAfrh = 0x24;
constexpr uint32_t kPullUp = 1, kPullDown = 2;

// "NAME0:w NAME1:w ..." for the pins `first` to `first + count - 1`.
std::string per_pin(const char *name, int first, int count, int width) {
    std::string fields;
    for (int pin = first; pin < first + count; ++pin)
        fields += name + std::to_string(pin) + ":" + std::to_string(width) + " ";
    return fields;
}

// Port A and B come out of reset with the debug pins (SWD/JTAG) on their alternate function.
RegisterTable port_registers(int port) {
    RegisterTable table;
    table
        .special(kModer, "MODER", per_pin("MODER", 0, 16, 2), ~0u,
                 port == 0   ? 0xA8000000
                 : port == 1 ? 0x00000280
                             : 0)
        .special(kOtyper, "OTYPER", per_pin("OT", 0, 16, 1), 0xFFFF)
        .plain(kOspeedr, "OSPEEDR", per_pin("OSPEEDR", 0, 16, 2), ~0u, port == 1 ? 0x000000C0 : 0)
        .special(kPupdr, "PUPDR", per_pin("PUPDR", 0, 16, 2), ~0u,
                 port == 0   ? 0x64000000
                 : port == 1 ? 0x00000100
                             : 0)
        .special(kIdr, "IDR", per_pin("IDR", 0, 16, 1), 0, 0, Access::ReadOnly)
        .special(kOdr, "ODR", per_pin("ODR", 0, 16, 1), 0xFFFF)
        .special(kBsrr, "BSRR", per_pin("BS", 0, 16, 1) + per_pin("BR", 0, 16, 1), ~0u, 0, Access::WriteOnly)
        // The lock sequence is not modelled: the register stores the pin mask, the key never engages.
        .plain(kLckr, "LCKR", per_pin("LCK", 0, 16, 1), 0xFFFF)
        .special(kAfrl, "AFRL", per_pin("AFRL", 0, 8, 4), ~0u)
        .special(kAfrh, "AFRH", per_pin("AFRH", 8, 8, 4), ~0u);
    return table;
}
} // namespace

Gpio::Gpio(Board &board, const chip::Block &block)
    : Peripheral(board, block), port_(block.unit), table_(port_registers(port_)), regs_(table_) {
    external_.fill(Level::Floating);
    levels_.fill(Level::Floating);
    reset();
}

void Gpio::reset() {
    regs_.reset();
    moder_ = table_.find(kModer)->reset;
    pupdr_ = table_.find(kPupdr)->reset;
    otyper_ = odr_ = afrl_ = afrh_ = 0;
    update(0xFFFF);
}

Level Gpio::resolve(int pin) const {
    const Mode m = mode(pin);
    if (m == kAnalog)
        return Level::Floating; // the digital path is cut off
    const bool open_drain = otyper_ >> pin & 1;
    std::optional<Level> driven;
    if (m == kOutput) {
        driven = (odr_ >> pin & 1) ? Level::High : Level::Low;
    } else if (m == kAlternate && alternate_[pin]) {
        driven = alternate_[pin](alternate_function(pin));
    }
    if (driven && !(open_drain && *driven == Level::High))
        return *driven;
    if (external_[pin] != Level::Floating)
        return external_[pin];
    const uint32_t pull = pupdr_ >> (2 * pin) & 3;
    if (pull == kPullUp)
        return Level::High;
    if (pull == kPullDown)
        return Level::Low;
    return Level::Floating;
}

// Output data reaches only the pins whose bit changed (the output loops of the images write
// their pin on every pass, mostly without a change).
bool Gpio::write_is_idle(uint32_t offset, uint32_t value, uint32_t mask) const {
    if (offset == kOdr)
        return (merge(odr_, value, mask) & 0xFFFF) == odr_;
    if (offset == kBsrr) {
        const uint32_t bits = value & mask;
        return (((odr_ & ~(bits >> 16)) | bits) & 0xFFFF) == odr_;
    }
    return false;
}

void Gpio::write_odr(uint32_t value) {
    const uint32_t changed = odr_ ^ value;
    odr_ = value;
    if (changed)
        update(changed);
}

void Gpio::update(uint32_t pins, Picos when) {
    // Only the pins named: a DMA stream driving the port changes one or two of them at a time.
    for (uint32_t rest = pins & 0xFFFF; rest != 0; rest &= rest - 1) {
        const int pin = __builtin_ctz(rest);
        const Level level = resolve(pin);
        // What the input data register shows, kept up to date so a read costs nothing.
        const uint32_t bit = 1u << pin;
        high_pins_ = level == Level::High ? high_pins_ | bit : high_pins_ & ~bit;
        const bool floating_input = level == Level::Floating && mode(pin) != kAnalog;
        floating_inputs_ = floating_input ? floating_inputs_ | bit : floating_inputs_ & ~bit;
        if (level == levels_[pin])
            continue;
        levels_[pin] = level;
        if (when < 0)
            board_.pin_changed({port_, pin}, level);
        else
            board_.pin_changed_at({port_, pin}, level, when);
    }
}

void Gpio::external_changed(int pin, Level level) {
    external_[pin] = level;
    update(1u << pin);
}

void Gpio::set_alternate_source(int pin, std::function<std::optional<Level>(uint32_t)> source) {
    alternate_[pin] = std::move(source);
    update(1u << pin);
}

// "PA0, PA3-PA12" for the pins in `mask`.
std::string Gpio::pin_list(uint32_t mask) const {
    std::string text;
    for (int pin = 0; pin < 16; ++pin) {
        if (!(mask >> pin & 1))
            continue;
        int last = pin;
        while (last < 15 && (mask >> (last + 1) & 1))
            ++last;
        if (!text.empty())
            text += ", ";
        text += pin_name({port_, pin});
        if (last > pin)
            text += "-" + pin_name({port_, last});
        pin = last;
    }
    return text;
}

// Levels for floating inputs that read at random (--float-level random): a xorshift64* stream per
// port, started from the board's seed, so the same seed reads the same levels.
uint32_t Gpio::noise() {
    if (noise_ == 0)
        noise_ = (board_.config().seed ^ 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(port_ + 1)) | 1;
    noise_ ^= noise_ >> 12;
    noise_ ^= noise_ << 25;
    noise_ ^= noise_ >> 27;
    return static_cast<uint32_t>((noise_ * 0x2545F4914F6CDD1Dull) >> 32);
}

std::optional<Picos> Gpio::steady_until(uint32_t offset) const {
    if (offset == kIdr && floating_inputs_ && board_.config().floating_reads_as == Level::Floating)
        return std::nullopt;
    return kNever;
}

uint32_t Gpio::idr() {
    const uint32_t floating = floating_inputs_;
    const Level floating_level = board_.config().floating_reads_as;
    const uint32_t floating_high = floating_level == Level::High       ? floating
                                   : floating_level == Level::Floating ? floating & noise()
                                                                       : 0;
    const uint32_t value = high_pins_ | floating_high;
    // Reported once for each new set of floating pins (a read costs no string work otherwise).
    if (floating & ~floating_reported_) {
        floating_reported_ |= floating;
        board_.warn(name() + " input data read while " + pin_list(floating) +
                    " are floating (no pull, not driven): read as " +
                    (floating_level == Level::High       ? "1"
                     : floating_level == Level::Floating ? "random levels (from --seed)"
                                                         : "0") +
                    ", on a real board anything");
    }
    return value;
}

std::vector<RegisterBlock> Gpio::register_blocks() const {
    return {{name(), 0, &table_}};
}

uint32_t Gpio::ospeedr() const {
    return regs_[kOspeedr];
}

// IDR as it stands: no report of floating pins, no new random levels drawn for them.
uint32_t Gpio::peek(uint32_t offset) {
    if (offset == kIdr)
        return high_pins_ | (board_.config().floating_reads_as == Level::High ? floating_inputs_ : 0);
    bool handled = true;
    return read(offset, handled);
}

uint32_t Gpio::read(uint32_t offset, bool &handled) {
    switch (offset) {
    case kModer:
        return moder_;
    case kOtyper:
        return otyper_;
    case kPupdr:
        return pupdr_;
    case kIdr:
        return idr();
    case kOdr:
        return odr_;
    case kBsrr:
        return 0;
    case kAfrl:
        return afrl_;
    case kAfrh:
        return afrh_;
    default:
        if (const auto value = regs_.read(offset)) // the plain registers
            return *value;
        handled = false;
        return 0;
    }
}

void Gpio::write(uint32_t offset, uint32_t value, uint32_t mask, bool &handled) {
    // A timer output that reached no pin until now was not followed: the timers first catch up to
    // this instant under the routing they had, so what they did unseen stays unseen.
    if (offset == kModer || offset == kAfrl || offset == kAfrh)
        board_.alternate_routing_changed();
    switch (offset) {
    case kModer:
        moder_ = merge(moder_, value, mask);
        break;
    case kOtyper:
        otyper_ = table_.store(kOtyper, otyper_, value, mask);
        break;
    case kPupdr:
        pupdr_ = merge(pupdr_, value, mask);
        break;
    case kIdr:
        return;
    case kOdr:
        write_odr(table_.store(kOdr, odr_, value, mask));
        return;
    case kBsrr: {
        // Set wins over reset for a pin named in both halves.
        const uint32_t bits = value & mask;
        write_odr(((odr_ & ~(bits >> 16)) | bits) & 0xFFFF);
        return;
    }
    case kAfrl:
        afrl_ = merge(afrl_, value, mask);
        break;
    case kAfrh:
        afrh_ = merge(afrh_, value, mask);
        break;
    default:
        handled = regs_.write(offset, value, mask); // OSPEEDR and LCKR only store
        return;
    }
    // Outputs that reach no pin are not followed by their peripheral: tell it which now do, before
    // the pins take their new levels.
    if (offset == kModer || offset == kAfrl || offset == kAfrh)
        board_.alternate_routing_changed();
    update(0xFFFF);
}

} // namespace f4sim
