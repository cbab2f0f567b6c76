#include "sigrok.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace f4sim {

namespace {

constexpr size_t kMaxLogicChannels = 64; // a sample is at most 8 bytes
constexpr time_t kEntryTime = 315532800; // 1980-01-01, the zip format's first day: the same bytes each run

std::string rate_text(uint64_t hz) {
    if (hz % 1'000'000'000 == 0)
        return std::to_string(hz / 1'000'000'000) + " GHz";
    if (hz % 1'000'000 == 0)
        return std::to_string(hz / 1'000'000) + " MHz";
    if (hz % 1'000 == 0)
        return std::to_string(hz / 1'000) + " kHz";
    return std::to_string(hz) + " Hz";
}

std::string seconds_text(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", s);
    return text;
}

// The first sample (at k / rate) that a change at `time` reaches.
uint64_t first_sample_at_or_after(uint64_t rate, Picos time) {
    const unsigned __int128 scaled = static_cast<unsigned __int128>(time) * rate;
    return static_cast<uint64_t>((scaled + kPicosPerSecond - 1) / kPicosPerSecond);
}

// The samples of one data file of the zip, made from the run's changes while the zip is written.
class SampleStream {
public:
    enum class Kind { Logic, Dac, Input };

    SampleStream(Kind kind, std::FILE *log, uint64_t rate, uint64_t count)
        : kind_(kind), log_(log), rate_(rate), count_(count) {}

    std::vector<int> bits_of_pin = std::vector<int>(kPinCount, -1); // Logic: the bit of each pin, -1 for none
    uint64_t initial_bits = 0;
    size_t unit = 1;                // Logic: bytes per sample
    int32_t dac_signal = 0;         // Dac: which one
    const AnalogSource *input = nullptr;

    uint64_t bytes() const {
        return count_ * sample_size();
    }

    static zip_int64_t callback(void *state, void *data, zip_uint64_t length, zip_source_cmd_t command) {
        return static_cast<SampleStream *>(state)->serve(data, length, command);
    }

private:
    size_t sample_size() const {
        return kind_ == Kind::Logic ? unit : sizeof(float);
    }

    zip_int64_t serve(void *data, zip_uint64_t length, zip_source_cmd_t command) {
        switch (command) {
        case ZIP_SOURCE_OPEN:
            return open();
        case ZIP_SOURCE_READ:
            return read(static_cast<char *>(data), length);
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_STAT: {
            zip_stat_t *st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
            if (!st)
                return -1;
            zip_stat_init(st);
            st->size = bytes();
            st->mtime = kEntryTime;
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&error_, data, length);
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_READABLE;
        default:
            zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }

    zip_int64_t open() {
        if (std::fseek(log_, 0, SEEK_SET) != 0)
            return failed();
        next_ = 0;
        records_.clear();
        record_ = 0;
        bits_ = initial_bits;
        volts_ = NAN;
        pending_.clear();
        taken_ = 0;
        return 0;
    }

    zip_int64_t failed() {
        zip_error_set(&error_, ZIP_ER_READ, errno ? errno : EIO);
        return -1;
    }

    // The next change from the log, or nothing at its end.
    const SigrokWriter::Record *peek() {
        if (record_ == records_.size()) {
            records_.resize(4096);
            const size_t got = std::fread(records_.data(), sizeof records_[0], records_.size(), log_);
            if (got == 0 && std::ferror(log_))
                read_error_ = true;
            records_.resize(got);
            record_ = 0;
            if (got == 0)
                return nullptr;
        }
        return &records_[record_];
    }

    void apply(const SigrokWriter::Record &r) {
        if (kind_ == Kind::Logic) {
            if (r.signal < kPinCount && bits_of_pin[r.signal] >= 0) {
                const uint64_t bit = uint64_t{1} << bits_of_pin[r.signal];
                bits_ = r.volts != 0 ? bits_ | bit : bits_ & ~bit;
            }
        } else if (kind_ == Kind::Dac && r.signal == dac_signal) {
            volts_ = r.volts;
        }
    }

    void emit(uint64_t sample) {
        if (kind_ == Kind::Logic) {
            for (size_t b = 0; b < unit; ++b)
                pending_.push_back(static_cast<char>(bits_ >> (8 * b)));
            return;
        }
        float v = volts_;
        if (kind_ == Kind::Input)
            v = static_cast<float>(input->volts_at(static_cast<Picos>(
                static_cast<unsigned __int128>(sample) * kPicosPerSecond / rate_)));
        char raw[sizeof v];
        std::memcpy(raw, &v, sizeof v); // little-endian on every host the board builds for
        pending_.insert(pending_.end(), raw, raw + sizeof v);
    }

    // Makes up to about 64 KiB of samples into pending_.
    void make() {
        pending_.clear();
        taken_ = 0;
        const uint64_t stop = std::min(count_, next_ + (65536 / sample_size()));
        while (next_ < stop) {
            const SigrokWriter::Record *r = kind_ == Kind::Input ? nullptr : peek();
            if (r && first_sample_at_or_after(rate_, r->time) <= next_) {
                apply(*r);
                ++record_;
                continue;
            }
            const uint64_t until = r ? std::min(stop, first_sample_at_or_after(rate_, r->time)) : stop;
            for (; next_ < until; ++next_)
                emit(next_);
        }
    }

    zip_int64_t read(char *out, zip_uint64_t length) {
        zip_uint64_t given = 0;
        while (given < length) {
            if (taken_ == pending_.size()) {
                if (next_ == count_)
                    break;
                make();
                if (read_error_)
                    return failed();
            }
            const size_t n = std::min<size_t>(length - given, pending_.size() - taken_);
            std::memcpy(out + given, pending_.data() + taken_, n);
            taken_ += n;
            given += n;
        }
        return static_cast<zip_int64_t>(given);
    }

    Kind kind_;
    std::FILE *log_;
    uint64_t rate_, count_;
    zip_error_t error_{};
    uint64_t next_ = 0; // the next sample to make
    std::vector<SigrokWriter::Record> records_;
    size_t record_ = 0;
    bool read_error_ = false;
    uint64_t bits_ = 0;
    float volts_ = NAN;
    std::vector<char> pending_;
    size_t taken_ = 0;
};

[[noreturn]] void cannot(const std::string &path, const std::string &what, int error) {
    throw std::runtime_error(path + ": cannot " + what + " (" + std::strerror(error) + ")");
}

} // namespace

uint64_t SigrokWriter::samples_before(uint64_t rate_hz, Picos end) {
    return first_sample_at_or_after(rate_hz, end);
}

std::optional<std::string> SigrokWriter::refuse(uint64_t rate_hz, Picos span) {
    const uint64_t samples = samples_before(rate_hz, span);
    if (samples <= kMaxSamples)
        return std::nullopt;
    return "--sr: " + seconds_text(to_seconds(span)) + " s at " + rate_text(rate_hz) + " is " +
           std::to_string(samples) + " samples a channel, more than the " + std::to_string(kMaxSamples) +
           " a session file may hold; choose a lower --sr-rate or a shorter --for";
}

SigrokWriter::SigrokWriter(const std::string &path, const PinTrace &initial, uint64_t rate_hz,
                           std::vector<PinId> pins, std::vector<SigrokAnalogInput> inputs)
    : path_(path), rate_(rate_hz), pins_(std::move(pins)), pins_given_(!pins_.empty()),
      inputs_(std::move(inputs)) {
    last_time_ = static_cast<Picos>(static_cast<unsigned __int128>(kMaxSamples) * kPicosPerSecond / rate_);
    for (int index = 0; index < kPinCount; ++index)
        initial_levels_[index] = initial.level(PinId::from_index(index)) == Level::High;
    struct stat status;
    if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
        throw std::runtime_error(path + ": not a regular file (a session file is a zip, which needs one)");
    // The changes wait beside the file, which also shows at once that the folder takes new files.
    const size_t slash = path.find_last_of('/');
    std::string temporary = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." +
                            (slash == std::string::npos ? path : path.substr(slash + 1)) + ".changes.XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        cannot(path, "write", errno);
    ::unlink(temporary.c_str()); // gone with the last descriptor, whatever ends the run
    log_ = ::fdopen(fd, "w+b");
    if (!log_) {
        const int error = errno;
        ::close(fd);
        cannot(path, "write", error);
    }
}

SigrokWriter::~SigrokWriter() {
    if (log_)
        std::fclose(log_);
}

void SigrokWriter::log(const Record &record) {
    if (record.time > last_time_ || log_error_)
        return;
    if (std::fwrite(&record, sizeof record, 1, log_) != 1)
        log_error_ = errno ? errno : EIO;
}

void SigrokWriter::change(const PinChange &change) {
    moved_[change.pin.index()] = true;
    log({change.time, change.pin.index(), change.level == Level::High ? 1.0f : 0.0f});
}

void SigrokWriter::analog(const DacOutputChange &change) {
    dac_on_[change.channel - 1] = dac_on_[change.channel - 1] || change.enabled;
    log({change.time, change.channel == 1 ? kDac1 : kDac2,
         change.enabled ? static_cast<float>(change.volts) : NAN});
}

std::optional<std::string> SigrokWriter::finish(Picos end) {
    if (log_error_ || std::fflush(log_) != 0)
        cannot(path_, "keep the run's changes", log_error_ ? log_error_ : errno);
    std::optional<std::string> warning;
    uint64_t count = samples_before(rate_, end);
    if (count > kMaxSamples) {
        count = kMaxSamples;
        warning = "--sr: the session file holds the first " + seconds_text(to_seconds(last_time_)) + " s (" +
                  std::to_string(kMaxSamples) + " samples at " + rate_text(rate_) + "), not the whole run";
    }
    std::vector<PinId> pins = pins_;
    if (!pins_given_)
        for (int index = 0; index < kPinCount; ++index)
            if (moved_[index])
                pins.push_back(PinId::from_index(index));
    if (pins.size() > kMaxLogicChannels) {
        warning = "--sr: " + std::to_string(pins.size()) + " pins moved; the session file holds the first " +
                  std::to_string(kMaxLogicChannels) + " (--watch chooses)";
        pins.resize(kMaxLogicChannels);
    }

    std::vector<std::unique_ptr<SampleStream>> streams;
    std::vector<std::string> names;
    std::string metadata = "[global]\nsigrok version=0.5.2\n\n[device 1]\n";
    if (!pins.empty()) {
        auto logic = std::make_unique<SampleStream>(SampleStream::Kind::Logic, log_, rate_, count);
        logic->unit = (pins.size() + 7) / 8;
        metadata += "capturefile=logic-1\ntotal probes=" + std::to_string(pins.size()) + "\n";
        for (size_t k = 0; k < pins.size(); ++k) {
            logic->bits_of_pin[pins[k].index()] = static_cast<int>(k);
            if (initial_levels_[pins[k].index()])
                logic->initial_bits |= uint64_t{1} << k;
        }
        streams.push_back(std::move(logic));
        names.push_back("logic-1-1");
    }
    metadata += "samplerate=" + rate_text(rate_) + "\n";
    std::vector<std::string> analog_names;
    for (int channel = 1; channel <= 2; ++channel)
        if (dac_on_[channel - 1]) {
            auto dac = std::make_unique<SampleStream>(SampleStream::Kind::Dac, log_, rate_, count);
            dac->dac_signal = channel == 1 ? kDac1 : kDac2;
            streams.push_back(std::move(dac));
            analog_names.push_back("DAC_OUT" + std::to_string(channel));
        }
    for (const SigrokAnalogInput &input : inputs_) {
        auto source = std::make_unique<SampleStream>(SampleStream::Kind::Input, log_, rate_, count);
        source->input = &input.source;
        streams.push_back(std::move(source));
        analog_names.push_back(input.name);
    }
    if (!analog_names.empty())
        metadata += "total analog=" + std::to_string(analog_names.size()) + "\n";
    for (size_t k = 0; k < pins.size(); ++k)
        metadata += "probe" + std::to_string(k + 1) + "=" + pin_name(pins[k]) + "\n";
    for (size_t k = 0; k < analog_names.size(); ++k) {
        const std::string number = std::to_string(pins.size() + k + 1);
        metadata += "analog" + number + "=" + analog_names[k] + "\n";
        names.push_back("analog-1-" + number + "-1");
    }
    if (!pins.empty())
        metadata += "unitsize=" + std::to_string((pins.size() + 7) / 8) + "\n";

    int open_error = 0;
    zip_t *zip = zip_open(path_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &open_error);
    if (!zip) {
        zip_error_t error;
        zip_error_init_with_code(&error, open_error);
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error(path_ + ": cannot write (" + text + ")");
    }
    auto add = [&](const std::string &name, zip_source_t *source) {
        const zip_int64_t index = source ? zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            if (source)
                zip_source_free(source);
            const std::string text = zip_strerror(zip);
            zip_discard(zip);
            throw std::runtime_error(path_ + ": cannot write (" + text + ")");
        }
        zip_file_set_mtime(zip, static_cast<zip_uint64_t>(index), kEntryTime, 0);
        zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
    };
    static const char kVersion[] = "2";
    add("version", zip_source_buffer(zip, kVersion, 1, 0));
    add("metadata", zip_source_buffer(zip, metadata.data(), metadata.size(), 0));
    for (size_t k = 0; k < streams.size(); ++k)
        add(names[k], zip_source_function(zip, SampleStream::callback, streams[k].get()));
    if (zip_close(zip) != 0) {
        const std::string text = zip_strerror(zip);
        zip_discard(zip);
        throw std::runtime_error(path_ + ": cannot write (" + text + ")");
    }
    return warning;
}

} // namespace f4sim
