#include "dac.hpp"

#include "../board/analog.hpp"
#include "../board/board.hpp"
#include "gpio.hpp"
#include "rcc.hpp"

namespace f4sim {

namespace {

constexpr uint32_t kCr = 0x00, kSwtrigr = 0x04, kDhr12r1 = 0x08, kDhr12rd = 0x20, kDhr12ld = 0x24,
                   kDhr8rd = 0x28, kDor1 = 0x2C, kDor2 = 0x30, kSr = 0x34;
constexpr uint32_t kChannelStride = 0x0C; // DHR12R1, DHR12L1, DHR8R1, then the same for channel 2

// Channel control bits, relative to the channel's half of CR (channel 2 sits 16 bits up).
constexpr uint32_t kEn = 1u << 0, kBoff = 1u << 1, kTen = 1u << 2, kDmaen = 1u << 12, kDmaudrie = 1u << 13;
constexpr unsigned kTselShift = 3, kWaveShift = 6;
constexpr uint32_t kCrWritable = 0x3FFF3FFF;
constexpr uint32_t kDmaudr = 1u << 13; // in SR, relative to the channel's half

constexpr int kIrqSource = 16; // the DAC's share of the TIM6_DAC line (timers use their numbers)

// The transfer from DHR to DOR: one APB1 cycle after a write (or a software trigger), three after a
// hardware trigger.
constexpr uint64_t kDirectLoadCycles = 1, kTriggeredLoadCycles = 3;

enum class Alignment { Right12, Left12, Right8 };

uint32_t view(uint16_t code, Alignment alignment) {
    switch (alignment) {
    case Alignment::Right12:
        return code;
    case Alignment::Left12:
        return uint32_t{code} << 4;
    default:
        return code >> 4;
    }
}

uint16_t from_view(uint32_t value, Alignment alignment) {
    switch (alignment) {
    case Alignment::Right12:
        return value & 0xFFF;
    case Alignment::Left12:
        return value >> 4 & 0xFFF;
    default:
        return static_cast<uint16_t>((value & 0xFF) << 4);
    }
}

// The TSEL code that selects timer `number`'s TRGO, or -1 for a timer the DAC cannot be triggered by.
int trigger_of_timer(int number) {
    switch (number) {
    case 6:
        return Dac::kTim6;
    case 8:
        return Dac::kTim8;
    case 7:
        return Dac::kTim7;
    case 5:
        return Dac::kTim5;
    case 2:
        return Dac::kTim2;
    case 4:
        return Dac::kTim4;
    default:
        return -1;
    }
}

} // namespace

Dac::Dac(Board &board, const chip::Block &block)
    : Peripheral(board, block), channels_{Channel([this] { load(0); }), Channel([this] { load(1); })},
      requests_{DmaRequest(board, "DAC1"), DmaRequest(board, "DAC2")} {
    board.on_timer_trigger([this](int timer) {
        const int source = trigger_of_timer(timer);
        if (source >= 0)
            hardware_trigger(static_cast<Trigger>(source));
    });
}

bool Dac::enabled(int channel) const {
    return control(channel - 1) & kEn;
}

bool Dac::buffered(int channel) const {
    return !(control(channel - 1) & kBoff);
}

double Dac::volts(int channel) const {
    return kVref * output_code(channel) / kFullScale;
}

void Dac::reset() {
    const bool was_on[2] = {enabled(1), enabled(2)};
    const uint16_t was_code[2] = {channels_[0].dor, channels_[1].dor};
    cr_ = sr_ = swtrigr_ = 0;
    for (Channel &channel : channels_) {
        board_.scheduler().cancel(channel.load_timer);
        channel.dhr = channel.dor = 0;
        channel.load_requests_dma = false;
    }
    update_irq();
    for (int index = 0; index < 2; ++index)
        if (was_on[index] || was_code[index] != 0)
            notify(index);
}

void Dac::notify(int index) {
    const int channel = index + 1;
    const DacOutputChange change{board_.now(), channel, output_code(channel), volts(channel),
                                 enabled(channel)};
    for (auto &listener : listeners)
        listener(change);
}

void Dac::update_irq() {
    const bool high =
        ((sr_ & kDmaudr) && (cr_ & kDmaudrie)) || ((sr_ >> 16 & kDmaudr) && (cr_ >> 16 & kDmaudrie));
    board_.set_irq_source(block_.irqs[0], kIrqSource, high);
}

void Dac::write_cr(uint32_t value) {
    const uint32_t old = cr_;
    cr_ = value & kCrWritable;
    update_irq();
    for (int index = 0; index < 2; ++index) {
        const uint32_t bits = control(index);
        const std::string channel = "DAC channel " + std::to_string(index + 1);
        if (bits >> kWaveShift & 3)
            board_.warn_once(channel + " wave", channel + ": noise and triangle generation are not modelled "
                                                          "(the output follows DHR alone)");
        if (!((old >> (16 * index) ^ bits) & kEn))
            continue;
        const PinId pin = Dac::pin(index + 1);
        if ((bits & kEn) && board_.gpio(pin.port).mode(pin.pin) != Gpio::kAnalog)
            board_.warn_once(channel + " pin",
                             channel + " enabled while " + pin_name(pin) +
                                 " is not in analog mode (its digital path loads the output)");
        notify(index);
    }
}

void Dac::hold(int index, uint16_t code) {
    channels_[index].dhr = code;
    if (!(control(index) & kTen))
        schedule_load(index, kDirectLoadCycles, false);
}

void Dac::schedule_load(int index, uint64_t apb1_cycles, bool requests_dma) {
    Channel &channel = channels_[index];
    const Picos when = board_.now() + cycles_to_picos(apb1_cycles, board_.clocks().pclk1);
    channel.load_requests_dma = channel.load_requests_dma || requests_dma;
    if (channel.load_timer.armed() && channel.load_timer.when() <= when)
        return; // the load already due takes the newest DHR with it
    board_.schedule(channel.load_timer, when);
}

void Dac::load(int index) {
    Channel &channel = channels_[index];
    const bool changed = channel.dor != channel.dhr;
    channel.dor = channel.dhr;
    swtrigr_ &= ~(1u << index);
    if (changed)
        notify(index);
    if (channel.load_requests_dma) {
        channel.load_requests_dma = false;
        request_dma(index);
    }
}

// A hardware trigger asks the stream for the next sample once DOR has taken the held one. A request
// the stream has not served when the next one is due is an underrun: the flag sets and the channel
// asks for nothing more until software clears it.
void Dac::request_dma(int index) {
    const uint32_t udr = kDmaudr << (16 * index);
    if (!(control(index) & kDmaen) || (sr_ & udr))
        return;
    DmaRequest &request = requests_[index];
    if (request.pending()) {
        sr_ |= udr;
        update_irq();
        const std::string channel = "DAC channel " + std::to_string(index + 1);
        board_.warn_once(channel + " underrun", channel + ": DMA underrun at " + format_time(board_.now()) +
                                                    " s (a trigger came before the stream served the last "
                                                    "request); no more requests until DMAUDR is cleared");
        return;
    }
    ++channels_[index].requests;
    request.pulse();
}

void Dac::hardware_trigger(Trigger source) {
    if (!clocked())
        return; // without its APB1 clock the converter's logic does not run
    for (int index = 0; index < 2; ++index) {
        const uint32_t bits = control(index);
        if ((bits & (kEn | kTen)) == (kEn | kTen) && (bits >> kTselShift & 7) == source)
            schedule_load(index, kTriggeredLoadCycles, true);
    }
}

void Dac::exti_line9() {
    hardware_trigger(kExti9);
}

uint32_t Dac::read(uint32_t offset, bool &handled) {
    if (offset == kCr)
        return cr_;
    if (offset == kSwtrigr)
        return swtrigr_;
    if (offset >= kDhr12r1 && offset < kDhr12rd) {
        const uint32_t relative = offset - kDhr12r1;
        return view(channels_[relative / kChannelStride].dhr,
                    static_cast<Alignment>(relative % kChannelStride / 4));
    }
    if (offset >= kDhr12rd && offset <= kDhr8rd) {
        const auto alignment = static_cast<Alignment>((offset - kDhr12rd) / 4);
        const unsigned shift = alignment == Alignment::Right8 ? 8 : 16;
        return view(channels_[0].dhr, alignment) | view(channels_[1].dhr, alignment) << shift;
    }
    if (offset == kDor1 || offset == kDor2)
        return channels_[offset == kDor1 ? 0 : 1].dor;
    if (offset == kSr)
        return sr_;
    handled = false;
    return 0;
}

void Dac::write(uint32_t offset, uint32_t value, uint32_t mask, bool &handled) {
    if (offset == kCr) {
        write_cr(merge(cr_, value, mask));
        return;
    }
    if (offset == kSwtrigr) {
        // A software trigger loads DOR one APB1 cycle later, on a channel set to TSEL 111; the bit
        // reads 1 until then.
        for (int index = 0; index < 2; ++index) {
            const uint32_t bits = control(index);
            if (!((value & mask) >> index & 1) || (bits & (kEn | kTen)) != (kEn | kTen) ||
                (bits >> kTselShift & 7) != kSoftware)
                continue;
            swtrigr_ |= 1u << index;
            schedule_load(index, kDirectLoadCycles, false);
        }
        return;
    }
    if (offset >= kDhr12r1 && offset < kDhr12rd) {
        const uint32_t relative = offset - kDhr12r1;
        const int index = static_cast<int>(relative / kChannelStride);
        const auto alignment = static_cast<Alignment>(relative % kChannelStride / 4);
        hold(index, from_view(merge(view(channels_[index].dhr, alignment), value, mask), alignment));
        return;
    }
    if (offset >= kDhr12rd && offset <= kDhr8rd) {
        // The dual registers load both channels with one write.
        const auto alignment = static_cast<Alignment>((offset - kDhr12rd) / 4);
        const unsigned shift = alignment == Alignment::Right8 ? 8 : 16;
        bool read_handled = true;
        const uint32_t both = merge(read(offset, read_handled), value, mask);
        hold(0, from_view(both & ((1u << shift) - 1), alignment));
        hold(1, from_view(both >> shift, alignment));
        return;
    }
    if (offset == kDor1 || offset == kDor2)
        return; // read-only
    if (offset == kSr) {
        sr_ &= ~(value & mask & (kDmaudr | kDmaudr << 16));
        update_irq();
        return;
    }
    handled = false;
}

std::vector<RegisterBlock> Dac::register_blocks() const {
    static const RegisterTable table = [] {
        RegisterTable t;
        t.special(kCr, "CR",
                  "EN1 BOFF1 TEN1 TSEL1:3 WAVE1:2 MAMP1:4 DMAEN1 DMAUDRIE1 EN2@16 BOFF2 TEN2 TSEL2:3 WAVE2:2 "
                  "MAMP2:4 "
                  "DMAEN2 DMAUDRIE2",
                  kCrWritable)
            .special(kSwtrigr, "SWTRIGR", "SWTRIG1 SWTRIG2", 3, 0, Access::WriteOnly);
        for (int channel = 1; channel <= 2; ++channel) {
            const uint32_t base = kDhr12r1 + kChannelStride * static_cast<uint32_t>(channel - 1);
            const std::string n = std::to_string(channel);
            t.special(base, "DHR12R" + n, "DACC" + n + "DHR:12", 0xFFF)
                .special(base + 4, "DHR12L" + n, "DACC" + n + "DHR@4:12", 0xFFF0)
                .special(base + 8, "DHR8R" + n, "DACC" + n + "DHR:8", 0xFF);
        }
        t.special(kDhr12rd, "DHR12RD", "DACC1DHR:12 DACC2DHR@16:12", 0x0FFF0FFF)
            .special(kDhr12ld, "DHR12LD", "DACC1DHR@4:12 DACC2DHR@20:12", 0xFFF0FFF0)
            .special(kDhr8rd, "DHR8RD", "DACC1DHR:8 DACC2DHR:8", 0xFFFF)
            .special(kDor1, "DOR1", "DACC1DOR:12", 0, 0, Access::ReadOnly)
            .special(kDor2, "DOR2", "DACC2DOR:12", 0, 0, Access::ReadOnly)
            .special(kSr, "SR", "DMAUDR1@13 DMAUDR2@29", kDmaudr | kDmaudr << 16);
        return t;
    }();
    return {{name(), 0, &table}};
}

} // namespace f4sim
