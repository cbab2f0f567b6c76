// The compact formatter on the host, built from the same source as the firmware's.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <string>

#include "printf.h"

namespace {

// No expected text contains this character, so a byte the formatter stores always differs from the
// filler around it.
constexpr char kUntouched = '~';

// Turns a variadic call into the va_list that vsnprintf takes and hands its result back unchanged,
// so the -1 of a refused format reaches the test.
int format(char *buffer, size_t length, const char *pFormat, ...) {
    va_list ap;
    va_start(ap, pFormat);
    const int result = vsnprintf(buffer, length, pFormat, ap);
    va_end(ap);
    return result;
}

struct Case {
    const char *what;
    // The limit counts the terminator: with 5, "abcd" and its NUL fill the space exactly.
    size_t length;
    // Variadic arguments cannot be kept as table data, so each row wraps its own call and receives
    // only the buffer and the limit.
    std::function<int(char *, size_t)> call;
    // The s suffix on the literals keeps embedded NULs: "0\0"s holds two bytes, where a plain
    // literal would end at the first NUL. A row without a trailing \0 expects no terminator.
    std::string stored; // every byte the call must store (NULs included); the rest stays untouched
    // Characters stored before the terminator, even when the text is cut: "abcdefg" with limit 5
    // gives 4, not the 7 that standard vsnprintf would report. A refused format gives -1.
    int result;
};

using namespace std::string_literals;

// Each case runs in a buffer wider than its limit, so a byte stored at or past the limit shows.
TEST(Printf, FormatsAsTheEngineDescribes) {
    // Several rows pin behaviour that differs from the standard library. Fill goes before the
    // sign, so "%05d" of -42 gives "00-42". The width is kept modulo 256: 300 becomes 44, which is
    // 43 blanks and the digit. Widths are accepted for c and s but add no fill. After a refused
    // format, text already stored gets no terminator, as in "text%q", while a failure before any
    // output leaves a single NUL.
    const Case cases[] = {
        {"zero", 100, [](char *b, size_t n) { return format(b, n, "%d", 0); }, "0\0"s, 1},
        {"hex zero", 100, [](char *b, size_t n) { return format(b, n, "%x", 0u); }, "0\0"s, 1},
        {"most negative int", 100, [](char *b, size_t n) { return format(b, n, "%d", INT_MIN); },
         "-2147483648\0"s, 11},
        {"largest unsigned", 100, [](char *b, size_t n) { return format(b, n, "%u", UINT_MAX); },
         "4294967295\0"s, 10},
        {"hex lower", 100, [](char *b, size_t n) { return format(b, n, "%x", 0xDEADBEEFu); }, "deadbeef\0"s,
         8},
        {"hex upper", 100, [](char *b, size_t n) { return format(b, n, "%X", 0xDEADBEEFu); }, "DEADBEEF\0"s,
         8},
        {"zero fill hex", 100, [](char *b, size_t n) { return format(b, n, "%08x", 0x1Fu); }, "0000001f\0"s,
         8},
        {"zero fill unsigned", 100, [](char *b, size_t n) { return format(b, n, "%05u", 42u); }, "00042\0"s,
         5},
        {"zero fill hex upper", 100, [](char *b, size_t n) { return format(b, n, "%010X", 0xABCu); },
         "0000000ABC\0"s, 10},
        {"blank fill negative", 100, [](char *b, size_t n) { return format(b, n, "%5d", -42); }, "  -42\0"s,
         5},
        {"zero fill negative", 100, [](char *b, size_t n) { return format(b, n, "%05d", -42); }, "00-42\0"s,
         5},
        {"width 2 below sign and digit", 100, [](char *b, size_t n) { return format(b, n, "%2d", -7); },
         "-7\0"s, 2},
        {"width 1 below sign and digit", 100, [](char *b, size_t n) { return format(b, n, "%1d", -7); },
         "-7\0"s, 2},
        {"width below digits", 100, [](char *b, size_t n) { return format(b, n, "%3x", 0xABCDu); }, "abcd\0"s,
         4},
        {"width wraps at 256", 100, [](char *b, size_t n) { return format(b, n, "%300d", 7); },
         std::string(43, ' ') + "7\0"s, 44},
        {"zeros after the flag", 100, [](char *b, size_t n) { return format(b, n, "%00012d", 7); },
         "000000000007\0"s, 12},
        {"zero flag alone", 100, [](char *b, size_t n) { return format(b, n, "%0d", 7); }, "7\0"s, 1},
        {"no fill for c", 100, [](char *b, size_t n) { return format(b, n, "%5c", 0x41); }, "A\0"s, 1},
        {"c takes the low 8 bits", 100, [](char *b, size_t n) { return format(b, n, "%c", 0x141); }, "A\0"s,
         1},
        {"no fill for s", 100, [](char *b, size_t n) { return format(b, n, "%8s", "hello"); }, "hello\0"s, 5},
        {"c of NUL counts", 100, [](char *b, size_t n) { return format(b, n, "%cab", 0); }, "\0ab\0"s, 3},
        {"doubled percent", 100, [](char *b, size_t n) { return format(b, n, "%%"); }, "%\0"s, 1},
        {"percent with a width", 100, [](char *b, size_t n) { return format(b, n, "%5%"); }, "\0"s, -1},
        {"literal over the limit", 5, [](char *b, size_t n) { return format(b, n, "abcdefg"); }, "abcd\0"s,
         4},
        {"literal at the limit", 5, [](char *b, size_t n) { return format(b, n, "abcd"); }, "abcd\0"s, 4},
        {"fill cut at the limit", 5, [](char *b, size_t n) { return format(b, n, "ab%5d", 7); }, "ab  \0"s,
         4},
        {"field at the limit", 3, [](char *b, size_t n) { return format(b, n, "ab%d", 7); }, "ab\0"s, 2},
        {"unknown conversion", 100, [](char *b, size_t n) { return format(b, n, "text%q"); }, "text"s, -1},
        {"three conversions", 100, [](char *b, size_t n) { return format(b, n, "%d;%u;%x", 1, 2u, 255u); },
         "1;2;ff\0"s, 6},
        {"format ends in a percent", 100, [](char *b, size_t n) { return format(b, n, "ab%"); }, "ab"s, -1},
        {"format ends in a width", 100, [](char *b, size_t n) { return format(b, n, "%05"); }, "\0"s, -1},
        {"no minus flag", 100, [](char *b, size_t n) { return format(b, n, "%-5d", 1); }, "\0"s, -1},
        {"no length modifier", 100, [](char *b, size_t n) { return format(b, n, "%ld", 1L); }, "\0"s, -1},
        // A conversion's own characters stop at the limit too, and the text stays terminated.
        {"digits cut at the limit", 5, [](char *b, size_t n) { return format(b, n, "ab%d", 12345); },
         "ab12\0"s, 4},
        {"sign and digits cut", 4, [](char *b, size_t n) { return format(b, n, "%d", INT_MIN); }, "-21\0"s,
         3},
        {"hex cut", 3, [](char *b, size_t n) { return format(b, n, "%X", 0xABCDu); }, "AB\0"s, 2},
        {"text cut", 6, [](char *b, size_t n) { return format(b, n, "%s!", "hello world"); }, "hello\0"s, 5},
        {"limit of one", 1, [](char *b, size_t n) { return format(b, n, "%d", 42); }, "\0"s, 0},
        {"limit of zero stores nothing", 0, [](char *b, size_t n) { return format(b, n, "abc%d", 42); }, ""s,
         0},
    };
    for (const Case &c : cases) {
        // Must stay larger than the largest limit in the table, 100, to leave filler behind it
        // that can be checked.
        char buffer[400];
        // Refilled for each case, since the array starts with indeterminate contents.
        std::memset(buffer, kUntouched, sizeof buffer);
        const int result = c.call(buffer, c.length);
        EXPECT_EQ(result, c.result) << c.what;
        // Pads the expectation to the whole buffer: for "%d" of 0, two stored bytes and 398
        // fillers. A stored text longer than the buffer would wrap this unsigned subtraction.
        const std::string expected = c.stored + std::string(sizeof buffer - c.stored.size(), kUntouched);
        // Passing the size makes the comparison run past NULs, so terminators and the bytes behind
        // them are compared too.
        EXPECT_EQ(std::string(buffer, sizeof buffer), expected) << c.what;
    }
}

// sprintf gets no size from its caller, so the limit is its own: of 150 characters 99 are stored,
// the NUL takes index 99, and index 100 keeps its filler.
TEST(Printf, SprintfStopsAtTheFixedLimitOf100) {
    char buffer[200];
    std::memset(buffer, kUntouched, sizeof buffer);
    const std::string long_text(150, 'x');
    EXPECT_EQ(sprintf(buffer, "%s", long_text.c_str()), 99);
    EXPECT_EQ(std::string(buffer), std::string(99, 'x'));
    EXPECT_EQ(buffer[100], kUntouched);
    // Reuses the buffer still full of x, so the text reads "1023" only if a terminator is stored
    // at index 4.
    EXPECT_EQ(sprintf(buffer, "%u", 1023u), 4);
    EXPECT_STREQ(buffer, "1023");
}

// The number routines store no terminator and take any fill character.
TEST(Printf, NumberRoutinesStoreOnlyTheField) {
    char buffer[16];
    std::memset(buffer, kUntouched, sizeof buffer);
    // Width 6 less two digits leaves four fill characters. The check reads seven bytes to include
    // the first one after the field.
    EXPECT_EQ(PutUnsignedInt(buffer, '*', 6, 42), 6);
    EXPECT_EQ(std::string(buffer, 7), "****42~");
    // Without this refill the byte after the next, shorter field would be an old '*' instead of
    // the filler.
    std::memset(buffer, kUntouched, sizeof buffer);
    // A negative width adds no fill: only the sign and the digit are stored, and both count in the
    // result.
    EXPECT_EQ(PutSignedInt(buffer, '.', -3, -5), 2);
    EXPECT_EQ(std::string(buffer, 3), "-5~");
    std::memset(buffer, kUntouched, sizeof buffer);
    // The argument 1 selects upper case digits, so 0xB is stored as 'B' after three zeros.
    EXPECT_EQ(PutHexa(buffer, '0', 4, 1, 0xBu), 4);
    EXPECT_EQ(std::string(buffer, 5), "000B~");
    std::memset(buffer, kUntouched, sizeof buffer);
    EXPECT_EQ(PutString(buffer, "abc"), 3);
    EXPECT_EQ(std::string(buffer, 4), "abc~");
}

} // namespace
