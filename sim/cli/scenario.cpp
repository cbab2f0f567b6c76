/*
 * Runs firmware scenarios written in YAML against a simulated board and reports the results as
 * text and, on request, as JUnit XML. test_command() reads its options, then loads all the files
 * before it starts a board, so a mistake in a late file stops the run before time is spent on the
 * early ones. Loading turns each YAML step into a checked Step, and run_scenario() replays the
 * steps in order on a fresh TestBoard until one fails. A FileError carries load mistakes and ends
 * the command with status 2, while an Outcome carries one scenario's result and lets the rest go
 * on. Running trusts what parsing checked: optional fields are dereferenced and regular
 * expressions rebuilt without new checks.
 */
#include "scenario.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <sys/mman.h>
#include <unistd.h>

#include "../core/semihosting.hpp"
#include "../core/text.hpp"
#include "../include/f4sim/testing.hpp"
#include "../probe/summary.hpp"
#include "commands.hpp"
#include "options.hpp"

namespace f4sim {

namespace {

// A bad file: "blinker.yaml:12: unknown step 'drvie' (drive, send, wait or expect)".
struct FileError {
    std::string text;
};

// How far a measurement may lie from the expected value. When relative is false, value is absolute
// and in base units (Hz, V, a duty from 0 to 1, or a plain count), so "5mV" is stored as 0.005.
struct Tolerance {
    double value = 0;
    bool relative = false; // a share of the expected value ("1%")
};

// One step in a flat form: kind decides which of the other fields mean anything. parse_step()
// fills the fields its kind needs and run_scenario() reads the same ones, so a new kind has to be
// added to both.
struct Step {
    enum class Kind {
        Drive,
        Analog,
        Send,
        WaitTime,
        WaitSerial,
        WaitPin,
        ExpectPin,
        ExpectDac,
        ExpectSerial,
        ExpectCpu,
        ExpectExit,
        ExpectConsole
    } kind = Kind::Drive;
    // Counted from 1, for failure messages.
    int line = 0;
    PinId pin{0, 0};
    Level level = Level::Low;
    std::string text; // serial text, a regular expression, an analog source, a CPU state
    // The USART used when a step names none is 3. The channel stays 0 except in a DAC step, where
    // parsing limits it to 1 or 2.
    int usart = 3, channel = 0;
    Picos time = 0; // a wait's time or limit
    // None in a WaitPin step means the wait is for expect_level, which parsing then guarantees to
    // be set.
    enum class Edge { None, Rising, Falling, Any } edge = Edge::None;
    // An empty optional means the file did not ask for that check, which differs from asking for
    // 0: "edges: 0" demands that the pin never moved.
    std::optional<Level> expect_level;
    std::optional<double> frequency, duty, volts;
    std::optional<int> edges, code, exit_status;
    // Left empty when the file gives none, because the default margin depends on what is measured
    // and is chosen in run_scenario().
    std::optional<Tolerance> tolerance;
};

// One scenario with its settings resolved: file-wide values are already merged in and image is the
// path handed to the board.
struct Scenario {
    std::string file, name, image;
    // Where the scenario starts, used for failures that belong to no step, such as an image that
    // does not load.
    int line = 0;
    bool semihosting = false;
    uint64_t seed = 1;
    bool crystal = true;
    std::vector<Step> steps;
};

std::string where(const std::string &file, const YAML::Node &node) {
    return file + ":" + std::to_string(node.Mark().line + 1);
}

// Does not return, so callers can use the checked value right after the call. The FileError passes
// through all the parsing functions and is caught in test_command().
[[noreturn]] void bad(const std::string &file, const YAML::Node &node, const std::string &what) {
    throw FileError{where(file, node) + ": " + what};
}

// Gives the raw text of a node. A key written without a value is present but null in YAML, so it
// passes a test like body["level"] and is turned down here rather than read as an empty string.
std::string scalar(const std::string &file, const YAML::Node &node, const std::string &what) {
    if (!node.IsScalar())
        bad(file, node, what + " must be a single value");
    return node.Scalar();
}

// A regular expression to match output with, checked here so a bad one is a line-numbered error.
std::string regular_expression(const std::string &file, const YAML::Node &node) {
    const std::string text = scalar(file, node, "a regular expression");
    try {
        // Built only to see whether it throws. run_scenario() compiles the same text with the same
        // default syntax when the step runs.
        std::regex check(text);
    } catch (const std::regex_error &error) {
        bad(file, node, "bad regular expression '" + text + "': " + error.what());
    }
    return text;
}

// A number with a unit from `units` (scale of each); a bare number only when `bare` is set.
std::optional<double> with_unit(const std::string &text,
                                std::initializer_list<std::pair<const char *, double>> units,
                                bool bare = false) {
    const char *start = text.c_str();
    char *end = nullptr;
    const double value = std::strtod(start, &end);
    // An unmoved end pointer means no digits were found. strtod() also accepts "inf" and "nan",
    // which would make later comparisons meaningless, so they are refused too.
    if (end == start || !std::isfinite(value))
        return std::nullopt;
    std::string unit(end);
    // Spaces between number and unit are allowed: "10 ms" leaves " ms", which becomes "ms". If
    // only spaces are left, the search gives npos and the whole string is erased, so the number
    // counts as bare.
    unit.erase(0, unit.find_first_not_of(' '));
    if (unit.empty())
        return bare ? std::optional<double>(value) : std::nullopt;
    // Units must match exactly, including case: "1.5kHz" with a scale of 1e3 gives 1500, while
    // "1.5khz" finds no entry and yields nothing.
    for (const auto &[name, scale] : units)
        if (unit == name)
            return value * scale;
    return std::nullopt;
}

// Reads a time through with_unit() in seconds and converts it to whole picoseconds. A bare number
// is refused, even 0, because its unit would be a guess.
Picos time_of(const std::string &file, const YAML::Node &node) {
    const std::string text = scalar(file, node, "a time");
    const auto seconds = with_unit(text, {{"s", 1}, {"ms", 1e-3}, {"us", 1e-6}, {"ns", 1e-9}, {"ps", 1e-12}});
    if (!seconds || *seconds < 0)
        bad(file, node, "bad time '" + text + "' (a number and its unit: s, ms, us, ns or ps)");
    // Rounded rather than truncated: decimal fractions such as 1e-6 are inexact in binary, and a
    // product just below a whole number would otherwise lose a picosecond.
    return static_cast<Picos>(std::llround(*seconds * static_cast<double>(kPicosPerSecond)));
}

PinId pin_of(const std::string &file, const YAML::Node &node) {
    const std::string text = scalar(file, node, "a pin");
    const auto pin = parse_pin(text);
    if (!pin)
        bad(file, node, "unknown pin '" + text + "' (PA0 to PI15)");
    return *pin;
}

// Reads a decimal whole number from low to high, both included. The name in what appears in the
// error, along with the permitted range.
int integer(const std::string &file, const YAML::Node &node, const std::string &what, int low, int high) {
    const std::string text = scalar(file, node, what);
    char *end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The end pointer must reach the end of the text, so "12a" and "1.5" fail instead of being
    // read as 12 and 1. Empty text needs its own test, since there the end pointer is already at
    // the terminator.
    if (text.empty() || *end || value < low || value > high)
        bad(file, node,
            "bad " + what + " '" + text + "' (a whole number " + std::to_string(low) + " to " +
                std::to_string(high) + ")");
    return static_cast<int>(value);
}

Level level_of(const std::string &file, const YAML::Node &node) {
    const std::string text = scalar(file, node, "a level");
    if (text == "0" || text == "low")
        return Level::Low;
    if (text == "1" || text == "high")
        return Level::High;
    if (text == "z")
        return Level::Floating;
    bad(file, node, "bad level '" + text + "' (0, 1 or z)");
}

// Every key of `map` must be one of `known`.
void only(const std::string &file, const YAML::Node &map, std::initializer_list<const char *> known,
          const std::string &what) {
    // Catches misspelt keys. Without this a "tolerence:" would be silently ignored and the
    // scenario would run with the default margin.
    for (const auto &entry : map) {
        const std::string key = entry.first.Scalar();
        if (std::none_of(known.begin(), known.end(), [&](const char *k) { return key == k; })) {
            std::string list;
            for (const char *k : known)
                list += (list.empty() ? "" : ", ") + std::string(k);
            // Reported at the key itself, so in a map spread over several lines the message points
            // at the wrong word and not at the start of the map.
            bad(file, entry.first, "unknown key '" + key + "' in " + what + " (" + list + ")");
        }
    }
}

// Reads either a share of the expected value or an absolute margin. The kind of step is not known
// here, so frequency and voltage units are both accepted and reduced to Hz or V.
Tolerance tolerance_of(const std::string &file, const YAML::Node &node) {
    const std::string text = scalar(file, node, "a tolerance");
    if (!text.empty() && text.back() == '%') {
        // The percent sign is cut off and no unit may remain: "1%" becomes {0.01, relative}, which
        // for an expected 2000 Hz allows 20 Hz either way.
        const auto share = with_unit(text.substr(0, text.size() - 1), {}, true);
        if (!share || *share < 0)
            bad(file, node, "bad tolerance '" + text + "'");
        return {*share / 100, true};
    }
    const auto value = with_unit(text, {{"Hz", 1}, {"kHz", 1e3}, {"MHz", 1e6}, {"V", 1}, {"mV", 1e-3}}, true);
    if (!value || *value < 0)
        bad(file, node, "bad tolerance '" + text + "' (e.g. 0.1%, 2Hz, 5mV, 0.01)");
    return {*value, false};
}

// Turns a one-key map such as "drive: {...}" into a Step. Each branch checks the key names first,
// then that the required ones are there, then their values, so the first error found is the one
// reported.
Step parse_step(const std::string &file, const YAML::Node &node) {
    if (!node.IsMap() || node.size() != 1)
        bad(file, node, "a step is one of drive, send, wait or expect, with its settings");
    const std::string kind = node.begin()->first.Scalar();
    const YAML::Node body = node.begin()->second;
    Step step;
    step.line = node.Mark().line + 1;
    // Called before the keys are looked up, because yaml-cpp throws its own, less helpful error
    // when a plain value is subscripted like a map.
    auto need_map = [&](const char *example) {
        if (!body.IsMap())
            bad(file, body, kind + " needs settings, e.g. " + example);
    };
    if (kind == "drive") {
        need_map("{pin: PA0, level: 1} or {pin: PA1, analog: 1.65V}");
        only(file, body, {"pin", "level", "analog"}, "drive");
        // The two negations are equal when both keys are missing or both are present, so exactly
        // one of level and analog gets through.
        if (!body["pin"] || (!body["level"] == !body["analog"]))
            bad(file, body, "drive needs a pin and either a level or an analog source");
        step.pin = pin_of(file, body["pin"]);
        if (body["level"]) {
            step.level = level_of(file, body["level"]);
        } else {
            // A level keeps the default kind, Drive; only an analog source changes it.
            step.kind = Step::Kind::Analog;
            step.text = scalar(file, body["analog"], "an analog source");
            std::string error;
            // Parsed here only to find mistakes early. The step keeps the text, and the board is
            // given that text when the step runs.
            if (!parse_analog_source(step.text, error))
                bad(file, body["analog"], "bad analog source '" + step.text + "': " + error);
        }
    } else if (kind == "send") {
        need_map("{text: \"hello\\r\", usart: 3}");
        only(file, body, {"text", "usart"}, "send");
        if (!body["text"])
            bad(file, body, "send needs its text");
        step.kind = Step::Kind::Send;
        step.text = scalar(file, body["text"], "the text");
        if (body["usart"])
            step.usart = integer(file, body["usart"], "USART", 1, 6);
    } else if (kind == "wait") {
        // The short form "wait: 10ms" has a plain value in place of a map. It returns at once
        // because none of the key checks below apply to it.
        if (body.IsScalar()) {
            step.kind = Step::Kind::WaitTime;
            step.time = time_of(file, body);
            return step;
        }
        need_map("10ms, {serial: \"hello\", within: 20ms} or {pin: PD14, edge: rising, within: 1s}");
        only(file, body, {"serial", "usart", "pin", "edge", "level", "within"}, "wait");
        // A limit is compulsory for waits on an event, so firmware that never produces it fails
        // the step instead of keeping the simulation running.
        if (!body["within"])
            bad(file, body, "wait needs a limit: within: TIME");
        step.time = time_of(file, body["within"]);
        if (body["serial"]) {
            step.kind = Step::Kind::WaitSerial;
            step.text = scalar(file, body["serial"], "the text");
            if (body["usart"])
                step.usart = integer(file, body["usart"], "USART", 1, 6);
        } else if (body["pin"]) {
            step.kind = Step::Kind::WaitPin;
            step.pin = pin_of(file, body["pin"]);
            if (body["level"])
                step.expect_level = level_of(file, body["level"]);
            const std::string edge = body["edge"] ? scalar(file, body["edge"], "an edge") : "";
            step.edge = edge == "rising"    ? Step::Edge::Rising
                        : edge == "falling" ? Step::Edge::Falling
                        : edge == "any"     ? Step::Edge::Any
                                            : Step::Edge::None;
            // None stands both for no edge key and for a word that was not recognised. The text
            // tells them apart: it is not empty in the second case.
            if (!edge.empty() && step.edge == Step::Edge::None)
                bad(file, body["edge"], "bad edge '" + edge + "' (rising, falling or any)");
            if (step.edge == Step::Edge::None && !step.expect_level)
                bad(file, body, "wait for a pin needs an edge or a level");
        } else {
            bad(file, body, "wait for what: serial text or a pin");
        }
    } else if (kind == "expect") {
        need_map("{pin: PD14, level: 1}");
        only(file, body,
             {"pin", "level", "frequency", "duty", "edges", "tolerance", "dac", "volts", "code", "serial",
              "usart", "cpu", "exit", "console"},
             "expect");
        if (body["tolerance"])
            step.tolerance = tolerance_of(file, body["tolerance"]);
        // The first subject found, in the order pin, dac, serial, console, cpu, exit, decides the
        // kind of the step.
        if (body["pin"]) {
            step.kind = Step::Kind::ExpectPin;
            step.pin = pin_of(file, body["pin"]);
            if (body["level"])
                step.expect_level = level_of(file, body["level"]);
            if (body["frequency"]) {
                const std::string text = scalar(file, body["frequency"], "a frequency");
                step.frequency = with_unit(text, {{"Hz", 1}, {"kHz", 1e3}, {"MHz", 1e6}});
                if (!step.frequency)
                    bad(file, body["frequency"],
                        "bad frequency '" + text + "' (a number and Hz, kHz or MHz)");
            }
            if (body["duty"]) {
                const std::string text = scalar(file, body["duty"], "a duty");
                const auto value = text.back() == '%' ? with_unit(text.substr(0, text.size() - 1), {}, true)
                                                      : with_unit(text, {}, true);
                if (!value)
                    bad(file, body["duty"], "bad duty '" + text + "' (0.25 or 25%)");
                // Stored as a fraction in both spellings, so "25%" and "0.25" both become 0.25 and
                // can be compared with the measured duty directly.
                step.duty = text.back() == '%' ? *value / 100 : *value;
            }
            if (body["edges"])
                step.edges = integer(file, body["edges"], "edge count", 0, 1 << 30);
            // Without this, a step naming only a pin would check nothing and pass.
            if (!step.expect_level && !step.frequency && !step.duty && !step.edges)
                bad(file, body, "expect for a pin needs a level, frequency, duty or edges");
        } else if (body["dac"]) {
            step.kind = Step::Kind::ExpectDac;
            step.channel = integer(file, body["dac"], "DAC channel", 1, 2);
            if (body["volts"]) {
                const std::string text = scalar(file, body["volts"], "a voltage");
                step.volts = with_unit(text, {{"V", 1}, {"mV", 1e-3}});
                if (!step.volts)
                    bad(file, body["volts"], "bad voltage '" + text + "' (1.25V or 1250mV)");
            }
            if (body["code"])
                step.code = integer(file, body["code"], "code", 0, 4095);
            if (body["frequency"]) {
                const std::string text = scalar(file, body["frequency"], "a frequency");
                step.frequency = with_unit(text, {{"Hz", 1}, {"kHz", 1e3}, {"MHz", 1e6}});
                if (!step.frequency)
                    bad(file, body["frequency"],
                        "bad frequency '" + text + "' (a number and Hz, kHz or MHz)");
            }
            if (!step.volts && !step.code && !step.frequency)
                bad(file, body, "expect for a DAC output needs volts, a code or a frequency");
        } else if (body["serial"]) {
            step.kind = Step::Kind::ExpectSerial;
            step.text = regular_expression(file, body["serial"]);
            if (body["usart"])
                step.usart = integer(file, body["usart"], "USART", 1, 6);
        } else if (body["console"]) {
            step.kind = Step::Kind::ExpectConsole;
            step.text = regular_expression(file, body["console"]);
        } else if (body["cpu"]) {
            step.kind = Step::Kind::ExpectCpu;
            step.text = scalar(file, body["cpu"], "a CPU state");
            // run_scenario() compares the word with what state_name() returns, so the spellings
            // here have to agree with it. A word outside the list is stopped now, as it could
            // never match.
            static const char *const states[] = {"running", "parked", "sleeping",
                                                 "faulted", "locked", "exited"};
            if (std::find(std::begin(states), std::end(states), step.text) == std::end(states))
                bad(file, body["cpu"],
                    "bad CPU state '" + step.text +
                        "' (running, parked, sleeping, faulted, locked or exited)");
        } else if (body["exit"]) {
            step.kind = Step::Kind::ExpectExit;
            step.exit_status = integer(file, body["exit"], "exit status", 0, 255);
        } else {
            bad(file, body, "expect what: a pin, a dac, serial, console, cpu or exit");
        }
    } else {
        bad(file, node.begin()->first, "unknown step '" + kind + "' (drive, send, wait or expect)");
    }
    return step;
}

// The folder part of a path: "tests/a.yaml" gives "tests", "a.yaml" gives "." and "/a.yaml" gives
// "/", where the slash is kept because an empty result would no longer mean the root.
std::string folder_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// Reads one file into scenarios that are ready to run. The top-level settings are applied to a
// template first, then each scenario copies the template and applies its own on top, so a
// scenario's setting wins over the file's.
std::vector<Scenario> load_file(const std::string &file, const std::string &firmware) {
    YAML::Node root;
    try {
        root = YAML::LoadFile(file);
    } catch (const YAML::BadFile &) {
        throw FileError{file + ": cannot open file"};
    } catch (const YAML::ParserException &error) {
        // Turned into a FileError here, while the file's name is at hand. The mark counts lines
        // from 0.
        throw FileError{file + ":" + std::to_string(error.mark.line + 1) + ": " + error.msg};
    }
    if (!root.IsMap())
        throw FileError{file + ":1: a scenario file is a map with image: and scenarios:"};
    only(file, root, {"image", "semihosting", "seed", "crystal", "scenarios"}, "the file");
    // An empty list is an error, so a file that tests nothing cannot look like a pass.
    if (!root["scenarios"] || !root["scenarios"].IsSequence() || root["scenarios"].size() == 0)
        bad(file, root, "no scenarios: (a list of them, each with a name and steps)");
    Scenario defaults;
    defaults.file = file;
    // Shared by the file level and the scenario level. It writes only the settings that are
    // present, which leaves the copied defaults in place for the others.
    auto settings = [&](const YAML::Node &map, Scenario &into) {
        if (map["image"]) {
            // Three ways to an image: a name ending in ".elf" is a path, taken relative to the
            // scenario file and not to the current directory; otherwise --firmware DIR turns
            // "blinker" into "DIR/blinker.elf"; otherwise find_built_image() looks it up, and an
            // empty result means it failed and has set error.
            const std::string image = scalar(file, map["image"], "the image");
            std::string error;
            if (image.size() > 4 && image.substr(image.size() - 4) == ".elf") // a file, beside the scenarios
                into.image = image[0] == '/' ? image : folder_of(file) + "/" + image;
            else if (!firmware.empty())
                into.image = firmware + "/" + image + ".elf";
            else if ((into.image = find_built_image(image, error)).empty())
                bad(file, map["image"], error);
        }
        if (map["semihosting"]) {
            const std::string on = scalar(file, map["semihosting"], "semihosting");
            if (on != "true" && on != "false")
                bad(file, map["semihosting"], "semihosting is true or false");
            into.semihosting = on == "true";
        }
        if (map["crystal"]) {
            const std::string on = scalar(file, map["crystal"], "crystal");
            if (on != "true" && on != "false")
                bad(file, map["crystal"], "crystal is true or false");
            into.crystal = on == "true";
        }
        if (map["seed"])
            into.seed = static_cast<uint64_t>(integer(file, map["seed"], "seed", 0, INT32_MAX));
    };
    settings(root, defaults);
    std::vector<Scenario> scenarios;
    for (const YAML::Node &entry : root["scenarios"]) {
        if (!entry.IsMap())
            bad(file, entry, "a scenario is a map with name: and steps:");
        only(file, entry, {"name", "image", "semihosting", "seed", "crystal", "steps"}, "a scenario");
        // A copy, so what one scenario sets does not leak into the next.
        Scenario scenario = defaults;
        scenario.line = entry.Mark().line + 1;
        scenario.name = entry["name"] ? scalar(file, entry["name"], "the name")
                                      : "scenario at line " + std::to_string(scenario.line);
        settings(entry, scenario);
        // Checked only after both levels were applied, since either may supply the image.
        if (scenario.image.empty())
            bad(file, entry, "no image: for this scenario (in it or at the top of the file)");
        if (!entry["steps"] || !entry["steps"].IsSequence())
            bad(file, entry, "a scenario needs steps: (a list)");
        for (const YAML::Node &step : entry["steps"])
            scenario.steps.push_back(parse_step(file, step));
        scenarios.push_back(std::move(scenario));
    }
    return scenarios;
}

// ---- running --------------------------------------------------------------------------------

std::string shown(const std::string &text) {
    std::string out;
    // Unsigned, so that a byte such as 0xA0 prints as two hex digits; a negative char would be
    // widened to an int with its upper bits set.
    for (const unsigned char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c < 0x20 || c >= 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    // The limit counts characters after escaping, so the cut can fall inside an escape.
    return out.size() > 200 ? out.substr(0, 200) + "..." : out;
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// Compares with the step's tolerance, or with fallback as a share of the expected value when there
// is none. With fallback 0.001 and 1000 Hz expected, 999 to 1001 Hz pass. Callers that want an
// absolute default pass a Tolerance of their own, and then fallback plays no part.
bool within(double measured, double expected, const std::optional<Tolerance> &tolerance, double fallback) {
    const double allowed = !tolerance            ? fallback * std::fabs(expected)
                           : tolerance->relative ? tolerance->value * std::fabs(expected)
                                                 : tolerance->value;
    // The tiny extra margin absorbs floating-point rounding, so a value right on the limit, or an
    // exact match with zero tolerance, is not refused for its last bits.
    return std::fabs(measured - expected) <= allowed + 1e-12;
}

const char *level_name(Level level) {
    return level == Level::High ? "1" : level == Level::Low ? "0" : "z";
}

// The result of one scenario. The failure text must begin with "line ", because test_command()
// cuts off those five characters to build a "file:12: ..." message.
struct Outcome {
    bool passed = true;
    std::string failure; // "line 12: ..."
    Picos simulated = 0;
};

// A pin's edges as they happen, for waits on one: a change to 1, or from 1 to 0 (a released pin
// reads as 0, so its release is no edge).
struct EdgeCounter {
    // All three are indexed by PinId::index(). The counts only grow, so a wait remembers them at
    // its start and looks for an increase.
    std::vector<int> rising, falling;
    std::vector<Level> last;
    EdgeCounter() : rising(kPinCount), falling(kPinCount), last(kPinCount, Level::Low) {}
    void record(const PinChange &change) {
        const int index = change.pin.index();
        // Floating is folded into Low, so a pin going from Low to Floating changes no count.
        const Level now = change.level == Level::High ? Level::High : Level::Low;
        if (now != last[index])
            (now == Level::High ? rising : falling)[index]++;
        last[index] = now;
    }
};

// Builds a board for one scenario and replays its steps. Waits advance the simulation, while
// expect steps look at the state reached so far. No state is kept between calls, so scenarios do
// not affect one another.
Outcome run_scenario(const Scenario &scenario, CycleModel model) {
    Outcome outcome;
    // Records a failed step; the loop below sees passed go false and stops before the next step,
    // as later checks would rest on a state that was not reached.
    auto fail = [&](const Step &step, const std::string &what) {
        outcome.passed = false;
        outcome.failure = "line " + std::to_string(step.line) + ": " + what;
    };
    // The console of the firmware's semihosting calls, kept in memory for `expect: {console: ...}`.
    const int console = scenario.semihosting ? ::memfd_create("f4sim-console", MFD_CLOEXEC) : -1;
    // The board configuration holds only a raw pointer to this object, so it is declared outside
    // the try block and outlives the board.
    std::unique_ptr<Semihosting> host;
    BoardConfig config;
    config.cycle_model = model;
    config.seed = scenario.seed;
    config.crystal = scenario.crystal;
    if (scenario.semihosting) {
        Semihosting::Config host_config;
        host_config.out_fd = host_config.err_fd = console;
        host_config.in_fd = -1;
        host = std::make_unique<Semihosting>(host_config);
        config.semihosting = host.get();
    }
    // Also declared before the board, whose trace listener keeps a reference to it.
    EdgeCounter edges;
    try {
        TestBoard board(scenario.image, config);
        // Takes the levels at the start before listening. Otherwise a pin that is already high
        // would be taken for low, and its first fall would not be counted.
        for (int index = 0; index < kPinCount; ++index)
            edges.last[index] =
                board->level(PinId::from_index(index)) == Level::High ? Level::High : Level::Low;
        board->trace().listeners.push_back([&edges](const PinChange &change) { edges.record(change); });
        for (const Step &step : scenario.steps) {
            if (!outcome.passed)
                break;
            switch (step.kind) {
            case Step::Kind::Drive:
                board->drive(step.pin, step.level);
                break;
            case Step::Kind::Analog:
                board.set_analog(pin_name(step.pin), step.text);
                break;
            case Step::Kind::Send:
                board.send_serial(step.text, step.usart);
                break;
            case Step::Kind::WaitTime:
                board.run_for(step.time);
                break;
            case Step::Kind::WaitSerial: {
                const size_t before = board.serial_output(step.usart).size();
                // A plain substring search, not a regular expression, and from the beginning of
                // the output: text that was already there when the step began satisfies the wait.
                const auto done = board.run_until(
                    [&] { return board.serial_output(step.usart).find(step.text, 0) != std::string::npos; },
                    step.time);
                if (!done)
                    fail(step, "waited " + format_time(step.time) + " s for \"" + shown(step.text) +
                                   "\" on USART" + std::to_string(step.usart) + "; it sent \"" +
                                   shown(board.serial_output(step.usart)) + "\"" +
                                   (before ? " (all of it)" : ""));
                break;
            }
            case Step::Kind::WaitPin: {
                const int index = step.pin.index();
                // Copied at the start of the wait, so edges from earlier steps do not satisfy it.
                // If 3 rises were counted before, the wait for a rising edge ends when the count
                // reaches 4. Counting also catches a pulse that is over by the time the condition
                // is looked at.
                const int rising = edges.rising[index], falling = edges.falling[index];
                const auto done = board.run_until(
                    [&] {
                        switch (step.edge) {
                        case Step::Edge::Rising:
                            return edges.rising[index] > rising;
                        case Step::Edge::Falling:
                            return edges.falling[index] > falling;
                        case Step::Edge::Any:
                            return edges.rising[index] > rising || edges.falling[index] > falling;
                        default:
                            // Reached only when no edge was asked for, and parse_step() then
                            // insists on a level, so the dereference has a value. The real level
                            // is compared here, so waiting for z works although the edge counts
                            // treat z as low.
                            return board->level(step.pin) == *step.expect_level;
                        }
                    },
                    step.time);
                if (!done)
                    fail(step, "waited " + format_time(step.time) + " s for " + pin_name(step.pin) +
                                   (step.edge == Step::Edge::None
                                        ? std::string(" to be ") + level_name(*step.expect_level)
                                        : std::string(" to change")) +
                                   "; it stayed " + level_name(board->level(step.pin)));
                break;
            }
            case Step::Kind::ExpectPin: {
                const PinMeasurement m = board->trace().measure(step.pin);
                // Every requested property is checked and each mismatch adds "; " and a text, so
                // one failure can report a wrong level and a wrong duty together.
                std::string problems;
                const std::string name = pin_name(step.pin);
                if (step.expect_level && board->level(step.pin) != *step.expect_level)
                    problems += "; " + name + " is " + level_name(board->level(step.pin)) + ", not " +
                                level_name(*step.expect_level);
                // A pin without a measurable frequency fails instead of being skipped. The default
                // margin is 0.1% of the expected value.
                if (step.frequency &&
                    (!m.frequency_hz || !within(*m.frequency_hz, *step.frequency, step.tolerance, 0.001)))
                    problems +=
                        "; " + name + " at " +
                        (m.frequency_hz ? number(*m.frequency_hz) + " Hz" : std::string("no frequency")) +
                        ", expected " + number(*step.frequency) + " Hz";
                // The default margin is absolute here, 0.001 of a full period: an expected 0.25
                // accepts 0.249 to 0.251. A tolerance written as "1%" is still a share of the
                // expected duty, so for 0.25 it allows 0.0025.
                if (step.duty &&
                    (!m.duty || !within(*m.duty, *step.duty,
                                        step.tolerance ? step.tolerance : Tolerance{0.001, false}, 0)))
                    problems += "; " + name + "'s duty " +
                                (m.duty ? number(*m.duty) : std::string("unknown")) + ", expected " +
                                number(*step.duty);
                // An empty Tolerance allows no difference, so the count must be exact unless the
                // step gives a margin; 100 edges with "10%" accepts 90 to 110.
                if (step.edges &&
                    !within(m.edges, *step.edges, step.tolerance ? step.tolerance : Tolerance{}, 0))
                    problems += "; " + name + " had " + std::to_string(m.edges) + " edges, expected " +
                                std::to_string(*step.edges);
                // Drops the "; " in front of the first problem.
                if (!problems.empty())
                    fail(step, problems.substr(2) + " (at " + format_time(board.now()) + " s)");
                break;
            }
            case Step::Kind::ExpectDac: {
                const AnalogMeasurement m = board.measure_dac(step.channel);
                const double volts = board.dac_volts(step.channel);
                std::string problems;
                // Only the first problem is reported, in the order never enabled, code, volts,
                // frequency. A channel that was never on fails whatever was expected, so "volts:
                // 0V" cannot pass on an unused output.
                if (!m.enabled_ever)
                    problems = "DAC channel " + std::to_string(step.channel) + " was never on";
                else if (step.code &&
                         !within(m.last_code, *step.code, step.tolerance ? step.tolerance : Tolerance{}, 0))
                    problems = "DAC channel " + std::to_string(step.channel) + " at code " +
                               std::to_string(m.last_code) + ", expected " + std::to_string(*step.code);
                else if (step.volts && !within(volts, *step.volts,
                                               step.tolerance ? step.tolerance : Tolerance{0.001, false}, 0))
                    problems = "DAC channel " + std::to_string(step.channel) + " at " + number(volts) +
                               " V, expected " + number(*step.volts) + " V";
                else if (step.frequency && (!m.frequency_hz ||
                                            !within(*m.frequency_hz, *step.frequency, step.tolerance, 0.001)))
                    problems =
                        "DAC channel " + std::to_string(step.channel) + " at " +
                        (m.frequency_hz ? number(*m.frequency_hz) + " Hz" : std::string("no frequency")) +
                        ", expected " + number(*step.frequency) + " Hz";
                if (!problems.empty())
                    fail(step, problems);
                break;
            }
            case Step::Kind::ExpectSerial: {
                const std::string sent = board.serial_output(step.usart);
                // A search, so the expression may match anywhere in the output and need not cover
                // all of it.
                if (!std::regex_search(sent, std::regex(step.text)))
                    fail(step, "USART" + std::to_string(step.usart) + " sent \"" + shown(sent) +
                                   "\", which does not match /" + step.text + "/");
                break;
            }
            case Step::Kind::ExpectConsole: {
                std::string text;
                if (console >= 0) {
                    char buffer[4096];
                    ssize_t got;
                    // Reads from an explicit offset and leaves the descriptor's own position
                    // alone, so console writes after this step still go to the end. Starting at 0
                    // each time lets several console steps see the whole output.
                    for (off_t at = 0; (got = ::pread(console, buffer, sizeof buffer, at)) > 0; at += got)
                        text.append(buffer, static_cast<size_t>(got));
                }
                if (!std::regex_search(text, std::regex(step.text)))
                    fail(step, std::string(console < 0 ? "no console (semihosting: true is needed); " : "") +
                                   "the console has \"" + shown(text) + "\", which does not match /" +
                                   step.text + "/");
                break;
            }
            case Step::Kind::ExpectCpu: {
                const char *state = state_name(board->cpu().state());
                if (step.text != state)
                    fail(step, std::string("the CPU is ") + state + ", not " + step.text + " (at " +
                                   board->describe(board->cpu().pc()) + ")");
                break;
            }
            case Step::Kind::ExpectExit: {
                // Three separate cases, since each needs a different remedy: semihosting is off,
                // the firmware is still going, or it ended with another status.
                if (!host)
                    fail(step, "an exit status needs semihosting: true");
                else if (!host->exit_status())
                    fail(step, "the firmware has not exited (it is " +
                                   std::string(state_name(board->cpu().state())) + ")");
                else if (*host->exit_status() != *step.exit_status)
                    fail(step, "the firmware exited with status " + std::to_string(*host->exit_status()) +
                                   ", expected " + std::to_string(*step.exit_status));
                break;
            }
            }
        }
        // Set after a failed step too, so the report tells how far the simulation got. When the
        // image cannot be loaded, this is skipped and the time stays 0.
        outcome.simulated = board.now();
    } catch (const ImageError &error) {
        outcome.passed = false;
        outcome.failure = "line " + std::to_string(scenario.line) + ": " + error.what();
    }
    // Closed after the try block, when the board that could still write to it is gone.
    if (console >= 0)
        ::close(console);
    return outcome;
}

} // namespace

// Fills options from the arguments. On a mistake it returns false with error set, and options may
// then be partly filled. Options and files can be mixed in any order, and files keep the order
// given.
bool parse_test_options(const std::vector<std::string> &args, TestOptions &options, std::string &error) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // Fetches the argument after an option and moves i onto it, so the loop does not take it
        // for a file name. A missing or empty value sets error and gives null.
        auto value = [&](const char *name) -> const std::string * {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                error = std::string("option ") + name + " needs a value";
                return nullptr;
            }
            return &args[++i];
        };
        if (arg == "--junit") {
            const std::string *v = value("--junit");
            if (!v)
                return false;
            options.junit = *v;
        } else if (arg == "--firmware") {
            const std::string *v = value("--firmware");
            if (!v)
                return false;
            options.firmware = *v;
        } else if (arg == "--cycle-model") {
            const std::string *v = value("--cycle-model");
            if (!v)
                return false;
            const auto model = parse_cycle_model(*v);
            if (const auto *bad = std::get_if<std::string>(&model)) {
                error = *bad;
                return false;
            }
            options.cycle_model = std::get<CycleModel>(model);
        } else if (arg == "--shard") {
            const std::string *v = value("--shard");
            if (!v)
                return false;
            int k = 0, n = 0;
            char extra = 0;
            // Exactly two conversions must succeed. The third one catches trailing characters:
            // "2/4" gives 2 and is accepted, "2/4x" gives 3 and is refused. K counts from 1, so
            // 0/4 and 5/4 are out of range.
            if (std::sscanf(v->c_str(), "%d/%d%c", &k, &n, &extra) != 2 || n < 1 || k < 1 || k > n) {
                error = "bad shard '" + *v + "' for --shard (K/N with 1 <= K <= N, e.g. 2/4)";
                return false;
            }
            options.shard = k;
            options.shards = n;
        } else if (!arg.empty() && arg[0] == '-') {
            error = "unknown option '" + arg + "'";
            return false;
        } else {
            options.files.push_back(arg);
        }
    }
    if (options.files.empty()) {
        error = "no scenario file given (f4sim test SCENARIO.yaml...)";
        return false;
    }
    return true;
}

// Runs the whole test command and returns its exit status. A help flag anywhere wins over the
// other arguments, even wrong ones.
int test_command(const std::vector<std::string> &args) {
    if (std::find(args.begin(), args.end(), "--help") != args.end() ||
        std::find(args.begin(), args.end(), "-h") != args.end()) {
        std::printf("usage: f4sim test [--junit FILE] [--shard K/N] [--firmware DIR] [--cycle-model simple|m4]\n"
                    "                  SCENARIO.yaml...\n"
                    "Runs every scenario of the files, each on a fresh board, and prints one line each.\n"
                    "  --junit FILE    also write a JUnit XML report of the scenarios run\n"
                    "  --shard K/N     run only every N-th scenario, from the K-th (for a CI matrix)\n"
                    "  --firmware DIR  the folder of the images the files name (default: the build's)\n"
                    "  --cycle-model simple|m4  how instructions take cycles (default %s)\n"
                    "exit status: 0 every scenario passed; 1 one failed; 2 a bad file or command line.\n",
                    cycle_model_name(kDefaultCycleModel));
        return 0;
    }
    TestOptions options;
    std::string error;
    if (!parse_test_options(args, options, error)) {
        std::fprintf(stderr, "f4sim: %s (f4sim test --help)\n", error.c_str());
        return 2;
    }
    std::vector<Scenario> scenarios;
    try {
        for (const std::string &file : options.files) {
            auto loaded = load_file(file, options.firmware);
            scenarios.insert(scenarios.end(), loaded.begin(), loaded.end());
        }
    } catch (const FileError &bad_file) {
        std::fprintf(stderr, "f4sim: %s\n", bad_file.text.c_str());
        // Nothing has run yet at this point, so status 2 here is not a partial test result.
        return 2;
    } catch (const YAML::Exception &yaml) {
        std::fprintf(stderr, "f4sim: %s:%d: %s\n", options.files.back().c_str(), yaml.mark.line + 1,
                     yaml.msg.c_str());
        return 2;
    }
    // Holds a pointer to its scenario, which stays valid because the scenarios vector is not
    // changed once loading has ended.
    struct Ran {
        const Scenario *scenario;
        Outcome outcome;
        double wall;
    };
    std::vector<Ran> ran;
    int failed = 0;
    for (size_t i = 0; i < scenarios.size(); ++i) {
        // Deals the scenarios out in turn, numbered across all files. With ten scenarios, --shard
        // 2/4 runs indices 1, 5 and 9. Shards with the same files in the same order do not overlap
        // and together cover everything.
        if (static_cast<int>(i % static_cast<size_t>(options.shards)) != options.shard - 1)
            continue;
        const Scenario &scenario = scenarios[i];
        const auto start = std::chrono::steady_clock::now();
        const Outcome outcome = run_scenario(scenario, options.cycle_model);
        // Real time taken, from a steady clock so that a change of the system time cannot distort
        // it. It goes into the JUnit report; the printed line shows simulated time.
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%s  %s: %s (%s s simulated)\n", outcome.passed ? "pass" : "FAIL", scenario.file.c_str(),
                    scenario.name.c_str(), format_time(outcome.simulated).c_str());
        if (!outcome.passed) {
            std::printf("      %s:%s\n", scenario.file.c_str(), outcome.failure.substr(5).c_str());
            ++failed;
        }
        // Flushed for each scenario, so progress shows at once even when the output goes to a pipe
        // or a log.
        std::fflush(stdout);
        ran.push_back({&scenario, outcome, wall});
    }
    std::printf("%zu scenario%s: %zu passed, %d failed", ran.size(), ran.size() == 1 ? "" : "s",
                ran.size() - static_cast<size_t>(failed), failed);
    if (options.shards > 1)
        std::printf(" (shard %d of %d, of %zu in all)", options.shard, options.shards, scenarios.size());
    std::printf("\n");
    if (!options.junit.empty()) {
        std::string report =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"f4sim test\" tests=\"" +
            std::to_string(ran.size()) + "\" failures=\"" + std::to_string(failed) + "\">\n";
        // One test suite for each file named. A file whose scenarios all fell to other shards
        // still gets a suite, with zero tests. The cases are collected first because the suite's
        // opening tag needs their totals.
        for (const std::string &file : options.files) {
            std::string cases;
            int count = 0, failures = 0;
            double time = 0;
            for (const Ran &r : ran) {
                if (r.scenario->file != file)
                    continue;
                ++count;
                time += r.wall;
                char seconds[32];
                std::snprintf(seconds, sizeof seconds, "%.3f", r.wall);
                // File and scenario names are free text, so they are escaped before they go into
                // an attribute.
                cases += "    <testcase classname=\"" + xml_escaped(file) + "\" name=\"" + xml_escaped(r.scenario->name) +
                         "\" time=\"" + seconds + "\"";
                if (r.outcome.passed) {
                    cases += "/>\n";
                } else {
                    ++failures;
                    cases += ">\n      <failure message=\"" + xml_escaped(r.outcome.failure) + "\">" + xml_escaped(file) +
                             ":" + xml_escaped(r.outcome.failure.substr(5)) + "</failure>\n    </testcase>\n";
                }
            }
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.3f", time);
            report += "  <testsuite name=\"" + xml_escaped(file) + "\" tests=\"" + std::to_string(count) +
                      "\" failures=\"" + std::to_string(failures) + "\" time=\"" + seconds + "\">\n" + cases +
                      "  </testsuite>\n";
        }
        report += "</testsuites>\n";
        std::ofstream out(options.junit, std::ios::binary | std::ios::trunc);
        out << report;
        // Closing writes out what is still buffered, so the check that follows also notices a
        // write that fails only now, as on a full disk.
        out.close();
        if (!out) {
            std::fprintf(stderr, "f4sim: --junit %s: cannot write (%s)\n", options.junit.c_str(),
                         std::strerror(errno));
            // A report that could not be written gives status 2 even if every scenario passed, so
            // a CI job does not carry on without its report.
            return 2;
        }
    }
    return failed ? 1 : 0;
}

} // namespace f4sim
