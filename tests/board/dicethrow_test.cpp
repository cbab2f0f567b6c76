// dicethrow on the virtual board: each word of the random number generator becomes one line on USART3,
// its top 10 bits in decimal followed by LF CR; without the PLL the generator has no clock and nothing
// is ever sent. The busy-wait between numbers is long, so the tests look at the first line.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "busy_wait.hpp"
#include "command.hpp"
#include "periph/rng.hpp"
#include "serial_line.hpp"

namespace f4sim::testing {
namespace {

constexpr uint32_t kRngCr = 0x50060800, kRngSr = 0x50060804, kRngDr = 0x50060808;
constexpr uint32_t kRngen = 1u << 2;
// One word takes 40 periods of PLL48CK: 40 / 48 MHz.
const Picos kWordTime = cycles_to_picos(40, 48'000'000);

BoardConfig with_words(std::vector<uint32_t> words) {
    BoardConfig config;
    config.rng_words.emplace();
    for (uint32_t word : words)
        config.rng_words->push_back({word, false});
    return config;
}

std::string first_lines(OnBoard &on) {
    on->run_for(10 * kMs);
    return text_of(on->usart(3).transmitted());
}

TEST(Dicethrow, PrintsTheTopTenBitsOfTheWordAsOneLine) {
    const struct {
        uint32_t word;
        const char *line;
    } cases[] = {
        {0xFFFFFFFF, "1023\n\r"}, {0x003FFFFF, "0\n\r"},  {0x00000000, "0\n\r"},   {0x00400000, "1\n\r"},
        {0x027FFFFF, "9\n\r"},    {0x02800000, "10\n\r"}, {0x80000000, "512\n\r"}, {0xFFC00000, "1023\n\r"},
    };
    for (const auto &c : cases) {
        OnBoard on(firmware_path("dicethrow"), with_words({c.word}));
        EXPECT_EQ(first_lines(on), c.line) << hex32(c.word);
        EXPECT_EQ(on->warnings(), std::vector<std::string>{}) << hex32(c.word);
        const uint32_t depth = on->cpu().initial_sp() - on->cpu().lowest_sp();
        EXPECT_LT(depth, 8192u * 4 / 2) << "deepest stack, bytes";
    }
}

// The first number goes out as soon as the set-up is done; the busy-wait comes after each number.
TEST(Dicethrow, OneLinePerWordWithTheBusyWaitAfterEach) {
    OnBoard on(firmware_path("dicethrow"), with_words({0xFFFFFFFF, 0x003FFFFF}));
    // Between the end of one line and the next: Delay(50000000) at 168 MHz, then the next word (long
    // ready) and its formatting, a few microseconds.
    const Picos wait = delay_time(on, 50000000);
    on->run_for(wait + 10 * kMs);
    const auto &sent = on->usart(3).transmitted();
    ASSERT_EQ(text_of(sent), "1023\n\r0\n\r");
    EXPECT_LT(sent.front().start, 2 * kMs);
    const Picos gap = sent[6].start - sent[5].end;
    EXPECT_GT(gap, wait);
    EXPECT_LT(gap, wait + 100 * kUs);
}

// The receiver is on but nobody reads it: the first byte waits in DR for ever, the rest overrun.
TEST(Dicethrow, BytesReceivedChangeNothing) {
    OnBoard on(firmware_path("dicethrow"), with_words({0xFFFFFFFF}));
    int exceptions = 0;
    on->on_exception = [&](int number) { exceptions += number != 0; };
    on->usart(3).send("12345\r\n", 1 * kMs);
    EXPECT_EQ(first_lines(on), "1023\n\r");
    EXPECT_EQ(exceptions, 0);
    const auto &received = on->usart(3).received();
    ASSERT_EQ(received.size(), 7u);
    EXPECT_EQ(std::count_if(received.begin(), received.end(), [](const UartByte &b) { return b.overrun; }),
              6);
}

// The first word is there 40 periods of the 48 MHz clock after RNGEN; reading DR clears DRDY until
// the next word, 40 periods after the read.
TEST(Dicethrow, AWordEvery40PeriodsOfThePll48ClockAndReadingItClearsDataReady) {
    OnBoard on(firmware_path("dicethrow"), with_words({0x11111111, 0x22222222, 0x33333333}));
    Picos enabled = -1, last_not_ready = -1, first_ready = -1;
    on->on_access = [&](const BusAccess &access) {
        if (access.write && access.address == kRngCr && (access.value & kRngen) && enabled < 0)
            enabled = access.time;
        if (!access.write && access.address == kRngSr && first_ready < 0)
            (access.value & Rng::kDrdy ? first_ready : last_not_ready) = access.time;
    };
    EXPECT_EQ(first_lines(on), "68\n\r");
    on->on_access = nullptr;
    ASSERT_GE(enabled, 0);
    EXPECT_EQ(on->clocks().pll48, 48'000'000u);
    EXPECT_LT(last_not_ready, enabled + kWordTime);
    EXPECT_GE(first_ready, enabled + kWordTime);
    EXPECT_LT(first_ready, enabled + kWordTime + 100'000) << "within a few cycles of the poll";

    // The firmware took the first word long ago; the second waits in DR.
    EXPECT_EQ(on->cpu_read(kRngSr, 4) & Rng::kDrdy, Rng::kDrdy);
    const Picos read_at = on->now();
    EXPECT_EQ(on->cpu_read(kRngDr, 4), 0x22222222u);
    EXPECT_EQ(on->cpu_read(kRngSr, 4) & Rng::kDrdy, 0u);
    on->run_until(read_at + kWordTime - 150'000);
    EXPECT_EQ(on->cpu_read(kRngSr, 4) & Rng::kDrdy, 0u);
    on->run_until(read_at + kWordTime + 150'000);
    EXPECT_EQ(on->cpu_read(kRngSr, 4) & Rng::kDrdy, Rng::kDrdy);
    EXPECT_EQ(on->cpu_read(kRngDr, 4), 0x33333333u);
    on->run_for(10 * kWordTime);
    EXPECT_EQ(on->cpu_read(kRngSr, 4) & Rng::kDrdy, 0u) << "the list is used up";
    EXPECT_EQ(on->rng().words_delivered(), 3u);
}

std::vector<uint32_t> seeded_words(uint64_t seed) {
    BoardConfig config;
    config.seed = seed;
    OnBoard on(firmware_path("dicethrow"), config);
    on->run_for(10 * kMs);
    std::vector<uint32_t> words;
    for (int i = 0; i < 4; ++i) {
        on->run_for(2 * kWordTime);
        EXPECT_EQ(on->cpu_read(kRngSr, 4) & Rng::kDrdy, Rng::kDrdy);
        words.push_back(on->cpu_read(kRngDr, 4));
    }
    return words;
}

TEST(Dicethrow, TheSeedDecidesTheWords) {
    const std::vector<uint32_t> seven = seeded_words(7);
    EXPECT_EQ(seeded_words(7), seven);
    EXPECT_NE(seeded_words(8), seven);
    EXPECT_NE(std::count(seven.begin(), seven.end(), seven[0]), 4);
}

TEST(Dicethrow, WithoutTheCrystalTheRngHasNoClockAndNothingIsSent) {
    BoardConfig config = with_words({0xFFFFFFFF});
    config.crystal = false;
    OnBoard on(firmware_path("dicethrow"), config);
    on->run_for(50 * kMs);
    EXPECT_TRUE(on->usart(3).transmitted().empty());
    EXPECT_EQ(on->clocks().pll48, 0u);
    EXPECT_FALSE(on->cpu().parked());
    const std::string where = on->describe(on->cpu().pc());
    EXPECT_TRUE(where.rfind("GET_ZUFALL_EXAMPLE", 0) == 0 || where.rfind("RNG_GetFlagStatus", 0) == 0)
        << where;
    EXPECT_EQ(on->cpu_read(kRngSr, 4) & Rng::kCecs, Rng::kCecs);
    EXPECT_EQ(on->rng().words_delivered(), 0u);
    const auto &warnings = on->warnings();
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string &w) {
        return w.find("RNG") != std::string::npos && w.find("no clock") != std::string::npos &&
               w.find("crystal") != std::string::npos;
    })) << ::testing::PrintToString(warnings);
}

// A failing noise source sets SECS and delivers nothing until RNGEN is cleared and set again.
TEST(Dicethrow, ASeedErrorStopsTheWordsUntilTheRngIsRestarted) {
    BoardConfig config;
    config.rng_words = std::vector<RngEntry>{{0, true}, {0xFFFFFFFF, false}};
    OnBoard on(firmware_path("dicethrow"), config);
    on->run_for(10 * kMs);
    EXPECT_TRUE(on->usart(3).transmitted().empty());
    const uint32_t sr = on->cpu_read(kRngSr, 4);
    EXPECT_EQ(sr & (Rng::kSecs | Rng::kSeis | Rng::kDrdy), Rng::kSecs | Rng::kSeis);
    on->cpu_write(kRngCr, 4, 0);
    on->cpu_write(kRngCr, 4, kRngen);
    EXPECT_EQ(on->cpu_read(kRngSr, 4) & Rng::kSecs, 0u);
    EXPECT_EQ(first_lines(on), "1023\n\r");
}

// ---- the command line ------------------------------------------------------------------------

CommandResult f4sim_run(const std::string &args) {
    return f4sim_command("run " + firmware_path("dicethrow") + " " + args + " --quiet");
}

TEST(DicethrowCli, WordsFromAFileAndAOneLineErrorForABadOne) {
    const std::string words = temp_path("words.txt"), sent = temp_path("sent.txt");
    std::ofstream(words) << "# two throws\n0xFFFFFFFF\n\n  4194303  # below 0x00400000\n";
    const CommandResult good = f4sim_run("--rng-words " + words + " --uart3 " + sent + " --for 20ms");
    EXPECT_EQ(good.status, 0) << good.err;
    EXPECT_EQ(slurp(sent), "1023\n\r");

    const struct {
        const char *content, *error;
    } bad[] = {
        {"0xFFFFFFFF\nsix\n", "line 2: 'six' is not a 32-bit word"},
        {"0x100000000\n", "line 1: '0x100000000' is not a 32-bit word"},
        {"4294967296\n", "line 1: '4294967296' is not a 32-bit word"},
        {"-1\n", "line 1: '-1' is not a 32-bit word"},
        {"# nothing\n\n", "no words in it"},
    };
    for (const auto &c : bad) {
        const std::string path = temp_path("bad.txt");
        std::ofstream(path) << c.content;
        const CommandResult run = f4sim_run("--rng-words " + path);
        EXPECT_EQ(run.status, 2) << c.content;
        EXPECT_NE(run.err.find("bad --rng-words file '" + path + "': " + c.error), std::string::npos)
            << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    const CommandResult missing = f4sim_run("--rng-words " + temp_path("absent.txt"));
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot open it"), std::string::npos) << missing.err;
}

} // namespace
} // namespace f4sim::testing
