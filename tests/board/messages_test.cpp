// What f4sim and the test API say when something is wrong or worth a look: the exception a core
// parked in, an image name mistyped, and values GoogleTest prints in a failed expectation.
#include <gtest/gtest.h>

#include <f4sim/testing.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "core/exception_names.hpp"
#include "command.hpp"
#include "on_board.hpp"
#include "probe/exception_report.hpp"

namespace f4sim::testing {
namespace {

using Result = CommandResult;

// f4sim with `args`, run from `folder`.
Result f4sim(const std::string &args, const std::string &folder = ".") {
    return run_shell("cd " + folder + " && " + std::string(F4SIM_COMMAND) + " " + args);
}

TEST(Messages, ExceptionsAreNamedAsTheVectorTableNamesThem) {
    const struct {
        int number;
        const char *name, *handler;
    } cases[] = {
        {0, "thread mode", ""},           {3, "HardFault", "HardFault_Handler"},
        {7, "exception 7", ""},           {15, "SysTick", "SysTick_Handler"},
        {16, "IRQ 0 (WWDG)", "WWDG_IRQHandler"}, {44, "IRQ 28 (TIM2)", "TIM2_IRQHandler"},
        {55, "IRQ 39 (USART3)", "USART3_IRQHandler"}, {97, "IRQ 81 (FPU)", "FPU_IRQHandler"},
        {98, "exception 98", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(exception_name(c.number), c.name);
        EXPECT_EQ(handler_name(c.number), c.handler);
    }
}

// A handler written without extern "C" keeps its C++ name: TIM2's slot stays Default_Handler's.
TEST(Messages, ACoreParkedInDefaultHandlerSaysWhichExceptionEnteredIt) {
    const std::string summary = temp_path("nohandler.json");
    const Result run = f4sim("run " + firmware_path("tests/nohandler") + " --for 1ms --summary " + summary);
    EXPECT_EQ(run.status, 0);
    const std::string message = "parked in Default_Handler, entered for IRQ 28 (TIM2): no handler of that "
                                "name in the image (an extern \"C\" TIM2_IRQHandler)";
    EXPECT_NE(run.err.find("f4sim: cpu " + message + "\n"), std::string::npos) << run.err;
    const auto json = nlohmann::json::parse(slurp(summary));
    EXPECT_EQ(json["cpu"]["state"], "parked");
    EXPECT_EQ(json["cpu"]["exception"], "IRQ 28 (TIM2)");
    EXPECT_EQ(json["cpu"]["parked"], message);
}

TEST(Messages, ACoreInThreadModeOrInItsOwnHandlerHasNoCauseToName) {
    OnBoard blinker(firmware_path("blinker"));
    blinker->run_for(2 * kMs);
    EXPECT_EQ(current_exception(blinker.board()), 0);
    EXPECT_EQ(parked_cause(blinker.board()), "");
    const auto json = nlohmann::json::parse(TestBoard(firmware_path("blinker")).summary());
    EXPECT_TRUE(json["cpu"]["exception"].is_null());
    EXPECT_FALSE(json["cpu"].contains("parked"));
}

TEST(Messages, RunFindsABuiltImageByNameAndListsThemForAMistypedOne) {
    const Result found = f4sim("run blinker --for 1ms", "/");
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_NE(found.err.find("f4sim: blinker.elf ran 0.001"), std::string::npos) << found.err;

    const Result mistyped = f4sim("run blinkr --for 1ms", "/");
    EXPECT_EQ(mistyped.status, 2);
    EXPECT_NE(mistyped.err.find("f4sim: blinkr: no such file, nor an image in "), std::string::npos)
        << mistyped.err;
    EXPECT_NE(mistyped.err.find("(blinker, dicethrow, dimmer, dualvolt, greeter,"), std::string::npos)
        << mistyped.err;
    // A path stays a path: no lookup behind a folder name.
    EXPECT_NE(f4sim("run ./blinker --for 1ms", "/").err.find("./blinker: cannot open file"), std::string::npos);
}

TEST(Messages, GoogleTestPrintsLevelsAndTimesReadably) {
    using namespace f4sim::literals;
    EXPECT_EQ(::testing::PrintToString(Level::High), "High");
    EXPECT_EQ(::testing::PrintToString(Level::Floating), "Floating");
    EXPECT_EQ(::testing::PrintToString(Time(1'000'005'952'000)), "1.000005952 s");
    EXPECT_EQ(::testing::PrintToString(Time(1'500)), "0.000000001500 s") << "picoseconds kept";
    EXPECT_EQ(::testing::PrintToString(Time(0) - 2_ms), "-0.002000000 s");
    EXPECT_EQ(::testing::PrintToString(std::optional<Time>(3_us)), "(0.000003000 s)");
    // Differences of the API's times are times too, so a failed EXPECT_LT prints seconds.
    TestBoard board(firmware_path("pushlight"));
    board.run_for(2_ms);
    const Time start = board.now();
    board.run_for(1_ms); // ends at an instruction's end: on the millisecond, or a cycle or two past it
    const std::string spent = ::testing::PrintToString(board.now() - start);
    EXPECT_TRUE(std::regex_match(spent, std::regex("0\\.001000[0-9]{3}([0-9]{3})? s"))) << spent;
}

} // namespace
} // namespace f4sim::testing
