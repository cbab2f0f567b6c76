#include "vcd.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace f4sim {

namespace {

// The DAC outputs take the identifiers after the pins'.
int dac_signal(int channel) {
    return kPinCount + channel - 1;
}

char level_char(Level level) {
    return level == Level::High ? '1' : level == Level::Low ? '0' : 'z';
}

// Printable identifiers from '!' on, two characters each.
std::string id(int signal) {
    return {static_cast<char>('!' + signal / 90), static_cast<char>('!' + signal % 90)};
}

int signal_of(const std::string &line) {
    const size_t n = line.size();
    return (line[n - 2] - '!') * 90 + (line[n - 1] - '!');
}

struct Unit {
    const char *name;
    Picos picos;
};
constexpr Unit kUnits[] = {
    {"ps", 1}, {"ns", 1000}, {"us", 1000000}, {"ms", 1000000000}, {"s", 1000000000000}};

// The header's spelling of a tick: "1 ns", "100 ps".
std::string timescale_text(Picos tick) {
    for (int i = sizeof kUnits / sizeof kUnits[0] - 1; i >= 0; --i)
        if (tick % kUnits[i].picos == 0)
            return std::to_string(tick / kUnits[i].picos) + kUnits[i].name;
    return std::to_string(tick) + "ps";
}

[[noreturn]] void held_file_failed(const char *what) {
    throw std::runtime_error(std::string("--vcd: the temporary file of its changes: cannot ") + what + " (" +
                             std::strerror(errno) + ")");
}

} // namespace

std::optional<VcdSignals> parse_vcd_signals(const std::string &text, std::string &error) {
    VcdSignals signals;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string name = text.substr(start, comma - start);
        if (name == "DAC_OUT1" || name == "DAC_OUT2")
            signals.dac[name.back() - '1'] = true;
        else if (auto pin = parse_pin(name))
            signals.pins.push_back(*pin);
        else {
            error = "bad signal '" + name + "' (a pin such as PD12, or DAC_OUT1, DAC_OUT2)";
            return std::nullopt;
        }
        if (comma == std::string::npos)
            return signals;
        start = comma + 1;
    }
}

std::optional<Picos> parse_vcd_tick(const std::string &text) {
    for (const char *count : {"100", "10", "1"})
        for (const Unit &unit : kUnits)
            if (text == std::string(count) + unit.name)
                return std::stoll(count) * unit.picos;
    return std::nullopt;
}

VcdWriter::VcdWriter(const std::string &path, const PinTrace &initial, Picos tick,
                     std::optional<VcdSignals> signals)
    : out_(path), tick_(tick) {
    for (int index = 0; index < kPinCount; ++index)
        initial_[index] = initial.level(PinId::from_index(index));
    if (signals) {
        std::array<bool, kSignals> chosen{};
        for (PinId pin : signals->pins)
            chosen[pin.index()] = true;
        for (int channel = 1; channel <= 2; ++channel)
            chosen[dac_signal(channel)] = signals->dac[channel - 1];
        header(chosen);
        return;
    }
    held_ = std::tmpfile();
    if (!held_)
        held_file_failed("create it");
    chosen_.fill(true);
    last_stamp_ = 0;
}

VcdWriter::~VcdWriter() {
    if (held_)
        std::fclose(held_);
}

void VcdWriter::header(const std::array<bool, kSignals> &chosen) {
    chosen_ = chosen;
    out_.write("$timescale " + timescale_text(tick_) + " $end\n$scope module board $end\n");
    for (int index = 0; index < kPinCount; ++index)
        if (chosen_[index])
            out_.write("$var wire 1 " + id(index) + ' ' + pin_name(PinId::from_index(index)) + " $end\n");
    for (int channel = 1; channel <= 2; ++channel)
        if (chosen_[dac_signal(channel)])
            out_.write("$var real 64 " + id(dac_signal(channel)) + " DAC_OUT" + std::to_string(channel) +
                       " $end\n");
    out_.write("$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
    for (int index = 0; index < kPinCount; ++index)
        if (chosen_[index])
            out_.write(level_char(initial_[index]) + id(index) + '\n');
    for (int channel = 1; channel <= 2; ++channel)
        if (chosen_[dac_signal(channel)])
            out_.write("rNaN " + id(dac_signal(channel)) + '\n'); // off at reset
    out_.write("$end\n");
    last_stamp_ = 0;
}

void VcdWriter::emit(const std::string &line) {
    if (!held_) {
        out_.write(line);
        return;
    }
    if (std::fwrite(line.data(), 1, line.size(), held_) != line.size())
        held_file_failed("write it");
}

void VcdWriter::record(Picos time, int signal, const std::string &value) {
    if (!chosen_[signal])
        return;
    moved_[signal] = true;
    const Picos ticks = time / tick_;
    if (ticks != last_stamp_) {
        emit('#' + std::to_string(ticks) + '\n');
        last_stamp_ = ticks;
    }
    emit(value + id(signal) + '\n');
}

void VcdWriter::change(const PinChange &change) {
    record(change.time, change.pin.index(), std::string(1, level_char(change.level)));
}

void VcdWriter::analog(const DacOutputChange &change) {
    char volts[40];
    if (change.enabled)
        std::snprintf(volts, sizeof volts, "r%.9g ", change.volts);
    else
        std::snprintf(volts, sizeof volts, "rNaN ");
    const int signal = dac_signal(change.channel);
    record(change.time, signal, volts);
    // A DAC output counts as used once it is on, not for being switched off.
    dac_on_[change.channel - 1] = dac_on_[change.channel - 1] || change.enabled;
}

// The held changes of the signals that moved, each time stamp only where a change of those follows.
void VcdWriter::copy_held_changes() {
    if (std::fflush(held_) != 0 || std::fseek(held_, 0, SEEK_SET) != 0)
        held_file_failed("read it back");
    std::string stamp;
    char buffer[128];
    while (std::fgets(buffer, sizeof buffer, held_)) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        if (line.size() < 3 && (line.empty() || line[0] != '#'))
            continue;
        if (line[0] == '#') {
            stamp = line;
            continue;
        }
        if (!chosen_[signal_of(line)])
            continue;
        if (!stamp.empty()) {
            out_.write(stamp + '\n');
            last_stamp_ = std::stoll(stamp.substr(1));
            stamp.clear();
        }
        out_.write(line + '\n');
    }
    if (std::ferror(held_))
        held_file_failed("read it back");
}

void VcdWriter::finish(Picos end) {
    if (held_) {
        std::array<bool, kSignals> used = moved_;
        for (int channel = 1; channel <= 2; ++channel)
            used[dac_signal(channel)] = dac_on_[channel - 1];
        header(used);
        copy_held_changes();
        std::fclose(held_);
        held_ = nullptr;
    }
    const Picos ticks = end / tick_;
    if (ticks != last_stamp_)
        out_.write('#' + std::to_string(ticks) + '\n');
    out_.commit();
}

} // namespace f4sim
