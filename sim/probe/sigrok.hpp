// Writes a run as a sigrok session file (.sr), which PulseView and sigrok-cli open: the chosen pins
// as logic channels and the DAC outputs and analog inputs as analog channels in volts, all sampled
// at one rate from the start of the run.
//
// The file is a zip of `version`, `metadata` (channel names, sample rate) and one raw data file per
// kind: `logic-1-1` (one sample a `unitsize` bytes, bit n for logic channel n + 1) and
// `analog-1-K-1` for analog channel K (one little-endian float a sample). During the run only the
// changes are kept, in a temporary file (16 bytes each); the samples are made from them while the
// zip is written, so memory stays the same however long the run or high the rate.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "../board/analog.hpp"
#include "../periph/dac.hpp"
#include "pin_trace.hpp"

namespace f4sim {

struct SigrokAnalogInput {
    std::string name; // "PA1"
    AnalogSource source;
};

class SigrokWriter {
public:
    // The most samples a file holds: 10 s at the default 10 MHz, some 1.5 GB of samples before
    // compression with two analog channels.
    static constexpr uint64_t kMaxSamples = 100'000'000;
    static constexpr uint64_t kDefaultRate = 10'000'000;

    // `pins` are the logic channels; empty: every pin that changes during the run. Throws
    // std::runtime_error when the file cannot be made.
    SigrokWriter(const std::string &path, const PinTrace &initial, uint64_t rate_hz, std::vector<PinId> pins,
                 std::vector<SigrokAnalogInput> inputs);
    ~SigrokWriter();
    SigrokWriter(const SigrokWriter &) = delete;
    SigrokWriter &operator=(const SigrokWriter &) = delete;

    void change(const PinChange &change);
    void analog(const DacOutputChange &change);
    // Writes the file with the samples from 0 to `end`; throws std::runtime_error on a write error.
    // Returns a warning when the run was longer than the file can hold (it then holds its start).
    std::optional<std::string> finish(Picos end);

    // Why a run of `span` cannot be recorded at `rate_hz`, or nothing when it can.
    static std::optional<std::string> refuse(uint64_t rate_hz, Picos span);
    // The number of samples at times 0, 1/rate, ... before `end`.
    static uint64_t samples_before(uint64_t rate_hz, Picos end);

    // One change as the temporary file keeps it.
    struct Record {
        Picos time;
        int32_t signal; // a pin index, or kDac1 / kDac2
        float volts;    // a DAC's output (NaN while off); a pin's level: 0 or 1
    };
    static constexpr int32_t kDac1 = kPinCount, kDac2 = kPinCount + 1;

private:
    void log(const Record &record);

    std::string path_;
    uint64_t rate_;
    Picos last_time_; // changes after it are beyond what the file can hold
    std::vector<PinId> pins_;
    bool pins_given_;
    std::vector<SigrokAnalogInput> inputs_;
    std::array<float, kPinCount> initial_levels_;
    std::array<bool, kPinCount> moved_{};
    std::array<bool, 2> dac_on_{false, false};
    std::FILE *log_ = nullptr;
    int log_error_ = 0;
};

} // namespace f4sim
