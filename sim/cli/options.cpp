/*
 * Turns command-line words into one Command, or into a one-line error string, and leaves printing
 * and exiting to the caller. parse_command_line checks the first word and builds a fresh
 * CommandLine, whose constructor registers options with CLI11. While CLI11 walks the arguments,
 * the option callbacks convert their text with the small parsers above and write straight into the
 * shared options_. A parser reports failure as nullopt or as a string in a variant; take and
 * refuse turn that into an exception, which CommandLine::parse catches and turns back into a
 * string. Rules that span several options run last, in check_run, once the leftover arguments and
 * the names after "--" have been placed.
 */
#include "options.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "../core/elf_image.hpp"
#include "../core/text.hpp"
#include "../core/unicorn_writes.hpp"
#include "../periph/adc.hpp"
#include "../periph/rng.hpp"
#include "../probe/vcd.hpp"

namespace f4sim {

namespace {

// Shared by the --pin steps and --float-level. The latter has to refuse "z" itself, because here
// it is a valid level.
std::optional<Level> parse_level(const std::string &text) {
    if (text == "0")
        return Level::Low;
    if (text == "1")
        return Level::High;
    if (text == "z" || text == "Z")
        return Level::Floating;
    return std::nullopt;
}

// A time on the command line needs its unit ("500" alone could be seconds or milliseconds), except 0.
std::optional<Picos> parse_time_with_unit(const std::string &text) {
    // The last character decides: "500" and "5." end without a unit and are refused, "5ms" goes on
    // to parse_time. Only the exact text "0" is excused, so "0.0" is refused too.
    if (text != "0" &&
        (text.empty() || std::isdigit(static_cast<unsigned char>(text.back())) || text.back() == '.'))
        return std::nullopt;
    return parse_time(text);
}

// Keeps empty pieces: "a,,b" gives three parts and an empty text gives one empty part. The result
// therefore has at least one element, and a stray comma reaches the caller as an empty name or
// step instead of vanishing.
std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        // For the last piece end is npos, so the count is huge and substr cuts it at the end of
        // the text.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return parts;
        start = end + 1;
    }
}

std::optional<uint64_t> parse_unsigned(const std::string &text) {
    // Nineteen digits are the most that fit whatever they are: 9999999999999999999 is below 2^64 -
    // 1 = 18446744073709551615. This keeps strtoull from overflowing, at the price of refusing the
    // twenty-digit numbers that would still fit. Signs, spaces and hex are refused here as well,
    // which strtoull would otherwise accept or stop at silently.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::strtoull(text.c_str(), nullptr, 10);
}

// "10MHz", "500kHz", "1GHz", "2000Hz": a sample rate from 1 Hz to 1 GHz.
std::optional<uint64_t> parse_sample_rate(const std::string &text) {
    // "Hz" must stay last, because the other units end in it too. Tried first, it would match
    // "10MHz", leave "10M" as the number and refuse a good rate.
    static const struct {
        const char *unit;
        uint64_t scale;
    } units[] = {{"GHz", 1'000'000'000}, {"MHz", 1'000'000}, {"kHz", 1'000}, {"Hz", 1}};
    for (const auto &u : units) {
        const size_t n = std::strlen(u.unit);
        // A text no longer than the unit has no number in front of it. Skipping it here also means
        // that number below has at least one character, which front() relies on.
        if (text.size() <= n || text.compare(text.size() - n, n, u.unit) != 0)
            continue;
        const std::string number = text.substr(0, text.size() - n);
        // Digits and one inner or trailing point are all that pass, so stod does not get to see a
        // sign, an exponent, "inf" or a hex number.
        if (number.find_first_not_of("0123456789.") != std::string::npos || number.front() == '.' ||
            std::count(number.begin(), number.end(), '.') > 1)
            return std::nullopt;
        const double hz = std::stod(number) * static_cast<double>(u.scale);
        // The rate is kept as a whole number of hertz, so fractions are fine only when the unit
        // makes them whole: "2.5kHz" is 2500 and passes, "1.5Hz" is refused. The range test comes
        // before the cast to an integer.
        if (hz < 1 || hz > 1e9 || hz != std::floor(hz))
            return std::nullopt;
        return static_cast<uint64_t>(hz);
    }
    return std::nullopt;
}

// Steps for a pin given in several --pin options join one list, whose times must still rise.
std::optional<std::string> add_stimulus(std::vector<PinStimulus> &pins, const PinStimulus &stimulus) {
    // Merging here keeps at most one entry per pin in the list, however many --pin options name
    // it. The result is an error text, or nullopt when the steps were added.
    for (PinStimulus &earlier : pins) {
        if (!(earlier.pin == stimulus.pin))
            continue;
        // Comparing one pair is enough, since parse_pin_stimulus has already checked the order
        // inside each list. Equal times pass: after a step at 5ms, a new option may start at 5ms
        // but not at 4ms.
        if (!earlier.steps.empty() && !stimulus.steps.empty() &&
            stimulus.steps.front().at < earlier.steps.back().at)
            return "--pin " + pin_name(stimulus.pin) + ": a step at " +
                   format_time(stimulus.steps.front().at) + " s comes after one at " +
                   format_time(earlier.steps.back().at) + " s in an earlier --pin (times must rise)";
        earlier.steps.insert(earlier.steps.end(), stimulus.steps.begin(), stimulus.steps.end());
        return std::nullopt;
    }
    pins.push_back(stimulus);
    return std::nullopt;
}

} // namespace

// Works on one character at a time and hands back raw bytes, which may include NUL, so the result
// must be used with its size and not as a C string. error is written only when nullopt is
// returned.
std::optional<std::string> unescape(const std::string &text, std::string &error) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        // Steps from the backslash to the character that names the escape. The test in the same
        // expression keeps a text ending in a backslash from being read past its end.
        if (++i == text.size()) {
            error = "a lone \\ at the end";
            return std::nullopt;
        }
        switch (text[i]) {
        case 'n':
            bytes += '\n';
            break;
        case 'r':
            bytes += '\r';
            break;
        case 't':
            bytes += '\t';
            break;
        case '\\':
            bytes += '\\';
            break;
        case '0':
            // Appending a char stores a real zero byte; a string literal would append nothing.
            // Digits after \0 are not part of the escape, so \012 is a NUL followed by the text
            // 12.
            bytes += '\0';
            break;
        case 'x': {
            // Each digit has its own bounds test, so a text cut short after \x or after one digit
            // ends up as -1 and gives the same error as a character that is not hex.
            const int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                error = "\\x needs two hex digits";
                return std::nullopt;
            }
            // For \x41 this is 4 * 16 + 1 = 65, the letter A. Moving i by two leaves it on the
            // second digit, and the loop's own step then passes it.
            bytes += static_cast<char>(high * 16 + low);
            i += 2;
            break;
        }
        default:
            error = std::string("unknown escape \\") + text[i];
            return std::nullopt;
        }
    }
    return bytes;
}

// Takes "3=hello\r@5ms" apart from the outside in: the USART number before the first '=', the time
// after the last '@', and what lies between is unescaped last. Text may therefore contain further
// '=' signs.
std::variant<UartSend, std::string> parse_uart_send(const std::string &text) {
    const std::string bad = "bad --send '" + text + "': ";
    const size_t equals = text.find('=');
    if (equals == std::string::npos)
        return bad + "expected N=TEXT@TIME, e.g. 3=hello\\r@5ms";
    const std::string number = text.substr(0, equals);
    // The number is tested as a single character, which refuses an empty one, "03" and "12"
    // without any conversion, and makes the subtraction of '0' below valid.
    if (number.size() != 1 || number[0] < '1' || number[0] > '6')
        return bad + "no USART" + number + " (1 to 6)";
    std::string body = text.substr(equals + 1);
    Picos at = 0;
    // The time follows the last '@'; a text without '@' starts at once.
    const size_t marker = body.rfind('@');
    // The marker is looked for before the escapes are decoded. A text can therefore carry an '@'
    // as \x40 without a time after it: "3=a\x40b" has no marker and starts at 0.
    if (marker != std::string::npos) {
        auto time = parse_time_with_unit(body.substr(marker + 1));
        if (!time)
            return bad + "bad time '" + body.substr(marker + 1) +
                   "' (try 5ms, with its unit; a '@' in the text needs @TIME after it)";
        at = *time;
        // Cuts off the '@' and the time, which must happen before unescape or they would be sent
        // as text. The time has been copied out by then.
        body.resize(marker);
    }
    std::string error;
    auto bytes = unescape(body, error);
    if (!bytes)
        return bad + error;
    return UartSend{number[0] - '0', *bytes, at};
}

// Opens first and examines the open descriptor afterwards, so the checks and the reading concern
// the same file even if the path is replaced meanwhile. Failures after the open are collected in
// error, so that one close serves every path.
std::variant<std::vector<RngEntry>, std::string> read_rng_words(const std::string &path) {
    const std::string bad = "bad --rng-words file '" + path + "': ";
    // A list of words is a file: a device (/dev/zero) or a pipe would be read without end, and a
    // folder has no words. Some million words are more than any run draws.
    constexpr off_t kLargest = 16 << 20;
    // O_NONBLOCK matters for a named pipe: opening one to read would otherwise wait for a writer,
    // and the check for a regular file would not be reached.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return bad + "cannot open it (" + std::strerror(errno) + ")";
    struct stat status;
    std::string text;
    std::string error;
    if (::fstat(fd, &status) != 0)
        error = std::string("cannot read it (") + std::strerror(errno) + ")";
    else if (!S_ISREG(status.st_mode))
        error = std::string(file_kind(status.st_mode)) + ", not a list of words";
    else if (status.st_size > kLargest)
        error = std::to_string(status.st_size) + " bytes, more than the " + std::to_string(kLargest >> 20) +
                " MiB a list of words may have";
    else {
        // The size from fstat fixes how much is read. A file that grows during the read is taken
        // up to that size only, so the limit above still holds.
        text.resize(static_cast<size_t>(status.st_size));
        size_t done = 0;
        // read may return fewer bytes than asked for, so done counts what has arrived and the next
        // call continues from there. An empty file skips the loop and passes an empty text on.
        while (done < text.size()) {
            const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
            // A signal can interrupt the call before anything was read; that is no failure, and
            // the same part is asked for again.
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means the end of the file came before the promised size, hence the separate
            // wording; only a negative result has a meaningful errno. The message is built here,
            // before close can change errno.
            if (n <= 0) {
                error = std::string("cannot read it (") + (n < 0 ? std::strerror(errno) : "it shrank") + ")";
                break;
            }
            done += static_cast<size_t>(n);
        }
    }
    ::close(fd);
    if (!error.empty())
        return bad + error;
    // The parser's own complaint gets the file's name put in front; a good list is returned as it
    // is, in the same variant.
    auto words = parse_rng_words(text);
    if (auto *wrong = std::get_if<std::string>(&words))
        return bad + *wrong;
    return words;
}

namespace {

// The board's supply: VDD = VDDA = VREF+. A pin takes at most VDD + 0.3 V and at least -0.3 V
// (the absolute maximum ratings: beyond them the protection diodes conduct and a real chip is at
// risk); the converter reads anything past 0 .. VREF+ as its end codes.
constexpr double kVdd = kVref, kPinMargin = 0.3;

// Where a source goes: from its lowest to its highest voltage.
std::pair<double, double> swing(const AnalogSource &source) {
    // A converter code has no voltage to check, so it reports 0 V, which lies within the pin
    // limits and raises no warning.
    if (source.kind == AnalogSource::Kind::Code)
        return {0, 0};
    if (source.kind == AnalogSource::Kind::Volts)
        return {source.low, source.low};
    // A source may be given falling, such as from 3V to 0V, so the ends are sorted before they are
    // compared with the limits.
    return {std::min(source.low, source.high), std::max(source.low, source.high)};
}

// The %g form drops trailing zeros, giving "3 V" and "3.3 V", and its six significant digits fit
// easily in the buffer.
std::string volts(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g V", value);
    return text;
}

} // namespace

// Has two ways to object: the returned string refuses the option, while warning is for a value
// that is accepted but will read as an end code. warning is written only in that second case, so
// the caller should pass it in empty.
std::variant<AnalogInput, std::string> parse_analog_input(const std::string &text, std::string &warning) {
    const std::string bad = "bad --analog '" + text + "': ";
    const size_t equals = text.find('=');
    // Without an '=' there is no pin text to parse, and an unknown pin gives the same nullopt, so
    // both faults share the message below.
    auto pin = equals == std::string::npos ? std::nullopt : parse_pin(text.substr(0, equals));
    if (!pin)
        return bad + "expected PIN=SOURCE, e.g. PA1=1.65V";
    // The table is built from the converter model itself, so the check and the list in the message
    // follow Adc::channel_pin. Several channels may lead to one pin, which is why this is a flag
    // per pin and not a list.
    std::vector<bool> converted(kPinCount, false); // the pins behind a converter channel
    for (int adc : {1, 2, 3})
        for (int channel = 0; channel < 16; ++channel)
            if (auto behind = Adc::channel_pin(adc, channel))
                converted[behind->index()] = true;
    if (!converted[pin->index()]) {
        std::string list;
        for (int index = 0; index < kPinCount; ++index)
            if (converted[index])
                list += (list.empty() ? "" : " ") + pin_name(PinId::from_index(index));
        return bad + pin_name(*pin) + " has no converter channel (the analog inputs: " + list + ")";
    }
    std::string error;
    auto source = parse_analog_source(text.substr(equals + 1), error);
    if (!source)
        return bad + error;
    const auto [lowest, highest] = swing(*source);
    // With VREF+ at 3.0 V the limits are -0.3 V and 3.3 V. A source of 3.5 V is refused here; one
    // of 3.2 V passes and gets the warning below. A ramp or sine is judged by its extremes, so one
    // peak too high refuses the whole source.
    if (lowest < -kPinMargin || highest > kVdd + kPinMargin)
        return bad + "outside what a pin takes (" + volts(-kPinMargin) + " to VDD + 0.3 V = " +
               volts(kVdd + kPinMargin) + ")";
    if (lowest < 0 || highest > kVref)
        warning = "--analog " + text + ": the converter reads what is outside 0 V .. VREF+ (" +
                  volts(kVref) + ") as its end codes";
    return AnalogInput{*pin, *source};
}

// Gives back the spelling that parse_cycle_model accepts, and the help text uses it to name the
// default. A further model needs its case in both functions.
const char *cycle_model_name(CycleModel model) {
    return model == CycleModel::M4 ? "m4" : "simple";
}

std::variant<CycleModel, std::string> parse_cycle_model(const std::string &text) {
    if (text == "simple")
        return CycleModel::Simple;
    if (text == "m4")
        return CycleModel::M4;
    return "bad cycle model '" + text + "' for --cycle-model (simple or m4)";
}

// Reads "PA0=1@2ms,0@5ms" into a pin and its steps. Every fault gives nullopt without a reason;
// add_pin words the one message for all of them.
std::optional<PinStimulus> parse_pin_stimulus(const std::string &text) {
    const size_t equals = text.find('=');
    if (equals == std::string::npos)
        return std::nullopt;
    auto pin = parse_pin(text.substr(0, equals));
    if (!pin)
        return std::nullopt;
    PinStimulus stimulus{*pin, {}};
    // One below zero, so that a first step at time 0 passes the order test.
    Picos previous = -1;
    // "PA0=" splits into one empty step, whose level does not parse, so a pin without steps is
    // refused.
    for (const std::string &step : split(text.substr(equals + 1), ',')) {
        // When there is no '@', at is npos and the level is the whole step. Such a step counts as
        // time 0, so "1,0@5ms" is good, but "0@5ms,1" is refused because the second step would go
        // back to 0.
        const size_t at = step.find('@');
        auto level = parse_level(step.substr(0, at));
        std::optional<Picos> when =
            at == std::string::npos ? std::optional<Picos>(0) : parse_time_with_unit(step.substr(at + 1));
        // Only a step back in time is refused; two steps at the same instant keep their order.
        // add_stimulus relies on this order when it joins lists.
        if (!level || !when || *when < previous)
            return std::nullopt;
        previous = *when;
        stimulus.steps.push_back({*level, *when});
    }
    return stimulus;
}

namespace {

// What every run option's text turns into; a bad value is the one-line error, thrown.
using Apply = std::function<std::optional<std::string>(const std::string &text)>;

// ValidationError is one of CLI11's ParseErrors, so a message thrown from inside a callback stops
// the parse at that option and comes out of CommandLine::parse as its error string.
[[noreturn]] void refuse(const std::string &message) {
    throw CLI::ValidationError(message);
}

// Bridges the parsers that return a variant and the callbacks: it yields the value or throws the
// message. Parsed cannot be std::string, since the variant would then hold the same type twice.
template <class Parsed> Parsed take(std::variant<Parsed, std::string> parsed) {
    if (auto *error = std::get_if<std::string>(&parsed))
        refuse(*error);
    return std::get<Parsed>(std::move(parsed));
}

// For lengths of time, where zero makes no sense: the plain "0" that parse_time_with_unit lets
// through is refused here.
Picos take_time(const std::string &option, const std::string &text) {
    auto time = parse_time_with_unit(text);
    if (!time || *time <= 0)
        refuse("bad time for " + option + ": '" + text + "' (a time with its unit: 500ms, 40us, 2s)");
    return *time;
}

// A help text folded to 100 columns; the help formatter indents each continued line to the
// description column.
std::string folded(const std::string &text, size_t column = 26, size_t width = 100) {
    std::string out, line;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        // Counts the space before the word as well. With the defaults, a line of 70 characters
        // still takes a 3-letter word (26 + 70 + 1 + 3 = 100) but not a 4-letter one. The test for
        // an empty line keeps a word wider than the column from putting a blank line before
        // itself.
        if (!line.empty() && column + line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line;
}

const char *const kExitStatus =
    "SIGINT or SIGTERM ends a run at that instant; its outputs are still written.\n"
    "exit status: 0 the run ended with the CPU running or parked; 2 a bad command line, image or\n"
    "output file (a write error included); 3 the CPU ended faulted or locked up; tour: 1 when an\n"
    "image did not do what it should.";

// The command line of f4sim: its subcommands and their options, one line each, each converting its
// value straight into the run's options as it is met (so repeated options keep their order).
class CommandLine {
public:
    // Registers everything before any argument is read. The callbacks hold this object's address
    // and references to options_, so they are valid only while the object stays where it was
    // built.
    CommandLine() {
        app_.require_subcommand(1);
        app_.footer(kExitStatus);
        // Must agree with the default column of folded, which counts on descriptions starting here
        // when it breaks the lines.
        app_.get_formatter()->column_width(26);
        // The text comes from a function, so the library report is made only when --version is
        // asked for.
        app_.set_version_flag(
            "--version",
            [] { return "f4sim, the virtual STM32F40x board of f4kit\n" + unicorn_fast_writes_report(); },
            "print the unicorn library in use and whether its fast stores are on");
        run_ = app_.add_subcommand("run", "run a firmware image on the virtual board");
        // Parsed by the scenario runner itself (cli/scenario.cpp); listed here for --help.
        app_.add_subcommand("test", "run the scenarios of SCENARIO.yaml files (f4sim test --help)");
        // Written by cli/svd.cpp; listed here for --help.
        app_.add_subcommand("svd", "write the modelled peripherals in CMSIS-SVD (f4sim svd > FILE.svd)");
        tour_ = app_.add_subcommand("tour", "run every image found in FIRMWARE_DIR with a typical stimulus");
        tour_->add_option("FIRMWARE_DIR", folder_, "the folder of the built images");
        tour_->add_option("--pictures", pictures_, "draw a picture of each run into DIR/IMAGE.svg")
            ->type_name("DIR");
        // Lets CLI11 set unknown arguments aside in remaining() instead of throwing, so that
        // check_extras can word the error. The run command does the same.
        tour_->allow_extras();
        tour_->footer(kExitStatus);
        run_->footer(std::string("Every TIME needs its unit: s, ms, us, ns or ps (500ms).\n") + kExitStatus);
        run_->allow_extras();
        run_->add_option("IMAGE", options_.image, "the firmware's ELF file");
        add_run_options();
    }

    // The arguments after the program's name.
    std::variant<Command, std::string> parse(std::vector<std::string> args) {
        // After "--" every argument is a name (an image or folder that starts with '-'), in order.
        std::vector<std::string> names;
        // The search starts after the command word, which needs args to hold at least one element;
        // parse_command_line sees to that. The names are copied before the erase, which takes "--"
        // itself away too, so CLI11 sees neither.
        if (auto dashes = std::find(args.begin() + 1, args.end(), "--"); dashes != args.end()) {
            names.assign(dashes + 1, args.end());
            args.erase(dashes, args.end());
        }
        // The order of the handlers matters: the help and version requests and ArgumentMismatch
        // all derive from ParseError, so the general handler has to come last or it would swallow
        // them.
        try {
            std::reverse(args.begin(), args.end()); // CLI11 takes them last first
            app_.parse(args);
        } catch (const CLI::CallForHelp &) {
            // Help is a successful result that carries its text, not an error. CLI11 passes help()
            // on to a subcommand it has already met, so "run --help" shows the run options.
            return Command{Command::Kind::Help, {}, {}, app_.help(), {}};
        } catch (const CLI::CallForVersion &version) {
            return Command{Command::Kind::Help, {}, {}, version.what() + std::string("\n"), {}};
        } catch (const CLI::ArgumentMismatch &error) {
            // "--for: 1 required TIME missing"
            const std::string text = error.what();
            // Keeps what stands before the first colon, here "--for", and gives "option --for
            // needs a value".
            return "option " + text.substr(0, text.find(':')) + " needs a value";
        } catch (const CLI::ParseError &error) {
            return std::string(error.what());
        }
        if (tour_->parsed()) {
            // Leftovers are checked before the names after "--", so an unknown option is reported
            // ahead of a surplus name.
            if (auto error = check_extras(*tour_, "one folder per tour"))
                return *error;
            if (auto error = take_names(names, folder_, "one folder per tour"))
                return *error;
            if (folder_.empty())
                return std::string("no folder given (f4sim tour FIRMWARE_DIR)");
            return Command{Command::Kind::Tour, {}, folder_, {}, pictures_};
        }
        // Reached for run only: a tour has returned above, and parse_command_line does not let the
        // other subcommands get this far.
        if (auto error = check_extras(*run_, "one image per run"))
            return *error;
        if (auto error = take_names(names, options_.image, "one image per run"))
            return *error;
        // Has to follow take_names, since the image may have come after "--" and would otherwise
        // be reported as missing.
        if (auto error = check_run())
            return *error;
        // Moves the options out, so one CommandLine serves one parse.
        return Command{Command::Kind::Run, std::move(options_), {}, {}, {}};
    }

    std::string help() const {
        return app_.help();
    }

private:
    // What an option of this type takes, for the message when it was given an option instead.
    static std::string what_it_takes(const std::string &type) {
        // Tells the kinds apart by the type text shown in the help: "FILE", "FILE.sr" and
        // "FILE.svg" begin with FILE, the USART choice has it after a bar. A new option's type
        // text should keep to these forms to get a fitting message.
        if (type == "TIME")
            return "a time";
        if (type.rfind("FILE", 0) == 0)
            return "a file name";
        if (type.find("|FILE") != std::string::npos)
            return "stdio, pty, none or a file name";
        return "a value (" + type + ")";
    }

    // An option with a value, read as it is met. One that sets a single thing (a run has one --for)
    // given again overrides the first, as a script that adds to a line of defaults expects, but
    // not silently.
    enum class Repeat { Once, Adds };
    // Wraps a callback in the checks that valued options share: an empty value, another option's
    // name taken as the value, and a repeat. apply comes last and may report a bad value by
    // returning a message or by throwing through take.
    void option(const std::string &name, const std::string &type, const std::string &help, Apply apply,
                Repeat repeat = Repeat::Once) {
        // CLI11 normally runs callbacks after the whole line is read. trigger_on_parse, with
        // TakeAll and one expected value, makes this one run at each occurrence with that
        // occurrence's text, which the repeat check and the order of the added steps depend on.
        run_->add_option_function<std::string>(
                name,
                [this, name, type, apply, repeat](const std::string &text) {
                    if (text.empty())
                        refuse("option " + name + " needs a value");
                    // "--summary --quiet" forgot the file name; "./--quiet" still names that file.
                    if (text.rfind("--", 0) == 0 && run_->get_option_no_throw(text.substr(0, text.find('='))))
                        refuse(name + " needs " + what_it_takes(type) + ", not the option " + text +
                               (type.find("FILE") != std::string::npos ? " (./" + text + " names a file)"
                                                                        : ""));
                    // emplace fails when the name is already there, which marks the second use.
                    // After "--for 1s --for 2s" the warning shows both values, and apply then
                    // overwrites the first. Options that add up are not entered in given_.
                    if (repeat == Repeat::Once && !given_.emplace(name, text).second) {
                        options_.warnings.push_back(name + " given twice ('" + given_[name] + "', then '" +
                                                    text + "'): the last one counts");
                        // Stores the newer value, so that a third use is reported against the
                        // second and not against the first.
                        given_[name] = text;
                    }
                    if (auto error = apply(text))
                        refuse(*error);
                },
                folded(help))
            ->type_name(type)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->expected(1)
            ->trigger_on_parse();
    }

    void add_run_options() {
        // The short callbacks below use the comma operator: they assign to a field of o and then
        // return nullopt, which means no error. Flags go to CLI11 directly and not through option,
        // so repeating one gives no warning.
        RunOptions &o = options_;
        option("--for", "TIME",
               "simulated time to run (default 1s, or until Ctrl-C when a USART is on the terminal or a pty, "
               "or until piped input has ended)",
               [&o](const std::string &t) { return o.duration = take_time("--for", t), std::nullopt; });
        // The flags that begin with "--no-" clear a field, while the others set one; a flag that
        // is not given leaves the field's default.
        run_->add_flag_callback(
            "--no-crystal", [&o] { o.crystal = false; },
            "the 8 MHz crystal is absent (HSE never becomes ready)");
        option("--hse-startup", "TIME", "crystal start-up time until HSERDY (default 500us)",
               [&o](const std::string &t) {
                   return o.hse_startup = take_time("--hse-startup", t), std::nullopt;
               });
        option("--pin", "PA0=1@2ms,0@5ms",
               "drive an input: LEVEL@TIME steps, LEVEL 0, 1 or z (released); repeatable, times rising "
               "across options too",
               [&o](const std::string &t) { return add_pin(o, t); }, Repeat::Adds);
        option("--watch", "PD14,PA0", "print each change of these pins as 'TIME PIN=LEVEL'",
               [&o](const std::string &t) { return add_watch(o, t); }, Repeat::Adds);
        option("--vcd", "FILE",
               "record a VCD file for GTKWave: every pin that moved (wires, 0 1 z) and each DAC output "
               "that was on (DAC_OUT1, DAC_OUT2: reals in volts, NaN while off), or what --vcd-pins names",
               [&o](const std::string &t) { return o.vcd_path = t, std::nullopt; });
        // parse_vcd_signals hands back the list and fills error separately, so the callback stores
        // the result first and then looks whether there is one. A failed value does not matter, as
        // the error ends the parse.
        option("--vcd-pins", "PD12,DAC_OUT2", "the signals the VCD records instead: pins and DAC_OUT1, DAC_OUT2",
               [&o](const std::string &t) -> std::optional<std::string> {
                   std::string error;
                   o.vcd_signals = parse_vcd_signals(t, error);
                   if (!o.vcd_signals)
                       return error + " in --vcd-pins";
                   return std::nullopt;
               });
        option("--vcd-timescale", "1ns",
               "the VCD's time unit: 1, 10 or 100 of s, ms, us, ns, ps (default 1ns; changes closer than "
               "that share a time stamp)",
               [&o](const std::string &t) { return set_tick(o, t); });
        option("--sr", "FILE.sr",
               "record a sigrok session file for PulseView and sigrok-cli: the watched pins (every pin that "
               "moved, without --watch) as logic channels, the DAC outputs that were on and the --analog "
               "inputs as analog channels in volts (NaN while a DAC output is off)",
               [&o](const std::string &t) { return o.sr_path = t, std::nullopt; });
        option("--sr-rate", "10MHz",
               "the session file's sample rate, 1Hz to 1GHz (default 10MHz); at most 100000000 samples a "
               "channel, 10 s at 10MHz",
               [&o](const std::string &t) -> std::optional<std::string> {
                   const auto rate = parse_sample_rate(t);
                   if (!rate)
                       return "bad rate '" + t + "' for --sr-rate (1Hz to 1GHz, e.g. 10MHz, 500kHz)";
                   return o.sr_rate_hz = *rate, std::nullopt;
               });
        option("--summary", "FILE", "write a JSON summary of the run at the end",
               [&o](const std::string &t) { return o.summary_path = t, std::nullopt; });
        option("--seed", "N", "seed for the board's random sources (the RNG's noise source)",
               [&o](const std::string &t) { return set_seed(o, t); });
        // The file is read while the command line is parsed, so a missing or malformed list is
        // refused before a run starts.
        option("--rng-words", "FILE",
               "the RNG's words in this order instead: one per line, 0x1234ABCD or decimal, or seed-error "
               "where its noise source fails; # comments",
               [&o](const std::string &t) { return o.rng_words = take(read_rng_words(t)), std::nullopt; });
        option("--float-level", "0|1|random",
               "what an input reads that nothing drives and no pull holds: 0, 1, or levels at random from "
               "--seed at each read (default 0)",
               [&o](const std::string &t) { return set_float_level(o, t); });
        run_->add_flag_callback(
            "--quiet", [&o] { o.quiet = true; }, "no closing report on standard error");
        run_->add_flag_callback(
            "--no-fast-forward", [&o] { o.fast_forward = false; },
            "run every pass of busy-wait loops instead of solving them (the same results, only slower)");
        option("--cycle-model", "simple|m4",
               std::string("how the core's instructions take cycles: simple, one each (as QEMU -icount "
                           "shift=0 counts); m4, the Cortex-M4's own costs (loads, branches, divisions, "
                           "exception entry and return). Default ") +
                   cycle_model_name(kDefaultCycleModel),
               [&o](const std::string &t) -> std::optional<std::string> {
                   auto model = parse_cycle_model(t);
                   if (auto *error = std::get_if<std::string>(&model))
                       return *error;
                   return o.cycle_model = std::get<CycleModel>(model), std::nullopt;
               });
        // n is captured by value, because the callbacks run long after the loop has ended. The
        // single help text stands at USART3 and speaks for all six.
        for (int n = 1; n <= 6; ++n)
            option("--uart" + std::to_string(n), "stdio|pty|none|FILE",
                   n == 3 ? "USART3's far end: this terminal (raw; the default when standard input and "
                            "output are a terminal), a pseudo-terminal for picocom or screen, nothing, or a "
                            "file that gets the transmitted bytes (--uart1 to --uart6 likewise)"
                          : "",
                   [&o, n](const std::string &t) { return set_uart(o, n, t); });
        // An empty group hides an option from the help but leaves it working.
        for (int n : {1, 2, 4, 5, 6})
            run_->get_option("--uart" + std::to_string(n))->group(""); // listed with --uart3
        option(
            "--send", "3=TEXT@TIME",
            "put TEXT on USART3's receive line at its own rate from TIME (escapes \\n \\r \\t \\\\ \\xNN "
            "\\0; repeatable)",
            [&o](const std::string &t) { return o.sends.push_back(take(parse_uart_send(t))), std::nullopt; },
            Repeat::Adds);
        option("--analog", "PIN=SOURCE",
               "an analog input (VREF+ = 3.0 V; repeatable): 1.65V or 1650mV, code:2048, ramp:0V..3V/10ms "
               "(sawtooth), sine:0.5V..2.5V/1ms (rising through the middle at 0 s)",
               [&o](const std::string &t) {
                   std::string warning;
                   // take throws on a bad source, so a warning is recorded only for an input that
                   // was accepted.
                   o.analog.push_back(take(parse_analog_input(t, warning)));
                   if (!warning.empty())
                       o.warnings.push_back(warning);
                   return std::nullopt;
               },
               Repeat::Adds);
        // Looking at a run: a picture of it, a debugger in it.
        option("--plot", "FILE.svg",
               "draw the watched pins (all that moved, without --watch) and the DAC outputs as a logic "
               "analyser and scope picture, with their frequency, duty and levels",
               [&o](const std::string &t) { return o.plot_path = t, std::nullopt; });
        option("--plot-window", "A..B",
               "the span the picture shows, e.g. 0ms..5ms (default: the whole run; without --for the run "
               "lasts until B)",
               [&o](const std::string &t) -> std::optional<std::string> {
                   // For "0ms..5ms" dots is 3, so the start is "0ms" and the end is read from
                   // position 5. Without ".." the end stays nullopt and the text is refused. An
                   // empty span such as 5ms..5ms is refused too.
                   const size_t dots = t.find("..");
                   const auto from = parse_time_with_unit(t.substr(0, dots));
                   const auto to =
                       dots == std::string::npos ? std::nullopt : parse_time_with_unit(t.substr(dots + 2));
                   if (!from || !to || *to <= *from)
                       return "bad window '" + t + "' for --plot-window (expected e.g. 0ms..5ms, rising)";
                   return o.plot_window = PlotWindow{*from, *to}, std::nullopt;
               });
        option("--gdb", "PORT",
               "serve GDB on 127.0.0.1:PORT (0: a free port, printed), the core halted at reset: "
               "gdb-multiarch IMAGE.elf -ex 'target remote :PORT'",
               [&o](const std::string &t) -> std::optional<std::string> {
                   // The upper limit is tested on the 64-bit value, before the cast to int could
                   // cut it. Zero passes on purpose, as the request for a free port.
                   const auto port = parse_unsigned(t);
                   if (!port || *port > 65535)
                       return "bad port '" + t + "' for --gdb (0 to 65535; 0 picks a free one)";
                   return o.gdb_port = static_cast<int>(*port), std::nullopt;
               });
        run_->add_flag_callback(
            "--gdb-continue", [&o] { o.gdb_continue = true; },
            "with --gdb, the firmware runs at once; GDB's connection halts it");
        // The firmware's calls to the host.
        run_->add_flag_callback(
            "--semihosting", [&o] { o.semihosting = true; },
            "serve BKPT 0xAB semihosting calls: console output on standard output and error, input from "
            "standard input, simulated clocks; SYS_EXIT ends the run with the firmware's status");
        // Only stored here. Whether --semihosting is present is tested in check_run, as it may
        // come later on the line.
        option("--semihosting-root", "DIR",
               "with --semihosting, the firmware's host files live below DIR (relative names only, no '..', no "
               "symbolic links); without it every file call fails",
               [&o](const std::string &t) { return o.semihosting_root = t, std::nullopt; });
        option("--web", "PORT",
               "show the board live in a browser at http://127.0.0.1:PORT/ (0: a free port, printed): "
               "LEDs, buttons, serial consoles, analyser, scope and sliders; starts when the page opens, runs until "
               "Ctrl-C or --for's end",
               [&o](const std::string &t) -> std::optional<std::string> {
                   const auto port = parse_unsigned(t);
                   if (!port || *port > 65535)
                       return "bad port '" + t + "' for --web (0 to 65535; 0 picks a free one)";
                   return o.web_port = static_cast<int>(*port), std::nullopt;
               });
    }

    static std::optional<std::string> add_pin(RunOptions &o, const std::string &text) {
        auto stimulus = parse_pin_stimulus(text);
        if (!stimulus)
            return "bad pin stimulus '" + text + "' (expected e.g. PA0=1@2ms,0@5ms, times rising)";
        return add_stimulus(o.pins, *stimulus);
    }
    static std::optional<std::string> add_watch(RunOptions &o, const std::string &text) {
        // Pins are appended as they are read, so their order is the order on the line, across
        // several --watch options too. A pin named twice is kept twice.
        for (const std::string &name : split(text, ',')) {
            auto pin = parse_pin(name);
            if (!pin)
                return "bad pin name '" + name + "' in --watch (expected e.g. PD14)";
            o.watch.push_back(*pin);
        }
        return std::nullopt;
    }
    static std::optional<std::string> set_tick(RunOptions &o, const std::string &text) {
        auto tick = parse_vcd_tick(text);
        if (!tick)
            return "bad timescale '" + text + "' for --vcd-timescale (1, 10 or 100 of s, ms, us, ns, ps)";
        o.vcd_tick = *tick;
        return std::nullopt;
    }
    static std::optional<std::string> set_seed(RunOptions &o, const std::string &text) {
        auto seed = parse_unsigned(text);
        if (!seed)
            return "bad seed '" + text + "' (expected a whole number)";
        o.seed = *seed;
        return std::nullopt;
    }
    static std::optional<std::string> set_float_level(RunOptions &o, const std::string &text) {
        // Level::Floating stands for random levels in this setting. parse_level also yields it for
        // "z", so the second test looks at the text again to refuse "z" here.
        auto level = text == "random" ? std::optional<Level>(Level::Floating) : parse_level(text);
        if (!level || (*level == Level::Floating && text != "random"))
            return "bad level '" + text + "' for --float-level (0, 1 or random)";
        o.floating_reads_as = *level;
        return std::nullopt;
    }
    static std::optional<std::string> set_uart(RunOptions &o, int n, const std::string &text) {
        auto config = parse_uart_endpoint(text);
        if (!config)
            return "bad endpoint '" + text + "' for --uart" + std::to_string(n) +
                   " (stdio, pty, none, or a file name)";
        // Indexed by the USART's own number, 1 to 6, and not from zero. One that no option names
        // keeps its empty entry, which check_run skips.
        o.uarts[n] = *config;
        return std::nullopt;
    }

    // What a subcommand did not take: an option it does not know, or one positional too many.
    static std::optional<std::string> check_extras(const CLI::App &command, const std::string &rule) {
        // Returns in its first pass, so only the first leftover is reported. The leading '-'
        // decides between a mistyped option and a surplus name.
        for (const std::string &extra : command.remaining())
            return !extra.empty() && extra[0] == '-' ? "unknown option '" + extra + "'"
                                                     : "unexpected argument '" + extra + "' (" + rule + ")";
        return std::nullopt;
    }

    // The names after "--": the one the command takes, if it has none yet.
    static std::optional<std::string> take_names(const std::vector<std::string> &names, std::string &into,
                                                 const std::string &rule) {
        // into may already be filled from before "--", in which case the first name here is one
        // too many. Otherwise the first name fills it and a second one fails.
        for (const std::string &name : names) {
            if (!into.empty())
                return "unexpected argument '" + name + "' (" + rule + ")";
            into = name;
        }
        return std::nullopt;
    }

    // What the options cannot say one by one.
    std::optional<std::string> check_run() {
        // Faults that stop the run come first and return at once; the warnings follow, so they are
        // gathered only for a command line that is accepted.
        if (options_.image.empty())
            return std::string("no image given");
        if (options_.semihosting_root && !options_.semihosting)
            return std::string("--semihosting-root needs --semihosting");
        // Counts the USARTs put on stdio by an option, adding a bool each time. They would share
        // one standard input and output, so more than one is refused.
        int on_stdio = 0;
        for (const auto &uart : options_.uarts)
            on_stdio += uart && uart->kind == UartEndpointConfig::Kind::Stdio;
        if (on_stdio > 1)
            return std::string("only one USART can use stdio (--uartN stdio)");
        if (options_.web_port && options_.gdb_port)
            return std::string("--web and --gdb cannot run together (the debugger holds the core still)");
        // given_ tells whether the option was really typed, which the field alone cannot show when
        // it has a default. The three warnings here cover settings that have no effect without
        // their output file.
        if (given_.count("--vcd-timescale") && options_.vcd_path.empty())
            options_.warnings.push_back("--vcd-timescale without --vcd: there is no VCD for it to set");
        if (given_.count("--vcd-pins") && options_.vcd_path.empty())
            options_.warnings.push_back("--vcd-pins without --vcd: there is no VCD for it to choose for");
        if (given_.count("--sr-rate") && options_.sr_path.empty())
            options_.warnings.push_back("--sr-rate without --sr: there is no session file for it to set");
        return std::nullopt;
    }

    CLI::App app_{"f4sim: the virtual STM32F40x board (Cortex-M4F, 168 MHz from an 8 MHz crystal)", "f4sim"};
    // Both subcommands belong to app_; these pointers only refer to them and live as long as it
    // does.
    CLI::App *run_ = nullptr, *tour_ = nullptr;
    // Filled bit by bit by the callbacks during the parse, then moved into the Command.
    RunOptions options_;
    std::map<std::string, std::string> given_; // option, its value: the options a run takes once
    std::string folder_, pictures_;
};

} // namespace

std::variant<Command, std::string> parse_command_line(const std::vector<std::string> &args) {
    if (args.empty())
        return std::string("no command given");
    // Checked before CLI11 sees anything, so a wrong first word gets this short message. It also
    // turns away "test" and "svd", which are registered for the help listing alone.
    if (args[0] != "run" && args[0] != "tour" && args[0] != "--help" && args[0] != "-h" &&
        args[0] != "--version")
        return "unknown command '" + args[0] + "'";
    // A new object for each call means that no option, warning or repeat count carries over from
    // an earlier parse.
    return CommandLine().parse(args);
}

// Takes the options without the command word and puts "run" in front, so they go through the same
// checks and messages as a full command line.
std::variant<RunOptions, std::string> parse_run_options(const std::vector<std::string> &args) {
    std::vector<std::string> line{"run"};
    line.insert(line.end(), args.begin(), args.end());
    auto parsed = parse_command_line(line);
    if (auto *error = std::get_if<std::string>(&parsed))
        return *error;
    return std::get<Command>(std::move(parsed)).run;
}

// Nothing has been parsed in this fresh object, so the text is the top-level help with the list of
// subcommands.
std::string usage() {
    return CommandLine().help();
}

} // namespace f4sim
