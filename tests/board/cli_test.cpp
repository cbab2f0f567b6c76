// The f4sim command as a user runs it: errors are one line and exit status 2, a run writes what
// was asked for, and the same run twice gives the same trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/unicorn_writes.hpp"
#include "command.hpp"
#include "on_board.hpp"

namespace f4sim::testing {
namespace {

using Result = CommandResult;

std::string temp(const std::string &name) {
    return temp_path(name);
}

Result f4sim(const std::string &args) {
    return f4sim_command(args);
}

// The summary a run wrote, read back; null (and a failure) when it is not JSON.
nlohmann::json read_summary(const std::string &path) {
    const std::string text = slurp(path);
    nlohmann::json summary = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(summary.is_discarded()) << path << " is not JSON: " << text;
    return summary.is_discarded() ? nlohmann::json() : summary;
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Cli, BadFilesAndArgumentsGetOneLineAndStatusTwo) {
    const std::string text_file = temp("notelf.elf"), truncated = temp("truncated.elf");
    write_file(text_file, "this is not firmware\n");
    const std::string real = slurp(firmware_path("pushlight"));
    write_file(truncated, real.substr(0, 200));
    const struct {
        std::string args, expect;
    } cases[] = {
        {"run " + text_file, text_file + ": not an ELF file"},
        {"run " + truncated, truncated + ": truncated"},
        {"run /nonexistent.elf", "/nonexistent.elf: cannot open file"},
        {"run /tmp", "/tmp: a directory, not an ELF file"},
        {"run /dev/zero", "/dev/zero: a character device, not an ELF file"},
        {"run " + firmware_path("pushlight") + " --for later", "bad time for --for: 'later'"},
        {"run " + firmware_path("pushlight") + " --pin PA0=high", "bad pin stimulus 'PA0=high'"},
        {"frobnicate", "unknown command 'frobnicate'"},
        {"run", "no image given"},
        {"run " + firmware_path("pushlight") + " --bogus", "unknown option '--bogus'"},
        {"run " + firmware_path("pushlight") + " --for", "option --for needs a value"},
        {"tour", "no folder given"},
        {"tour --bogus " + temp(""), "unknown option '--bogus'"},
        {"tour a b", "unexpected argument 'b' (one folder per tour)"},
        {"run " + firmware_path("pushlight") + " --for 500",
         "bad time for --for: '500' (a time with its unit"},
        {"run " + firmware_path("pushlight") + " --pin PA0=1@2ms --pin PA0=0@1ms", "--pin PA0: a step at"},
        {"run " + firmware_path("pushlight") + " --summary " + temp("same") + " --vcd " + temp("same"),
         "--vcd and --summary both write " + temp("same") + ": refused"},
        {"run " + firmware_path("pushlight") + " --vcd " + firmware_path("pushlight"),
         "--vcd " + firmware_path("pushlight") + " is the image being run: refused"},
        {"run " + firmware_path("pushlight") + " --for 1ms --summary /dev/full",
         "/dev/full: cannot write (No space"},
        {"run " + firmware_path("pushlight") + " --for 1ms --vcd /dev/full",
         "/dev/full: cannot write (No space"},
        {"run " + firmware_path("greeter") + " --for 5ms --uart3 /dev/full",
         "/dev/full: cannot write (No space"},
    };
    for (const auto &c : cases) {
        const Result result = f4sim(c.args);
        EXPECT_EQ(result.status, 2) << c.args;
        // The error is the first line, or for a write error found at the end the last.
        EXPECT_NE(result.err.find("f4sim: " + c.expect), std::string::npos)
            << c.args << " said: " << result.err;
        EXPECT_TRUE(result.err.find("f4sim: " + c.expect) == 0 ||
                    result.err.find('\n', result.err.find("f4sim: " + c.expect)) == result.err.size() - 1)
            << c.args << " said: " << result.err;
    }
    // What --watch prints is an output too.
    const std::string watch = std::string(F4SIM_COMMAND) + " run " + firmware_path("pushlight") +
                              " --for 1ms --quiet --watch PD14 >/dev/full 2>" + temp("full.err");
    const int raw = std::system(watch.c_str());
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 2);
    EXPECT_EQ(slurp(temp("full.err")), "f4sim: standard output: cannot write (No space left on device)\n");
}

TEST(Cli, ExitStatusSaysHowTheCpuEnded) {
    const struct {
        std::string image;
        int status;
        std::string state;
    } cases[] = {{fixture_path("bus_fault"), 3, "f4sim: cpu faulted at hard_fault (0x"},
                 {fixture_path("stack_overflow"), 0, "f4sim: cpu parked at park (0x"},
                 // Somewhere in its loop: main or the input read it calls.
                 {firmware_path("pushlight"), 0, "f4sim: cpu running at "}};
    for (const auto &c : cases) {
        const Result result = f4sim("run " + c.image + " --for 1ms");
        EXPECT_EQ(result.status, c.status) << c.image;
        EXPECT_NE(result.err.find(c.state), std::string::npos) << result.err;
    }
    const Result loop = f4sim("run " + firmware_path("pushlight") + " --for 1ms");
    EXPECT_TRUE(std::regex_search(loop.err, std::regex("cpu running at (main|GPIO_ReadInputDataBit|GPIO_WriteBit)"
                                                       "(\\+0x[0-9a-f]+)? \\(0x")))
        << loop.err;
    // A place without a name is said once.
    const Result bare = f4sim("run " + fixture_path("toggle") + " --for 1ms");
    EXPECT_NE(bare.err.find("f4sim: cpu running at 0x080000"), std::string::npos) << bare.err;
    EXPECT_EQ(bare.err.find("(0x"), std::string::npos) << bare.err;
    // Each subcommand has its own help, on standard output with status 0; no command at all is an error.
    const Result run_help = f4sim("run --help"), tour_help = f4sim("tour --help"), none = f4sim("");
    EXPECT_EQ(run_help.status, 0);
    for (const char *text :
         {"--float-level 0|1", "--quiet", "--vcd-timescale", "exit status: 0 the run ended"})
        EXPECT_NE(run_help.out.find(text), std::string::npos) << text << " missing in " << run_help.out;
    EXPECT_EQ(tour_help.status, 0);
    EXPECT_NE(tour_help.out.find("f4sim tour [OPTIONS] [FIRMWARE_DIR]"), std::string::npos) << tour_help.out;
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("run a firmware image on the virtual board"), std::string::npos) << none.err;
    // --version names the unicorn in use and the state of its fast stores, as the library reports it.
    const Result version = f4sim("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find("\n" + unicorn_fast_writes_report() + "\n"), std::string::npos) << version.out;
}

TEST(Cli, AFailedRunLeavesEarlierOutputsAsTheyWere) {
    const std::string summary = temp("kept.json"), vcd = temp("kept.vcd");
    write_file(summary, "earlier summary");
    write_file(vcd, "earlier trace");
    const Result result = f4sim("run " + firmware_path("lineecho") + " --summary " + summary + " --vcd " +
                                vcd + " --uart3 /nonexistent/dir/out.txt");
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(slurp(summary), "earlier summary");
    EXPECT_EQ(slurp(vcd), "earlier trace");
    // And no temporary files stay behind.
    const Result listing =
        f4sim("run " + firmware_path("pushlight") + " --for 1ms --quiet --summary " + summary);
    EXPECT_EQ(listing.status, 0);
    EXPECT_EQ(std::system(("test -z \"$(ls -A " + temp("") + " | grep '^\\.')\"").c_str()), 0);
}

TEST(Cli, AnOutputThroughASymbolicLinkLeavesTheLinkInPlace) {
    const std::string target = temp("target.json"), link = temp("link.json");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(f4sim("run " + firmware_path("pushlight") + " --for 1ms --quiet --summary " + link).status, 0);
    struct stat status;
    ASSERT_EQ(lstat(link.c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(read_summary(target)["image"], "pushlight.elf");
}

// Shell words that wait (up to 20 s) until the process `$!` catches SIGINT and SIGTERM, read from
// its SigCgt mask: a fixed sleep loses the race on a loaded machine or under a sanitizer, where a
// signal that comes before the handlers kills the run outright.
constexpr const char *kUntilItCatchesIntAndTerm =
    "for i in $(seq 400); do m=$(awk '/^SigCgt/{print $2}' /proc/$!/status 2>/dev/null); "
    "[ -n \"$m\" ] && [ $((0x$m & 0x4002)) -eq $((0x4002)) ] && break; sleep 0.05; done;";
// ... and then a little longer, so the run is well past its first simulated milliseconds (the
// handlers are in place before the first instruction runs: a signal at once can end the run in
// front of an input edge the test looks for).
constexpr const char *kThenLetItRun = "sleep 0.3;";

TEST(Cli, ASignalEndsTheRunAndTheOutputsAreStillWritten) {
    for (const char *signal : {"INT", "TERM"}) {
        const std::string summary = temp(std::string("signal_") + signal + ".json"), vcd = temp("signal.vcd");
        // Without --for a signal is the only way this run ends in time: 1000 s simulated.
        const std::string err = temp("signal.err");
        const std::string command = "(" + std::string(F4SIM_COMMAND) + " run " + firmware_path("pushlight") +
                                    " --for 1000s --summary " + summary + " --vcd " + vcd +
                                    " --pin PA0=1@1ms 2>" + err + " & " + kUntilItCatchesIntAndTerm + kThenLetItRun + " kill -" +
                                    signal + " $!; wait $!)";
        const int raw = std::system(command.c_str());
        EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 0) << signal << ": " << slurp(err);
        EXPECT_NE(slurp(err).find(std::string("stopped by ") + signal), std::string::npos) << slurp(err);
        const nlohmann::json json = read_summary(summary);
        EXPECT_EQ(json["pins"]["PD14"]["mode"], "output");
        EXPECT_EQ(json["pins"]["PD14"]["level"], 1) << json;
        EXPECT_NE(slurp(vcd).find("$enddefinitions"), std::string::npos);
    }
}

TEST(Cli, AReaderThatGoesAwayEndsTheRunAndTheOtherOutputsAreStillWritten) {
    // `| head -1`: the pipe closes after the first line of a run that would last 10000 s.
    const std::string summary = temp("piped.json"), status = temp("piped.status"), err = temp("piped.err");
    const std::string command = "(" + std::string(F4SIM_COMMAND) + " run " + firmware_path("blinker") +
                                " --for 10000s --watch PD14 --uart3 none --summary " + summary + " 2>" + err +
                                "; echo $? >" + status + ") | head -1 >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(slurp(status), "2\n");
    const std::string said = slurp(err);
    EXPECT_EQ(said.substr(said.rfind("f4sim: ")), "f4sim: standard output: cannot write (Broken pipe)\n");
    EXPECT_LT(read_summary(summary)["simulated_s"].get<double>(), 1000);
    EXPECT_EQ(std::system(("test -z \"$(ls -A " + temp("") + " | grep '^\\.piped')\"").c_str()), 0);

    // A USART on standard output that cannot be written is an error too.
    const std::string full = std::string(F4SIM_COMMAND) + " run " + firmware_path("greeter") +
                             " --for 100ms --quiet --uart3 stdio </dev/null >/dev/full 2>" + err;
    const int raw = std::system(full.c_str());
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 2);
    EXPECT_EQ(slurp(err), "f4sim: standard output: cannot write (No space left on device)\n");
}

TEST(Cli, AFolderWithoutWritePermissionSaysSo) {
    // Root may write anywhere: the run is made as nobody then, who may pass through this test's folder.
    const std::string folder = temp("readonly");
    ASSERT_EQ(mkdir(folder.c_str(), 0555), 0);
    ASSERT_EQ(chmod(temp("").c_str(), 0711), 0);
    const std::string as_user = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    for (const char *option : {"--summary", "--vcd", "--plot", "--uart3"}) {
        const std::string err = temp("readonly.err");
        const std::string command = as_user + F4SIM_COMMAND + " run " + firmware_path("greeter") +
                                    " --for 1ms " + option + " " + folder + "/out 2>" + err;
        const int raw = std::system(command.c_str());
        EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 2) << option;
        EXPECT_NE(slurp(err).find(folder + "/out: cannot write (Permission denied)"), std::string::npos)
            << option << ": " << slurp(err);
    }
}

TEST(Cli, DrivingAnOutputPinIsWarnedAbout) {
    const Result result = f4sim("run " + firmware_path("pushlight") + " --for 3ms --pin PD14=1@1ms");
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.err.find("warning: --pin PD14 at 0.001000000 s: the firmware drives PD14 as an output"),
              std::string::npos)
        << result.err;
}

// The tour's table read back: per image its promise, measurement and result, each cell's wrapped
// lines joined again. The header line gives the columns; a row starts where the image column is
// filled, and a line indented past the promise column's start without one is a board's note.
struct TourRow {
    std::string promise, measured, result, notes;
};
std::map<std::string, TourRow> tour_table(const std::string &out) {
    std::istringstream lines(out);
    std::string header;
    std::getline(lines, header);
    const size_t promise = header.find("promise"), measured = header.find("measured"),
                 result = header.find("result");
    EXPECT_EQ(header.rfind("image", 0), 0u) << out;
    std::map<std::string, TourRow> rows;
    TourRow *row = nullptr;
    const auto cell = [](const std::string &line, size_t from, size_t to) {
        std::string text = from < line.size() ? line.substr(from, to - from) : "";
        text.erase(text.find_last_not_of(' ') + 1);
        return text;
    };
    const auto join = [](std::string &into, const std::string &more) {
        if (!more.empty())
            into += (into.empty() ? "" : " ") + more;
    };
    for (std::string line; std::getline(lines, line) && line.rfind("Pictures", 0) != 0;) {
        if (line.rfind("---", 0) == 0)
            continue;
        if (line[0] != ' ')
            row = &rows[cell(line, 0, promise)];
        if (!row)
            continue;
        if (line.find("warning: ") == promise || line.find("cpu ") == promise ||
            (row->notes.size() && line.find_first_not_of(' ') == promise + 2)) {
            join(row->notes, cell(line, promise, std::string::npos));
            continue;
        }
        join(row->promise, cell(line, promise, measured));
        join(row->measured, cell(line, measured, result));
        join(row->result, cell(line, result, std::string::npos));
    }
    return rows;
}

TEST(Cli, TheTourTablesEachImagesPromiseAndMeasurementAndFailsWhenOneIsNotKept) {
    const std::string pictures = temp("pictures");
    const Result good = f4sim("tour " + std::string(F4KIT_FIRMWARE_DIR) + " --pictures " + pictures);
    EXPECT_EQ(good.status, 0) << good.err;
    const auto rows = tour_table(good.out);
    EXPECT_EQ(rows.size(), 11u) << good.out;
    for (const auto &[image, row] : rows) {
        EXPECT_EQ(row.result, "pass") << image << ": " << row.measured;
        EXPECT_FALSE(row.promise.empty()) << image;
        // A picture of the run for each image (the plot tests check what such a picture holds).
        const std::string svg = slurp(pictures + "/" + image + ".svg");
        EXPECT_TRUE(svg.find("<svg") != std::string::npos && svg.find("</svg>") != std::string::npos)
            << image;
    }
    const std::string pushlight_svg = slurp(pictures + "/pushlight.svg"),
                      wave_svg = slurp(pictures + "/wavetable.svg");
    EXPECT_NE(pushlight_svg.find("data-pin=\"PA0\""), std::string::npos);
    EXPECT_NE(pushlight_svg.find("data-pin=\"PD14\""), std::string::npos);
    EXPECT_NE(wave_svg.find("data-analog=\"DAC2 PA5\""), std::string::npos);
    // The delay in nanoseconds and in cycles of 168 MHz (pushlight_test bounds it by the poll loop).
    std::smatch delay;
    const std::string &pushlight = rows.at("pushlight").measured;
    ASSERT_TRUE(std::regex_match(pushlight, delay,
                                 std::regex("PA0 changed 8 times, PD14 followed 8 of them, worst delay "
                                            "([0-9]+) ns \\(([0-9]+) cycles\\)")))
        << pushlight;
    EXPECT_NEAR(std::stod(delay[1].str()) * 0.168, std::stod(delay[2].str()), 1) << pushlight;
    EXPECT_NE(rows.at("pushlight").notes.find("warning: GPIOA input data read while PA1-PA12 are floating"),
              std::string::npos)
        << good.out;
    EXPECT_NE(rows.at("lineecho").promise.find("comes back as \"hello\" at 19200 baud"), std::string::npos);
    EXPECT_NE(good.out.find("Pictures of these runs in " + pictures + "/: pushlight.svg,"), std::string::npos)
        << good.out;

    // A "pushlight" that does not follow the button (it is greeter): its row says so, the status too.
    const std::string folder = temp("broken");
    ASSERT_EQ(std::system(("mkdir -p " + folder + " && cp " + firmware_path("greeter") + " " + folder +
                           "/pushlight.elf")
                              .c_str()),
              0);
    const Result broken = f4sim("tour " + folder);
    EXPECT_EQ(broken.status, 1);
    const auto broken_rows = tour_table(broken.out);
    ASSERT_EQ(broken_rows.count("pushlight"), 1u) << broken.out;
    EXPECT_EQ(broken_rows.at("pushlight").measured, "PA0 changed 8 times, PD14 followed none of them");
    EXPECT_EQ(broken_rows.at("pushlight").result, "FAIL");
    EXPECT_EQ(broken.out.find("Pictures"), std::string::npos) << "none asked for";
    EXPECT_EQ(broken.err, "f4sim: 1 of 1 images did not keep their promise\n");

    const Result missing = f4sim("tour /nonexistent/firmware");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err.rfind("f4sim: /nonexistent/firmware: no such folder", 0), 0u) << missing.err;
    const Result empty = f4sim("tour " + temp(""));
    EXPECT_EQ(empty.err, "f4sim: no images in " + temp("") + "\n");
    const Result no_folder = f4sim("tour " + folder + " --pictures /dev/null/pictures");
    EXPECT_EQ(no_folder.status, 2);
    EXPECT_EQ(no_folder.err.rfind("f4sim: --pictures /dev/null/pictures: ", 0), 0u) << no_folder.err;
    EXPECT_EQ(no_folder.out, "") << "refused before any run";
}

// The pushlight run every waveform test looks at: PD14 follows PA0 up at 2 ms and down at 5 ms.
std::string pushlight_vcd(const std::string &name, const std::string &extra = "") {
    const std::string vcd = temp(name);
    const Result result = f4sim("run " + firmware_path("pushlight") +
                                " --for 10ms --pin PA0=0,1@2ms,0@5ms --quiet --vcd " + vcd + extra);
    EXPECT_EQ(result.status, 0) << result.err;
    return vcd;
}

// The instant PD14 follows PA0's rise at 2 ms in those runs, as the board itself traces it.
Picos pushlight_rise() {
    OnBoard on(firmware_path("pushlight"));
    on->drive_at(PinId{0, 0}, Level::Low, 0);
    on->drive_at(PinId{0, 0}, Level::High, 2 * kMs);
    on->run_for(3 * kMs);
    for (const PinChange &change : on->trace().changes_of(PinId{3, 14}))
        if (change.time >= 2 * kMs && change.level == Level::High)
            return change.time;
    ADD_FAILURE() << "PD14 never followed PA0";
    return 0;
}

// A VCD time stamp line: `t` in ticks of `tick` picoseconds, rounded down as the file has it.
std::string stamp(Picos t, Picos tick = 1000) {
    return "\n#" + std::to_string(t / tick) + "\n";
}

bool installed(const std::string &program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(Vcd, SigrokReadsTheLevelsAtTheirTimes) {
    ASSERT_TRUE(installed("sigrok-cli")) << "tools/bootstrap installs sigrok-cli";
    const std::string vcd = pushlight_vcd("sigrok.vcd");
    // One sample per microsecond (the file's 1 ns divided by 1000): PD14 high from 2 ms to 5 ms.
    const std::string csv = temp("sigrok.csv");
    ASSERT_EQ(
        std::system(("sigrok-cli -I vcd:downsample=1000 -i " + vcd + " -C PD14 -O csv >" + csv).c_str()), 0);
    std::istringstream lines(slurp(csv));
    std::string samplerate;
    std::vector<std::pair<size_t, std::string>> changes; // sample index, level
    size_t index = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("META samplerate: ", 0) == 0)
            samplerate = line.substr(17);
        if (line != "0" && line != "1")
            continue;
        if (changes.empty() || changes.back().second != line)
            changes.push_back({index, line});
        ++index;
    }
    EXPECT_EQ(samplerate, "1000000");
    EXPECT_EQ(changes, (std::vector<std::pair<size_t, std::string>>{{0, "0"}, {2000, "1"}, {5000, "0"}}));
    EXPECT_NEAR(static_cast<double>(index), 10000, 1);
}

TEST(Vcd, TheTimescaleIsTheChosenTick) {
    const Picos rise = pushlight_rise();
    const struct {
        std::string option, header, rise;
    } cases[] = {{"", "$timescale 1ns $end", stamp(rise)},
                 {" --vcd-timescale 1ps", "$timescale 1ps $end", stamp(rise, 1)},
                 {" --vcd-timescale 10us", "$timescale 10us $end", stamp(rise, 10'000'000)}};
    for (const auto &c : cases) {
        const std::string vcd = slurp(pushlight_vcd("tick.vcd", c.option));
        EXPECT_EQ(vcd.rfind(c.header, 0), 0u) << c.option;
        EXPECT_NE(vcd.find(c.rise), std::string::npos) << c.option;
    }
}

// By default the signals that did something: the pins that changed and the DAC outputs that were
// on; --vcd-pins names them instead. A DAC output that is off is unknown, never 0 V.
TEST(Vcd, HoldsWhatMovedOrWhatVcdPinsNamesWithAnOffDacUnknown) {
    const std::string rise = stamp(pushlight_rise()) + "1!_\n";
    // wavetable's DAC output as the board traces it: switched on (0 V), then the table's first step.
    std::vector<DacOutputChange> dac;
    {
        OnBoard on(firmware_path("wavetable"));
        on->dac().listeners.push_back([&dac](const DacOutputChange &change) {
            if (change.channel == 2 && dac.size() < 2)
                dac.push_back(change);
        });
        on->run_for(1 * kMs);
    }
    ASSERT_EQ(dac.size(), 2u);
    EXPECT_EQ(dac[0].code, 0u);
    EXPECT_EQ(dac[1].code, 2047u);
    const std::string on_then_step = "$dumpvars\nrNaN \"X\n$end" + stamp(dac[0].time) + "r0 \"X" +
                                     stamp(dac[1].time) + "r1.4996337 \"X\n";
    const struct {
        std::string image, args;
        std::vector<std::string> signals;
        std::vector<std::string> has;
    } cases[] = {
        {"pushlight", "--for 3ms --pin PA0=0,1@2ms,0@5ms", {"PA0", "PD14"}, {rise}},
        {"pushlight", "--for 3ms --pin PA0=0,1@2ms,0@5ms --vcd-pins PD14,PD12", {"PD12", "PD14"}, {rise}},
        // Off at reset, 0 V once switched on, then the table's first step.
        {"wavetable", "--for 1ms", {"DAC_OUT2"}, {on_then_step}},
        {"wavetable", "--for 1ms --vcd-pins DAC_OUT1,PA5", {"PA5", "DAC_OUT1"}, {"rNaN \"W\n"}},
    };
    for (const auto &c : cases) {
        const std::string vcd = temp("signals.vcd");
        const Result result =
            f4sim("run " + firmware_path(c.image) + " --quiet --vcd " + vcd + " " + c.args);
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string text = slurp(vcd);
        std::vector<std::string> declared;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("$var ", 0) == 0)
                declared.push_back(line.substr(line.rfind(' ', line.size() - 6) + 1,
                                               line.size() - 5 - line.rfind(' ', line.size() - 6) - 1));
        EXPECT_EQ(declared, c.signals) << c.image << " " << c.args;
        for (const std::string &part : c.has)
            EXPECT_NE(text.find(part), std::string::npos) << c.image << " " << c.args << ":\n" << text;
    }
    const Result bad = f4sim("run " + firmware_path("wavetable") + " --vcd " + temp("x.vcd") + " --vcd-pins PA5,DAC3");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("bad signal 'DAC3' (a pin such as PD12, or DAC_OUT1, DAC_OUT2) in --vcd-pins"),
              std::string::npos)
        << bad.err;
}

// What sigrok-cli prints for a session file (standard output only). Debian's sigrok-cli 0.7.2 ends
// its analog output with a failed GLib assertion and status 1, for the files it writes itself too,
// after printing every sample; that status alone is let through.
std::string sigrok_cli(const std::string &args) {
    const std::string out = temp("sigrok-cli.out");
    const int status = std::system(("sigrok-cli " + args + " >" + out + " 2>/dev/null").c_str());
    const bool analog_output = args.find("-O analog") != std::string::npos;
    EXPECT_TRUE(status == 0 || (analog_output && WIFEXITED(status) && WEXITSTATUS(status) == 1)) << args;
    return slurp(out);
}

// sigrok-cli lists the channels of a session file and reads back, sample by sample, the DAC output
// the VCD of the same run records and the voltage an --analog input was given.
TEST(SigrokSession, SigrokCliReadsTheAnalogChannelsAtEachSample) {
    if (!installed("sigrok-cli"))
        GTEST_SKIP() << "sigrok-cli is not installed (tools/bootstrap installs it): session files unchecked";
    const std::string sr = temp("wave.sr"), vcd = temp("wave.vcd");
    const Result run = f4sim("run " + firmware_path("wavetable") + " --for 2ms --quiet --sr " + sr +
                             " --sr-rate 100kHz --analog PA1=sine:0.5V..2.5V/1ms --vcd " + vcd);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(sigrok_cli("-i " + sr + " --show"), "Samplerate: 100000\nChannels: 2\n- DAC_OUT2: analog\n"
                                                   "- PA1: analog\nAnalog sample count: 200\n");

    // The DAC's level at each instant, from the VCD: NaN while off.
    std::vector<std::pair<double, double>> steps; // seconds, volts
    std::istringstream lines(slurp(vcd));
    double now = 0;
    for (std::string line; std::getline(lines, line);)
        if (line[0] == '#')
            now = std::stod(line.substr(1)) * 1e-9;
        else if (line[0] == 'r')
            steps.emplace_back(now, line.compare(0, 5, "rNaN ") == 0 ? NAN : std::stod(line.substr(1)));
    std::map<std::string, std::vector<double>> read; // channel, volts of each sample
    std::istringstream values(sigrok_cli("-i " + sr + " -O analog"));
    for (std::string line; std::getline(values, line);) {
        const size_t colon = line.find(": ");
        if (colon != std::string::npos && line.size() > 5 && line.compare(line.size() - 5, 5, " V DC") == 0)
            read[line.substr(0, colon)].push_back(line.compare(colon + 2, 3, "nan") == 0
                                                      ? NAN
                                                      : std::stod(line.substr(colon + 2)));
    }
    ASSERT_EQ(read["DAC_OUT2"].size(), 200u);
    ASSERT_EQ(read["PA1"].size(), 200u);
    int off = 0;
    for (size_t k = 0; k < 200; ++k) {
        const double t = k * 1e-5;
        double dac = NAN;
        for (const auto &step : steps)
            if (step.first <= t)
                dac = step.second;
        if (std::isnan(dac)) {
            EXPECT_TRUE(std::isnan(read["DAC_OUT2"][k])) << "sample " << k << " while the DAC is off";
            ++off;
        } else {
            EXPECT_NEAR(read["DAC_OUT2"][k], dac, 0.006) << "sample " << k;
        }
        EXPECT_NEAR(read["PA1"][k], 1.5 + std::sin(2 * M_PI * t / 1e-3), 0.006) << "sample " << k;
    }
    EXPECT_EQ(off, 61); // switched on at 0.605 ms
}

// Logic channels: the pins that moved, each change at the first sample at or after it; a run longer
// than a file may hold is refused before it starts, and no file is made.
TEST(SigrokSession, PinsAreLogicChannelsAndAHugeRecordingIsRefused) {
    if (!installed("sigrok-cli"))
        GTEST_SKIP() << "sigrok-cli is not installed (tools/bootstrap installs it): session files unchecked";
    const std::string sr = temp("push.sr");
    const Result run = f4sim("run " + firmware_path("pushlight") + " --for 6ms --pin PA0=0,1@2ms,0@5ms --quiet --sr " +
                             sr + " --sr-rate 1MHz");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(sigrok_cli("-i " + sr + " --show"),
              "Samplerate: 1000000\nChannels: 2\n- PA0: logic\n- PD14: logic\nLogic unitsize: 1\n"
              "Logic sample count: 6001\n");
    std::istringstream rows(sigrok_cli("-i " + sr + " -O csv"));
    std::vector<std::pair<size_t, std::string>> changes; // sample, PA0 and PD14
    size_t index = 0;
    for (std::string row; std::getline(rows, row);) {
        if (row.empty() || row[0] == ';' || row == "logic,logic")
            continue;
        if (changes.empty() || changes.back().second != row)
            changes.push_back({index, row});
        ++index;
    }
    // PD14 follows 110 and 193 ns after PA0: the next microsecond's sample.
    EXPECT_EQ(changes, (std::vector<std::pair<size_t, std::string>>{
                           {0, "0,0"}, {2000, "1,0"}, {2001, "1,1"}, {5000, "0,1"}, {5001, "0,0"}}));
    EXPECT_EQ(index, 6001u);

    const std::string huge = temp("huge.sr");
    const Result refused = f4sim("run " + firmware_path("pushlight") + " --for 20s --sr " + huge);
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.err.find("--sr: 20 s at 10 MHz is 200000000 samples a channel, more than the 100000000"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(std::ifstream(huge).good());
}

TEST(Vcd, GtkwaveConvertsItWithoutComplaint) {
    if (!installed("vcd2fst") || !installed("fst2vcd"))
        GTEST_SKIP() << "GTKWave's vcd2fst is not installed";
    const std::string vcd = pushlight_vcd("gtkwave.vcd"), fst = temp("gtkwave.fst"), back = temp("back.vcd");
    ASSERT_EQ(
        std::system(("vcd2fst -v " + vcd + " -f " + fst + " >" + temp("vcd2fst.out") + " 2>&1").c_str()), 0);
    EXPECT_EQ(slurp(temp("vcd2fst.out")).find("arn"), std::string::npos) << slurp(temp("vcd2fst.out"));
    ASSERT_EQ(std::system(("fst2vcd -f " + fst + " >" + back).c_str()), 0);
    // Every time stamp survives the round trip.
    auto stamps = [](const std::string &text) {
        std::vector<std::string> found;
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line[0] == '#')
                found.push_back(line);
        return found;
    };
    EXPECT_EQ(stamps(slurp(back)), stamps(slurp(vcd)));
}

TEST(Cli, TheSeedDecidesEveryRandomSource) {
    auto first_throw = [](const std::string &seed) {
        const std::string out = temp("dice_" + seed + ".txt");
        const Result result = f4sim("run " + firmware_path("dicethrow") + " --for 20ms --quiet --seed " +
                                    seed + " --uart3 " + out);
        EXPECT_EQ(result.status, 0) << result.err;
        return slurp(out);
    };
    const std::string one = first_throw("1");
    ASSERT_FALSE(one.empty());
    EXPECT_EQ(first_throw("1"), one);
    EXPECT_NE(first_throw("2"), one);

    // Floating inputs read at random when asked, from the same seed: PA0 released, PD14 follows noise.
    auto noise = [](const std::string &seed) {
        return f4sim("run " + firmware_path("pushlight") +
                     " --for 3ms --quiet --float-level random --watch PD14 --seed " + seed)
            .out;
    };
    const std::string seven = noise("7");
    EXPECT_GT(std::count(seven.begin(), seven.end(), '\n'), 100) << seven.substr(0, 200);
    EXPECT_EQ(noise("7"), seven);
    EXPECT_NE(noise("8"), seven);
}

TEST(Cli, TheSummarySaysTheCoreSleeps) {
    const std::string summary = temp("sleeping.json");
    const Result result =
        f4sim("run " + fixture_path("sleep_wfi") + " --for 10300us --quiet --summary " + summary);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_summary(summary)["cpu"]["state"], "sleeping");
}

TEST(Cli, WatchPrintsEachChangeAndTheSummaryNamesTheRun) {
    const std::string summary = temp("summary.json");
    const Result result = f4sim("run " + firmware_path("pushlight") +
                                " --for 10ms --pin PA0=0,1@2ms,0@5ms --watch PD14 --summary " + summary);
    ASSERT_EQ(result.status, 0) << result.err;
    // Low once configured, then high and low again after the button's edges.
    std::istringstream lines(result.out);
    std::vector<std::string> levels;
    for (std::string line; std::getline(lines, line);)
        levels.push_back(line.substr(line.find(' ') + 1));
    EXPECT_EQ(levels, (std::vector<std::string>{"PD14=z", "PD14=0", "PD14=1", "PD14=0"}));
    const nlohmann::json json = read_summary(summary);
    EXPECT_EQ(json["image"], "pushlight.elf");
    EXPECT_NEAR(json["simulated_s"].get<double>(), 0.01, 1e-7);
    EXPECT_EQ(json["clocks"]["sysclk"], 168000000);
    EXPECT_EQ(json["clocks"]["pclk1"], 42000000);
    EXPECT_EQ(json["cpu"]["state"], "running");
    EXPECT_EQ(json["stack"]["lowest_sp"].get<std::string>().rfind("0x2000", 0), 0u);
    EXPECT_EQ(json["pins"]["PD14"]["mode"], "output");
    EXPECT_EQ(json["pins"]["PD14"]["edges"], 2);
    EXPECT_TRUE(json["warnings"].is_array());
}

TEST(Cli, AReleasedInputDrivenHighIsAnEdge) {
    // PA0 starts released (it reads 0), so 1 at 2 ms is its first edge, as PD14 following it shows.
    const std::string summary = temp("released.json");
    const Result result = f4sim("run " + firmware_path("pushlight") +
                                " --for 10ms --pin PA0=1@2ms,0@5ms --quiet --summary " + summary);
    ASSERT_EQ(result.status, 0) << result.err;
    const nlohmann::json pa0 = read_summary(summary)["pins"]["PA0"];
    EXPECT_EQ(pa0["mode"], "input");
    EXPECT_EQ(pa0["level"], 0);
    EXPECT_EQ(pa0["edges"], 2);
    EXPECT_EQ(pa0["first_edge_s"], 0.002);
}

TEST(Cli, TheSameRunTwiceGivesIdenticalTraces) {
    const std::string args =
        "run " + firmware_path("pushlight") +
        " --for 6ms --pin PA0=0,1@1ms,0@1.0005ms,1@1.001ms,0@3ms --quiet --watch PD14,PA0 --vcd ";
    const Result first = f4sim(args + temp("a.vcd"));
    const Result second = f4sim(args + temp("b.vcd"));
    ASSERT_EQ(first.status, 0);
    EXPECT_EQ(first.out, second.out);
    EXPECT_GT(first.out.size(), 40u);
    const std::string vcd = slurp(temp("a.vcd"));
    EXPECT_EQ(vcd, slurp(temp("b.vcd")));
    EXPECT_NE(vcd.find("$var wire 1"), std::string::npos);
}

TEST(Cli, TheDacOutputIsARealSignalInTheVcdAndHasItsSectionInTheSummary) {
    const Result run = f4sim("run " + firmware_path("levelset") + " --for 5ms --quiet --vcd " +
                             temp("dac.vcd") + " --summary " + temp("dac.json"));
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string vcd = slurp(temp("dac.vcd"));
    // DAC_OUT2's identifier, and the level it settles at: 1500 / 4095 of 3 V.
    const std::string declaration = "$var real 64 ";
    const size_t name = vcd.find(" DAC_OUT2 $end");
    ASSERT_NE(name, std::string::npos);
    const size_t id_start = vcd.rfind(declaration, name) + declaration.size();
    const std::string id = vcd.substr(id_start, name - id_start);
    EXPECT_NE(vcd.find("r1.0989011 " + id + "\n"), std::string::npos) << vcd.substr(vcd.size() - 200);

    const nlohmann::json dac = read_summary(temp("dac.json"))["dac"];
    EXPECT_EQ(dac["DAC_OUT2"], nlohmann::json::parse(R"({"pin": "PA5", "min_code": 0, "max_code": 1500,
        "last_code": 1500, "min_v": 0, "max_v": 1.0989010989, "frequency_hz": null})"));
    EXPECT_FALSE(dac.contains("DAC_OUT1")) << "channel 1 was never on";
}

// The most memory an f4sim run with `args` held, in KiB.
long peak_memory_kib(const std::vector<std::string> &args) {
    std::vector<std::string> words{F4SIM_COMMAND};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child;
    if (posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    struct rusage usage {};
    wait4(child, &status, 0, &usage);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? usage.ru_maxrss : -1;
}

TEST(Cli, MemoryStaysFlatWhileAPinTogglesForLong) {
    // PD12 changes millions of times a second; keeping each change would take about 200 MB per
    // simulated second.
    auto run_for = [](const char *span) {
        return peak_memory_kib({"run", fixture_path("toggle"), "--for", span, "--quiet", "--summary",
                                temp_path(std::string("toggle_") + span + ".json")});
    };
    const long brief = run_for("50ms"), long_run = run_for("500ms");
    ASSERT_GT(brief, 0);
    EXPECT_LT(long_run, brief + 8 * 1024) << "brief run " << brief << " KiB, ten times longer " << long_run;
    // Every change still counted: two a pass of the loop (str, b, str, b) at 16 MHz. The simple model:
    // 4 cycles a pass, 8 changes a microsecond. The M4 model: STR 1, B 1 + P (P = 1, a 16-bit
    // target), STR 1, and the B to the very next instruction 1, since the model settles a refill
    // only when a block starts somewhere other than where the last one ended (the chip refills
    // there too: 6 by the manual): 5 cycles a pass, 6.4 changes a microsecond.
    const double pass = kDefaultCycleModel == CycleModel::M4 ? 5 : 4;
    EXPECT_NEAR(read_summary(temp_path("toggle_500ms.json"))["pins"]["PD12"]["edges"].get<double>(),
                2 * 0.5 * 16e6 / pass, 1e3);
}

} // namespace
} // namespace f4sim::testing
