#include "adc.hpp"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "../board/analog.hpp"
#include "../board/board.hpp"
#include "dac.hpp"
#include "gpio.hpp"
#include "rcc.hpp"

namespace f4sim {

namespace {

// Each converter's registers at 0x100 * (n - 1); the common block at 0x300.
constexpr uint32_t kSr = 0x00, kCr1 = 0x04, kCr2 = 0x08, kSmpr1 = 0x0C, kSmpr2 = 0x10, kJofr1 = 0x14;
constexpr uint32_t kHtr = 0x24, kLtr = 0x28, kSqr1 = 0x2C, kSqr2 = 0x30, kSqr3 = 0x34, kJsqr = 0x38;
constexpr uint32_t kJdr1 = 0x3C, kDr = 0x4C;
constexpr uint32_t kCommon = 0x300, kCsr = 0x300, kCcr = 0x304, kCdr = 0x308;

constexpr uint32_t kAwd = 1u << 0, kEoc = 1u << 1, kStrt = 1u << 4, kOvr = 1u << 5, kSrFlags = 0x3F;
constexpr uint32_t kEocie = 1u << 5, kAwdie = 1u << 6, kJeocie = 1u << 7, kScan = 1u << 8;
constexpr uint32_t kDiscen = 1u << 11, kJdiscen = 1u << 12, kJawden = 1u << 22, kAwden = 1u << 23;
constexpr uint32_t kOvrie = 1u << 26, kCr1Writable = 0x07C0FFFF;
constexpr uint32_t kAdon = 1u << 0, kCont = 1u << 1, kDmaBit = 1u << 8, kDds = 1u << 9, kEocs = 1u << 10;
constexpr uint32_t kAlign = 1u << 11, kJexten = 3u << 20, kJswstart = 1u << 22, kExten = 3u << 28;
constexpr uint32_t kSwstart = 1u << 30, kCr2Writable = 0x7F7F0F03;
constexpr uint32_t kCcrWritable = 0x00C3EF1F, kMulti = 0x1F, kTsvrefe = 1u << 23, kVbate = 1u << 22;

// ADCCLK cycles of sampling for each SMPR code, and of conversion for each resolution (RES).
// The data sheet's highest ADCCLK (at VDDA of 2.4 V to 3.6 V).
constexpr uint64_t kAdcclkMax = 36'000'000;

std::string megahertz(uint64_t hz) {
    char text[32];
    std::snprintf(text, sizeof text, "%g MHz", static_cast<double>(hz) / 1e6);
    return text;
}

constexpr uint32_t kSampleCycles[8] = {3, 15, 28, 56, 84, 112, 144, 480};
constexpr int kBits[4] = {12, 10, 8, 6};

// The external channels 0..15 of each converter. ADC1 and ADC2 share one map; ADC3 has port F where
// the others have PA4-PA7, PB0, PB1, PC4 and PC5.
constexpr PinId kAdc12Pins[16] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7},
                                  {1, 0}, {1, 1}, {2, 0}, {2, 1}, {2, 2}, {2, 3}, {2, 4}, {2, 5}};
constexpr PinId kAdc3Pins[16] = {{0, 0},  {0, 1}, {0, 2}, {0, 3}, {5, 6}, {5, 7}, {5, 8}, {5, 9},
                                 {5, 10}, {5, 3}, {2, 0}, {2, 1}, {2, 2}, {2, 3}, {5, 4}, {5, 5}};

// Internal sources of ADC1: the temperature sensor at 25 degrees C, VREFINT and VBAT / 2.
constexpr double kSensorVolts = 0.76, kVrefintVolts = 1.21, kVbatVolts = 3.0;

// "SMP10:3 SMP11:3 ..." for `count` fields of `width` bits numbered from `first`.
std::string numbered(const char *name, int first, int count, int width) {
    std::string fields;
    for (int i = first; i < first + count; ++i)
        fields += name + std::to_string(i) + ":" + std::to_string(width) + " ";
    return fields;
}

const RegisterTable &converter_registers() {
    static const RegisterTable table = [] {
        RegisterTable t;
        t.special(kSr, "SR", "AWD EOC JEOC JSTRT STRT OVR", kSrFlags)
            .special(kCr1, "CR1",
                     "AWDCH:5 EOCIE AWDIE JEOCIE SCAN AWDSGL JAUTO DISCEN JDISCEN DISCNUM:3 JAWDEN@22 AWDEN "
                     "RES:2 OVRIE",
                     kCr1Writable)
            .special(
                kCr2, "CR2",
                "ADON CONT DMA@8 DDS EOCS ALIGN JEXTSEL@16:4 JEXTEN:2 JSWSTART EXTSEL@24:4 EXTEN:2 SWSTART",
                kCr2Writable)
            .special(kSmpr1, "SMPR1", numbered("SMP", 10, 9, 3), 0x07FFFFFF)
            .special(kSmpr2, "SMPR2", numbered("SMP", 0, 10, 3), 0x3FFFFFFF);
        for (uint32_t i = 0; i < 4; ++i)
            t.plain(kJofr1 + 4 * i, "JOFR" + std::to_string(i + 1), "JOFFSET:12", 0xFFF);
        t.plain(kHtr, "HTR", "HT:12", 0xFFF, 0xFFF)
            .plain(kLtr, "LTR", "LT:12", 0xFFF)
            .special(kSqr1, "SQR1", numbered("SQ", 13, 4, 5) + "L:4", 0x00FFFFFF)
            .special(kSqr2, "SQR2", numbered("SQ", 7, 6, 5), 0x3FFFFFFF)
            .special(kSqr3, "SQR3", numbered("SQ", 1, 6, 5), 0x3FFFFFFF)
            .plain(kJsqr, "JSQR", numbered("JSQ", 1, 4, 5) + "JL:2", 0x003FFFFF);
        for (uint32_t i = 0; i < 4; ++i) // injected conversions are not modelled: they read 0
            t.special(kJdr1 + 4 * i, "JDR" + std::to_string(i + 1), "JDATA:16", 0, 0, Access::ReadOnly);
        t.special(kDr, "DR", "DATA:16", 0, 0, Access::ReadOnly);
        return t;
    }();
    return table;
}

const RegisterTable &common_registers() {
    static const RegisterTable table = [] {
        RegisterTable t;
        std::string flags;
        for (int n = 1; n <= 3; ++n)
            for (const char *flag : {"AWD", "EOC", "JEOC", "JSTRT", "STRT", "OVR"})
                flags += flag + std::to_string(n) +
                         (std::string(flag) == "AWD" ? "@" + std::to_string(8 * (n - 1)) : "") + " ";
        t.special(kCsr - kCommon, "CSR", flags, 0, 0, Access::ReadOnly)
            .special(kCcr - kCommon, "CCR", "MULTI:5 DELAY@8:4 DDS@13 DMA:2 ADCPRE:2 VBATE@22 TSVREFE",
                     kCcrWritable)
            .special(kCdr - kCommon, "CDR", "DATA1:16 DATA2:16", 0, 0, Access::ReadOnly);
        return t;
    }();
    return table;
}

} // namespace

struct Adc::Converter {
    Converter(Board &board, int number, Adc &adc)
        : number(number), regs(converter_registers()), request(board, "ADC" + std::to_string(number)),
          end([&adc, this] { adc.end_conversion(*this); }) {}
    int number;
    RegisterFile regs; // JOFR1-4, HTR, LTR and JSQR; the others below
    uint32_t sr = 0, cr1 = 0, cr2 = 0, smpr1 = 0, smpr2 = 0;
    uint32_t sqr1 = 0, sqr2 = 0, sqr3 = 0, dr = 0;
    bool converting = false;
    unsigned rank = 0;       // the rank being converted (0 is rank 1)
    int channel = 0;         // its channel
    Picos sample_end = 0;    // when its sampling phase closes: the input is held from then on
    Picos run_start = 0;     // conversions back to back since this instant ...
    uint64_t run_cycles = 0; // ... took this many ADCCLK cycles in all (no rounding drift)
    uint64_t run_hz = 0;
    bool dma_done = false; // DDS clear and the stream had its last item: no requests until DMA is rewritten
    DmaRequest request;
    Timer end;
    Stats stats;

    unsigned length() const {
        return (cr1 & kScan) ? (sqr1 >> 20 & 0xF) + 1 : 1;
    }
    int channel_at(unsigned r) const {
        const uint32_t reg = r < 6 ? sqr3 : r < 12 ? sqr2 : sqr1;
        return static_cast<int>(reg >> (5 * (r % 6)) & 0x1F);
    }
    uint32_t sample_cycles(int ch) const {
        const uint32_t code = ch < 10 ? smpr2 >> (3 * ch) : smpr1 >> (3 * (ch - 10));
        return kSampleCycles[code & 7];
    }
    int bits() const {
        return kBits[cr1 >> 24 & 3];
    }
    std::string name() const {
        return "ADC" + std::to_string(number);
    }
};

Adc::Adc(Board &board, const chip::Block &block) : Peripheral(board, block) {
    for (int n = 1; n <= kConverters; ++n)
        converters_[n - 1] = std::make_unique<Converter>(board, n, *this);
    reset();
}

Adc::~Adc() = default;

Adc::Converter &Adc::converter(int adc) {
    return *converters_.at(adc - 1);
}

const Adc::Stats &Adc::stats(int adc) const {
    return converters_.at(adc - 1)->stats;
}

uint32_t Adc::status(int adc) const {
    return converters_.at(adc - 1)->sr;
}

bool Adc::converter_clocked(int adc) const {
    static const chip::Gate gates[kConverters] = {chip::block("ADC1").clock, chip::block("ADC2").clock,
                                                  chip::block("ADC3").clock};
    return board_.rcc().enabled(gates[adc - 1]);
}

bool Adc::clocked() const {
    return converter_clocked(1) || converter_clocked(2) || converter_clocked(3);
}

uint64_t Adc::adcclk_hz() const {
    return board_.clocks().pclk2 / (2 * ((ccr_ >> 16 & 3) + 1));
}

std::optional<PinId> Adc::channel_pin(int adc, int channel) {
    if (channel < 0 || channel > 15)
        return std::nullopt;
    return adc == 3 ? kAdc3Pins[channel] : kAdc12Pins[channel];
}

void Adc::reset() {
    for (auto &c : converters_) {
        board_.scheduler().cancel(c->end);
        c->request.set(false);
        const Stats stats = c->stats; // a run's record outlives a reset of the chip
        const int number = c->number;
        c->sr = c->cr1 = c->cr2 = c->smpr1 = c->smpr2 = c->sqr1 = c->sqr2 = c->sqr3 = 0;
        c->dr = 0;
        c->regs.reset();
        c->converting = c->dma_done = false;
        c->stats = stats;
        c->number = number;
    }
    ccr_ = 0;
    update_irq();
}

void Adc::update_irq() {
    bool high = false;
    for (const auto &c : converters_)
        high = high || ((c->sr & kEoc) && (c->cr1 & kEocie)) || ((c->sr & kOvr) && (c->cr1 & kOvrie));
    board_.exceptions().set_irq_line(block_.irqs[0], high);
}

// A start while the regular group is converting is ignored: the sequence in progress goes on.
void Adc::start_regular(Converter &c) {
    if (c.converting)
        return;
    c.rank = 0;
    c.run_hz = 0; // a fresh run of conversions
    begin_conversion(c, board_.now());
}

void Adc::begin_conversion(Converter &c, Picos at) {
    const uint64_t hz = adcclk_hz();
    if (hz == 0) {
        board_.warn_once(c.name() + " no clock", c.name() + ": ADCCLK is 0 (PCLK2 off), nothing converts");
        c.converting = false;
        return;
    }
    if (hz != c.run_hz) {
        // Looked at when a run of conversions starts or its clock changes, not at every conversion:
        // the text alone would cost more than the conversion.
        if (hz > kAdcclkMax)
            board_.note_once("adcclk", "ADCCLK is " + megahertz(hz) +
                                           ", above the data sheet's 36 MHz maximum: converted as set up, "
                                           "though a real chip may convert less accurately");
        c.run_hz = hz;
        c.run_start = at;
        c.run_cycles = 0;
    }
    c.channel = c.channel_at(c.rank);
    const uint64_t sampling = c.sample_cycles(c.channel);
    c.sample_end = c.run_start + cycles_to_picos(c.run_cycles + sampling, hz);
    c.run_cycles += sampling + static_cast<uint64_t>(c.bits());
    c.converting = true;
    c.sr |= kStrt;
    board_.schedule(c.end, c.run_start + cycles_to_picos(c.run_cycles, hz));
}

void Adc::stop(Converter &c) {
    board_.scheduler().cancel(c.end);
    c.converting = false;
}

// What drives a channel's input (the warnings about it are given here). It stays the same while no
// pin, port mode, DAC output or outside level changes.
Adc::Input Adc::input_of(Converter &c, int channel) {
    auto fixed = [](double volts) { return Input{nullptr, false, volts}; };
    if (channel >= 16) {
        const bool adc1 = c.number == 1;
        const bool on = adc1 && (ccr_ & (channel == 18 ? kVbate : kTsvrefe));
        if (!on)
            board_.warn_once(c.name() + " internal " + std::to_string(channel),
                             c.name() + " channel " + std::to_string(channel) +
                                 (adc1 ? ": its internal source is off in ADC_CCR (reads 0 V)"
                                       : ": internal channels are ADC1's (reads 0 V)"));
        if (!on)
            return fixed(0);
        return fixed(channel == 16 ? kSensorVolts : channel == 17 ? kVrefintVolts : kVbatVolts / 2);
    }
    const PinId pin = *channel_pin(c.number, channel);
    const Gpio &port = board_.gpio(pin.port);
    const Gpio::Mode mode = port.mode(pin.pin);
    auto where = [&] {
        return c.name() + " channel " + std::to_string(channel) + " (" + pin_name(pin) + ")";
    };
    if (mode != Gpio::kAnalog) {
        static const char *const names[] = {"input", "output", "alternate-function", "analog"};
        board_.warn_once("adc mode " + pin_name(pin),
                         where() + " converted while " + pin_name(pin) + " is in " + names[mode] +
                             " mode, not analog: it reads the pad's voltage as the chip does, with the "
                             "pin's digital driver and pulls acting on it");
    }
    // A DAC output on the same pad (PA4, PA5) drives it, as does a digital output driver, whatever is
    // connected outside.
    for (int dac = 1; dac <= 2; ++dac)
        if (pin == Dac::pin(dac) && board_.dac().enabled(dac))
            return fixed(board_.dac().volts(dac));
    const Level level = port.pin_level(pin.pin);
    if (mode == Gpio::kOutput || (mode == Gpio::kAlternate && level != Level::Floating &&
                                  !board_.analog_source(pin) && board_.driven(pin) == Level::Floating))
        return fixed(level == Level::High ? kVref : 0.0);
    if (const AnalogSource *source = board_.analog_source(pin))
        return Input{source, false, 0};
    // A logic level driven from outside, or in input mode a pull, still sets a voltage.
    const Level outside = mode == Gpio::kAnalog ? board_.driven(pin) : level;
    if (outside != Level::Floating)
        return fixed(outside == Level::High ? kVref : 0.0);
    // What a floating input reads follows --float-level: 0 V, VREF+, or voltages from the board's seed.
    const Level as = board_.config().floating_reads_as;
    board_.warn_once("adc floating " + pin_name(pin),
                     where() + " converted while nothing drives " + pin_name(pin) + ": read as " +
                         (as == Level::High       ? "VREF+"
                          : as == Level::Floating ? "random voltages (from --seed)"
                                                  : "0 V") +
                         ", on a real board anything");
    if (as == Level::Floating)
        return Input{nullptr, true, 0};
    return fixed(as == Level::High ? kVref : 0.0);
}

// The voltage the sampling switch holds at `at` (a random one draws from the seed's stream).
double Adc::volts(const Input &input, Picos at) {
    if (input.source)
        return input.source->volts_at(at);
    if (input.random)
        return kVref * static_cast<double>(noise() >> 20) / 4096.0;
    return input.volts;
}

// A xorshift64* stream started from the board's seed: the same seed reads the same voltages.
uint32_t Adc::noise() {
    if (noise_ == 0)
        noise_ = (board_.config().seed ^ 0xD1B54A32D192ED03ull) | 1;
    noise_ ^= noise_ >> 12;
    noise_ ^= noise_ << 25;
    noise_ ^= noise_ >> 27;
    return static_cast<uint32_t>((noise_ * 0x2545F4914F6CDD1Dull) >> 32);
}

// Whether the DMA stream serving this converter is on the last item of its pass (NDTR 1): the read
// of DR that the stream makes now is its last transfer.
bool Adc::stream_on_last_item(const Converter &c) const {
    for (const DmaRoute &route : dma_routes(c.request.signal())) {
        Dma &dma = board_.dma(route.controller);
        const uint32_t cr = dma.cr(route.stream);
        if ((cr & 1) && static_cast<int>(cr >> 25 & 7) == route.channel && dma.ndtr(route.stream) == 1)
            return true;
    }
    return false;
}

// Left alignment puts the result's top bit at bit 15, or at bit 7 for 6 bits.
uint32_t Adc::aligned(const Converter &c, unsigned code) const {
    const int bits = c.bits();
    return !(c.cr2 & kAlign) ? code : bits == 6 ? code << 2 : code << (16 - bits);
}

void Adc::end_conversion(Converter &c) {
    c.converting = false;
    const int bits = c.bits();
    const unsigned code = volts_to_code(volts(input_of(c, c.channel), c.sample_end), bits);
    ++c.stats.conversions;
    c.stats.last_end = board_.now();
    c.stats.last_code[c.channel] = code;

    const bool dma = (c.cr2 & kDmaBit) && !c.dma_done;
    const bool last_rank = c.rank + 1 >= c.length();
    // A result is lost when the last one is still unread: with DMA, the stream has not taken it; with
    // EOCS, EOC is still set. The chip then stops the regular group and issues no more requests.
    const bool lost = dma ? c.request.high() : ((c.cr2 & kEocs) && (c.sr & kEoc));
    c.dr = aligned(c, code);
    if (lost) {
        c.sr |= kOvr;
        ++c.stats.overruns;
        c.request.set(false);
        update_irq();
        return;
    }
    if ((c.cr2 & kEocs) || last_rank)
        c.sr |= kEoc;
    update_irq();
    if (!last_rank) {
        ++c.rank;
        begin_conversion(c, board_.now());
    } else if (c.cr2 & kCont) {
        c.rank = 0;
        begin_conversion(c, board_.now());
    }
    if (dma)
        c.request.set(true);
}

Picos Adc::quiet_until(Picos limit, uint32_t ram_low, uint32_t ram_high) {
    quiet_.reset();
    Converter *found = nullptr;
    for (auto &c : converters_)
        if (c->end.armed() && (!found || c->end.when() < found->end.when()))
            found = c.get();
    if (!found)
        return 0;
    Converter &c = *found;
    constexpr uint32_t kRepeating = kAdon | kCont | kDmaBit | kDds;
    if (!converter_clocked(c.number) || !c.converting || (c.cr2 & kRepeating) != kRepeating || c.dma_done ||
        (c.cr1 & (kEocie | kOvrie)) || c.request.high() || adcclk_hz() != c.run_hz)
        return 0;
    // The stream must have served each result before the next one ends, as it does when idle.
    uint64_t shortest = UINT64_MAX;
    for (unsigned r = 0; r < c.length(); ++r)
        shortest = std::min<uint64_t>(shortest, c.sample_cycles(c.channel_at(r)) + c.bits());
    const uint64_t hclk = board_.clocks().hclk;
    if (hclk == 0 || cycles_to_picos(4, hclk) >= cycles_to_picos(shortest, c.run_hz))
        return 0;
    const uint32_t dr = base() + 0x100 * static_cast<uint32_t>(c.number - 1) + kDr;
    for (const DmaRoute &route : c.request.routes()) {
        if (!(board_.dma(route.controller).cr(route.stream) & 1))
            continue;
        if (!board_.dma(route.controller).copies_quietly(route.stream, route.channel, dr, ram_low, ram_high))
            return 0;
        quiet_ = QuietPlan{c.number, route};
        return std::min(limit, board_.scheduler().next_time_except(c.end));
    }
    return 0;
}

void Adc::catch_up(Picos t) {
    if (!quiet_)
        return;
    const QuietPlan plan = *quiet_;
    quiet_.reset();
    Converter &c = converter(plan.adc);
    if (!c.end.armed() || c.end.when() > t)
        return;
    // Conversion k from the one in progress is number r0 + k of the run (counting from rank 1 of
    // its first sequence): its end is `base` + whole sequences + the ranks before it plus its own.
    const unsigned length = c.length();
    const uint64_t bits = static_cast<uint64_t>(c.bits());
    int channel[16];
    uint64_t sampling[16], before[17] = {0};
    for (unsigned r = 0; r < length; ++r) {
        channel[r] = c.channel_at(r);
        sampling[r] = c.sample_cycles(channel[r]);
        before[r + 1] = before[r] + sampling[r] + bits;
    }
    const uint64_t sequence = before[length], r0 = c.rank;
    const int64_t base =
        static_cast<int64_t>(c.run_cycles - sampling[r0] - bits) - static_cast<int64_t>(before[r0]);
    auto start_of = [&](uint64_t a) {
        return static_cast<uint64_t>(base + static_cast<int64_t>(a / length * sequence + before[a % length]));
    };
    // The last ADCCLK cycle count of the run that ends by `t`, and the last conversion ending by then.
    const int64_t last = static_cast<int64_t>(picos_to_cycles_ceil(t - c.run_start + 1, c.run_hz)) - 1;
    const uint64_t whole = static_cast<uint64_t>(last - base) / sequence;
    const uint64_t left = static_cast<uint64_t>(last - base) - whole * sequence;
    unsigned ranks = 0; // of sequence `whole`, ranks ending within `left`
    while (ranks < length && before[ranks + 1] <= left)
        ++ranks;
    const uint64_t final_index = whole * length + ranks; // one past the last ending by `t`
    if (final_index <= r0)
        return;
    const uint64_t n = final_index - r0;

    Dma &dma = board_.dma(plan.route.controller);
    const uint64_t kept = std::min<uint64_t>(n, std::max<uint64_t>(length, dma.reload(plan.route.stream)));
    Input input[16];
    for (unsigned r = 0; r < length; ++r)
        input[r] = input_of(c, channel[r]);
    // The conversions whose results nobody sees any more still draw their random voltages, in order.
    const uint64_t unseen = n - kept;
    for (unsigned r = 0; r < length; ++r) {
        if (!input[r].random)
            continue;
        // Conversions r0 .. r0 + unseen - 1 of the run that have rank r.
        auto up_to = [&](uint64_t end) { return end / length + (end % length > r ? 1 : 0); };
        for (uint64_t draws = up_to(r0 + unseen) - up_to(r0); draws > 0; --draws)
            noise();
    }
    std::vector<uint32_t> results(kept);
    Picos end_time = 0;
    for (uint64_t k = 0; k < kept; ++k) {
        const uint64_t a = r0 + unseen + k, r = a % length, start = start_of(a);
        const unsigned code =
            volts_to_code(volts(input[r], c.run_start + cycles_to_picos(start + sampling[r], c.run_hz)),
                          static_cast<int>(bits));
        c.stats.last_code[channel[r]] = code;
        results[k] = aligned(c, code);
        end_time = c.run_start + cycles_to_picos(start + sampling[r] + bits, c.run_hz);
    }
    c.stats.conversions += n;
    c.stats.caught_up += n;
    c.stats.last_end = end_time;
    c.dr = results.back();
    c.sr = (c.sr | kStrt) & ~kEoc; // set by the results, cleared by the stream's reads of DR
    update_irq();
    dma.take_items(plan.route.stream, plan.route.channel, n, end_time,
                   [&](uint64_t k) { return results[k - (n - kept)]; });

    // The conversion in progress at `t`.
    const uint64_t a = final_index, r = a % length;
    c.rank = static_cast<unsigned>(r);
    c.channel = channel[r];
    const uint64_t start = start_of(a);
    c.sample_end = c.run_start + cycles_to_picos(start + sampling[r], c.run_hz);
    c.run_cycles = start + sampling[r] + bits;
    c.converting = true;
    board_.schedule(c.end, c.run_start + cycles_to_picos(c.run_cycles, c.run_hz));
}

void Adc::write_cr2(Converter &c, uint32_t value) {
    const uint32_t old = c.cr2;
    c.cr2 = value & kCr2Writable & ~(kSwstart | kJswstart);
    if (c.cr2 & kAdon)
        c.stats.powered = true;
    if (!(c.cr2 & kAdon)) {
        stop(c);
        c.request.set(false);
    }
    if ((c.cr2 & kDmaBit) && !(old & kDmaBit))
        c.dma_done = false;
    if (!(c.cr2 & kDmaBit))
        c.request.set(false);
    if (c.cr2 & kExten)
        board_.warn_once(c.name() + " exten", c.name() + ": external triggers of regular conversions are "
                                                         "not modelled (EXTEN ignored)");
    if ((value & (kJswstart | kJexten)) && (c.cr2 & kAdon))
        board_.warn_once(c.name() + " injected", c.name() + ": injected conversions are not modelled");
    if ((value & kSwstart) && (c.cr2 & kAdon))
        start_regular(c);
}

std::optional<Picos> Adc::steady_until(uint32_t offset) const {
    if (offset < kCommon && offset % 0x100 == kDr)
        return std::nullopt;
    return kNever;
}

bool Adc::write_is_idle(uint32_t offset, uint32_t value, uint32_t byte_mask) const {
    if (offset >= kCommon || offset % 0x100 != kCr2 ||
        !converter_clocked(static_cast<int>(offset / 0x100) + 1))
        return false;
    const Converter &c = *converters_[offset / 0x100];
    const uint32_t written = merge(c.cr2, value, byte_mask);
    return c.converting && !(c.cr2 & kExten) && !(written & kJswstart) &&
           (written & kCr2Writable & ~kSwstart) == c.cr2;
}

uint32_t Adc::read(uint32_t offset, bool &handled) {
    if (offset >= kCommon)
        return value_at(offset, handled);
    const int n = static_cast<int>(offset / 0x100) + 1;
    Converter &c = converter(n);
    if (!converter_clocked(n)) {
        board_.warn_once("clock " + c.name(), c.name() + " read while its clock is off in RCC (reads 0)");
        return 0;
    }
    if (offset % 0x100 == kDr) {
        // Reading the result clears EOC and answers the DMA request. Without DDS, the stream's last
        // transfer ends the requests until the DMA bit is written again.
        if (c.request.high() && !(c.cr2 & kDds) && stream_on_last_item(c))
            c.dma_done = true;
        c.sr &= ~kEoc;
        c.request.set(false);
        update_irq();
        return c.dr;
    }
    return value_at(offset, handled);
}

// What a register holds, as a read shows it (DR's read has effects of its own, see read).
uint32_t Adc::value_at(uint32_t offset, bool &handled) const {
    if (offset >= kCommon) {
        switch (offset) {
        case kCsr: {
            // Each converter's six flags, at bits 0, 8 and 16.
            uint32_t value = 0;
            for (int n = 0; n < kConverters; ++n)
                value |= (converters_[n]->sr & kSrFlags) << (8 * n);
            return value;
        }
        case kCcr:
            return ccr_;
        case kCdr:
            return 0;
        default:
            handled = false;
            return 0;
        }
    }
    const Converter &c = *converters_[offset / 0x100];
    const uint32_t reg = offset % 0x100;
    switch (reg) {
    case kSr:
        return c.sr;
    case kCr1:
        return c.cr1;
    case kCr2:
        return c.cr2;
    case kSmpr1:
        return c.smpr1;
    case kSmpr2:
        return c.smpr2;
    case kSqr1:
        return c.sqr1;
    case kSqr2:
        return c.sqr2;
    case kSqr3:
        return c.sqr3;
    case kDr:
        return c.dr;
    default:
        if (const auto value = c.regs.read(reg)) // the plain registers
            return *value;
        if (reg >= kJdr1 && reg < kDr)
            return 0;
        handled = false;
        return 0;
    }
}

void Adc::write(uint32_t offset, uint32_t value, uint32_t mask, bool &handled) {
    if (offset >= kCommon) {
        if (offset == kCcr) {
            ccr_ = common_registers().store(kCcr - kCommon, ccr_, value, mask);
            if (ccr_ & kMulti)
                board_.warn_once("adc multi", "ADC: dual and triple modes (MULTI) are not modelled; the "
                                              "converters run independently");
        } else if (offset != kCsr && offset != kCdr) {
            handled = false;
        }
        return;
    }
    const int n = static_cast<int>(offset / 0x100) + 1;
    Converter &c = converter(n);
    if (!converter_clocked(n)) {
        board_.warn_once("clock " + c.name(), c.name() + " written while its clock is off in RCC (ignored)");
        return;
    }
    const uint32_t reg = offset % 0x100;
    const RegisterTable &table = converter_registers();
    switch (reg) {
    case kSr:
        // rc_w0: writing 0 clears a flag, writing 1 leaves it.
        c.sr &= ~(~value & mask & kSrFlags);
        update_irq();
        return;
    case kCr1:
        c.cr1 = table.store(kCr1, c.cr1, value, mask);
        if (c.cr1 & (kDiscen | kJdiscen))
            board_.warn_once(c.name() + " disc", c.name() + ": discontinuous mode is not modelled");
        if (c.cr1 & (kAwden | kJawden | kAwdie | kJeocie))
            board_.warn_once(c.name() + " awd",
                             c.name() + ": the analog watchdog and injected interrupts are not modelled");
        update_irq();
        return;
    case kCr2:
        write_cr2(c, merge(c.cr2, value, mask));
        return;
    case kSmpr1:
        c.smpr1 = table.store(kSmpr1, c.smpr1, value, mask);
        return;
    case kSmpr2:
        c.smpr2 = table.store(kSmpr2, c.smpr2, value, mask);
        return;
    case kSqr1:
        c.sqr1 = table.store(kSqr1, c.sqr1, value, mask);
        return;
    case kSqr2:
        c.sqr2 = table.store(kSqr2, c.sqr2, value, mask);
        return;
    case kSqr3:
        c.sqr3 = table.store(kSqr3, c.sqr3, value, mask);
        return;
    case kDr:
        return; // read-only
    default:
        if (c.regs.write(reg, value, mask)) // the plain registers
            return;
        if (reg >= kJdr1 && reg < kDr)
            return;
        handled = false;
    }
}

std::vector<RegisterBlock> Adc::register_blocks() const {
    return {{"ADC1", 0x000, &converter_registers()},
            {"ADC2", 0x100, &converter_registers()},
            {"ADC3", 0x200, &converter_registers()},
            {"ADC_Common", kCommon, &common_registers()}};
}

// DR without taking the result; a converter without its clock shows what it holds, unwarned.
uint32_t Adc::peek(uint32_t offset) {
    bool handled = true;
    return value_at(offset, handled);
}

} // namespace f4sim
