// The f4sim command as a user runs it: errors are one line and exit status 2, a run writes what
// was asked for, and the same run twice gives the same trace.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>

#include "on_board.hpp"

namespace f4sim::testing {
namespace {

struct Result {
    int status;
    std::string out, err;
};

std::string slurp(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string temp(const std::string &name) {
    return temp_path(name);
}

Result f4sim(const std::string &args) {
    const std::string out = temp("out"), err = temp("err");
    const std::string command = std::string(F4SIM_COMMAND) + " " + args + " >" + out + " 2>" + err;
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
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
    };
    for (const auto &c : cases) {
        const Result result = f4sim(c.args);
        EXPECT_EQ(result.status, 2) << c.args;
        const std::string first_line = result.err.substr(0, result.err.find('\n'));
        EXPECT_NE(first_line.find(c.expect), std::string::npos) << c.args << " said: " << first_line;
    }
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
    const std::string json = slurp(summary);
    for (const char *key : {"\"image\": \"pushlight.elf\"", "\"simulated_s\": 0.01", "\"sysclk\": 168000000",
                            "\"pclk1\": 42000000", "\"state\": \"running\"", "\"lowest_sp\"",
                            "\"PD14\": {\"mode\": \"output\"", "\"edges\": 2", "\"warnings\": ["})
        EXPECT_NE(json.find(key), std::string::npos) << key << " missing in " << json;
}

TEST(Cli, AReleasedInputDrivenHighIsAnEdge) {
    // PA0 starts released (it reads 0), so 1 at 2 ms is its first edge, as PD14 following it shows.
    const std::string summary = temp("released.json");
    const Result result = f4sim("run " + firmware_path("pushlight") +
                                " --for 10ms --pin PA0=1@2ms,0@5ms --quiet --summary " + summary);
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string json = slurp(summary);
    EXPECT_NE(
        json.find("\"PA0\": {\"mode\": \"input\", \"level\": 0, \"edges\": 2, \"first_edge_s\": 0.002,"),
        std::string::npos)
        << json;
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

    const std::string json = slurp(temp("dac.json"));
    EXPECT_NE(
        json.find("\"dac\": {\n  \"DAC_OUT2\": {\"pin\": \"PA5\", \"min_code\": 0, \"max_code\": 1500, "
                  "\"last_code\": 1500, \"min_v\": 0, \"max_v\": 1.0989010989, \"frequency_hz\": null}"),
        std::string::npos)
        << json;
    EXPECT_EQ(json.find("DAC_OUT1"), std::string::npos) << "channel 1 was never on";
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
    // PD12 changes 8 million times a second; keeping each change would take about 200 MB per
    // simulated second.
    auto run_for = [](const char *span) {
        return peak_memory_kib({"run", fixture_path("toggle"), "--for", span, "--quiet", "--summary",
                                temp_path(std::string("toggle_") + span + ".json")});
    };
    const long brief = run_for("50ms"), long_run = run_for("500ms");
    ASSERT_GT(brief, 0);
    EXPECT_LT(long_run, brief + 8 * 1024) << "brief run " << brief << " KiB, ten times longer " << long_run;
    const std::string summary = slurp(temp_path("toggle_500ms.json"));
    // Every change still counted: 8 per microsecond.
    const size_t edges = summary.find("\"edges\": ", summary.find("\"PD12\""));
    ASSERT_NE(edges, std::string::npos) << summary;
    EXPECT_NEAR(std::atof(summary.c_str() + edges + 9), 4e6, 1e3) << summary;
}

} // namespace
} // namespace f4sim::testing
