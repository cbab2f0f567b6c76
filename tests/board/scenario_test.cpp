// f4sim test and its scenario files: what a run prints and exits with, the JUnit report, shards,
// and the one-line, line-numbered errors of a bad file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>

#include "command.hpp"
#include "on_board.hpp"

namespace f4sim::testing {
namespace {

using Result = CommandResult;

// A scenario file named `name` in this test's folder, holding `text`.
std::string scenario_file(const std::string &name, const std::string &text) {
    const std::string path = temp_path(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

Result f4sim_test(const std::string &args) {
    return f4sim_command(std::string("test --firmware ") + F4KIT_FIRMWARE_DIR + " " + args);
}

// `text` with every time in seconds cut to whole microseconds ("0.002000008 s" is "0.002000 s"): a
// run ends at the end of an instruction, a cycle or two after the instant it was asked to reach.
std::string to_microseconds(const std::string &text) {
    static const std::regex time("([0-9]+\\.[0-9]{6})[0-9]{3} s");
    return std::regex_replace(text, time, "$1 s");
}

const char *const kTwoOfThree = "image: pushlight\n"
                                "scenarios:\n"
                                "  - name: led off\n"
                                "    steps:\n"
                                "      - wait: 2ms\n"
                                "      - expect: {pin: PD14, level: 0}\n"
                                "  - name: led on without a press\n"
                                "    steps:\n"
                                "      - wait: 2ms\n"
                                "      - expect: {pin: PD14, level: 1}\n"
                                "  - name: press <&> light\n"
                                "    steps:\n"
                                "      - wait: 2ms\n"
                                "      - drive: {pin: PA0, level: 1}\n"
                                "      - wait: {pin: PD14, edge: rising, within: 5us}\n";

TEST(Scenarios, EachScenarioGetsALineAndAFailureSaysWhereAndWhat) {
    const std::string file = scenario_file("three.yaml", kTwoOfThree), junit = temp_path("report.xml");
    const Result r = f4sim_test(file + " --junit " + junit);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(to_microseconds(r.out), "pass  " + file + ": led off (0.002000 s simulated)\n" + "FAIL  " + file +
                                          ": led on without a press (0.002000 s simulated)\n" + "      " + file +
                                          ":10: PD14 is 0, not 1 (at 0.002000 s)\n" + "pass  " + file +
                                          ": press <&> light (0.002005 s simulated)\n" +
                         "3 scenarios: 2 passed, 1 failed\n");
    const std::string xml = slurp(junit);
    EXPECT_NE(xml.find("<testsuites name=\"f4sim test\" tests=\"3\" failures=\"1\">"), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<testsuite name=\"" + file + "\" tests=\"3\" failures=\"1\""), std::string::npos);
    EXPECT_NE(xml.find("name=\"press &lt;&amp;&gt; light\""), std::string::npos) << "names escaped";
    EXPECT_NE(to_microseconds(xml).find("<failure message=\"line 10: PD14 is 0, not 1 (at 0.002000 s)\">"),
              std::string::npos)
        << xml;
}

TEST(Scenarios, ShardsSplitTheScenariosOfAllFilesBetweenThem) {
    const std::string file = scenario_file("three.yaml", kTwoOfThree);
    const Result first = f4sim_test("--shard 1/2 " + file), second = f4sim_test("--shard 2/2 " + file);
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_NE(first.out.find("led off"), std::string::npos);
    EXPECT_NE(first.out.find("press <&> light"), std::string::npos);
    EXPECT_NE(first.out.find("2 scenarios: 2 passed, 0 failed (shard 1 of 2, of 3 in all)"),
              std::string::npos)
        << first.out;
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.out.find("1 scenario: 0 passed, 1 failed (shard 2 of 2, of 3 in all)"),
              std::string::npos)
        << second.out;
}

TEST(Scenarios, WaitsEndAtTheirLimitAndSaySo) {
    const std::string file = scenario_file("waits.yaml", "image: lineecho\n"
                                                         "scenarios:\n"
                                                         "  - name: no echo of a line never ended\n"
                                                         "    steps:\n"
                                                         "      - wait: 3ms\n"
                                                         "      - send: {text: \"abc\"}\n"
                                                         "      - wait: {serial: \"abc\", within: 10ms}\n");
    const Result r = f4sim_test(file);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(file + ":7: waited 0.010000000 s for \"abc\" on USART3; it sent \"\""),
              std::string::npos)
        << r.out;
    EXPECT_NE(to_microseconds(r.out).find("(0.013000 s simulated)"), std::string::npos) << r.out;
}

TEST(Scenarios, SemihostingExitAndConsoleCanBeExpected) {
    const std::string file =
        scenario_file("exit.yaml", "image: tests/semihost\n"
                                   "semihosting: true\n"
                                   "scenarios:\n"
                                   "  - name: exits with 3\n"
                                   "    steps:\n"
                                   "      - wait: 1s\n"
                                   "      - expect: {cpu: exited}\n"
                                   "      - expect: {exit: 3}\n"
                                   "      - expect: {console: \"features file: ok\\n\"}\n"
                                   "  - name: not with 0\n"
                                   "    steps:\n"
                                   "      - wait: 1s\n"
                                   "      - expect: {exit: 0}\n");
    const Result r = f4sim_test(file);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("pass  " + file + ": exits with 3"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(file + ":13: the firmware exited with status 3, expected 0"), std::string::npos)
        << r.out;
}

TEST(Scenarios, ABadFileIsOneLineWithItsLineNumber) {
    const std::string head = "image: pushlight\nscenarios:\n  - name: x\n    steps:\n";
    const struct {
        std::string body, error;
    } cases[] = {
        {"      - drvie: {pin: PA0, level: 1}\n", ":5: unknown step 'drvie' (drive, send, wait or expect)"},
        {"      - wait: 10 mins\n", ":5: bad time '10 mins' (a number and its unit: s, ms, us, ns or ps)"},
        {"      - wait: 500\n", ":5: bad time '500'"},
        {"      - wait: 1ms\n      - expect: {pin: PZ9, level: 1}\n", ":6: unknown pin 'PZ9' (PA0 to PI15)"},
        {"      - expect: {pin: PD14, colour: red}\n", ":5: unknown key 'colour' in expect"},
        {"      - expect: {serial: \"(\"}\n", ":5: bad regular expression '('"},
        {"      - wait: {serial: hi}\n", ":5: wait needs a limit: within: TIME"},
        {"      - expect: {cpu: dozing}\n", ":5: bad CPU state 'dozing'"},
        {"      - send: [1, 2\n", ":6: end of sequence flow not found"},
    };
    for (const auto &c : cases) {
        const std::string file = scenario_file("bad.yaml", head + c.body);
        const Result r = f4sim_test(file);
        EXPECT_EQ(r.status, 2) << c.body;
        EXPECT_EQ(r.out, "") << "nothing runs from a bad file";
        EXPECT_EQ(r.err.find("f4sim: " + file + c.error), 0u) << r.err;
    }
    const Result missing = f4sim_test(temp_path("missing.yaml"));
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "f4sim: " + temp_path("missing.yaml") + ": cannot open file\n");
    EXPECT_EQ(f4sim_test("--shard 3/2 x.yaml").err.find("f4sim: bad shard '3/2' for --shard"), 0u);
}

} // namespace
} // namespace f4sim::testing
