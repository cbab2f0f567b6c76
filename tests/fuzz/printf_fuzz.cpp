// libFuzzer target for the compact formatter: any format, any limit, any values. Each call must store
// exactly what a small model of the engine stores, and nothing at or past the limit (the output buffer
// is exactly `length` bytes long, so AddressSanitizer stops the first byte past it).
//
// Input: two bytes of limit, four bytes per argument value, then the format.
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "printf.h"

namespace {

constexpr size_t kMaxArgs = 6;
constexpr char kUntouched = '\x7f';

// Texts an %s conversion picks from: empty, short, and longer than any limit up to 300.
const std::string kTexts[] = {"", "a", "hello", std::string(40, 't'), std::string(320, 'L')};

enum class Kind { Signed, Unsigned, Text };
struct Arg {
    Kind kind;
    uint32_t value;
    const char *text() const {
        return kTexts[value % (sizeof kTexts / sizeof kTexts[0])].c_str();
    }
};

// ---- the model: the engine's rules written out plainly, one conversion at a time ----------------

std::string decimal(uint32_t magnitude) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    return digits;
}

std::string hexadecimal(uint32_t value, bool upper) {
    const char *letters = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string digits;
    do {
        digits.insert(digits.begin(), letters[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return digits;
}

struct Expected {
    std::string buffer; // the whole buffer after the call
    int result;
};

Expected model(size_t length, const std::string &format, const std::vector<Arg> &args) {
    std::string buffer(length, kUntouched);
    if (length == 0)
        return {buffer, 0};
    buffer[0] = '\0';
    std::string out;
    size_t next = 0;
    size_t i = 0;
    while (i < format.size() && out.size() < length) {
        if (format[i] != '%') {
            out += format[i++];
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out += '%';
            i += 2;
            continue;
        }
        ++i;
        char fill = ' ';
        if (i < format.size() && format[i] == '0') {
            fill = '0';
            ++i;
        }
        unsigned width = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9')
            width = (width * 10 + (format[i++] - '0')) % 256;
        const size_t room = length - out.size();
        width = std::min<size_t>(width, room);
        const char conversion = i < format.size() ? format[i] : '\0';
        std::string field;
        bool padded = true;
        switch (conversion) {
        case 'd':
        case 'i': {
            const auto value = static_cast<int32_t>(args[next++].value);
            field = (value < 0 ? "-" : "") + decimal(value < 0 ? 0u - static_cast<uint32_t>(value) : value);
            break;
        }
        case 'u':
            field = decimal(args[next++].value);
            break;
        case 'x':
        case 'X':
            field = hexadecimal(args[next++].value, conversion == 'X');
            break;
        case 's':
            field = args[next++].text();
            padded = false;
            break;
        case 'c':
            field = std::string(1, static_cast<char>(args[next++].value));
            padded = false;
            break;
        default:
            buffer.replace(0, out.size(), out);
            return {buffer, -1};
        }
        if (padded && field.size() < width)
            field.insert(0, width - field.size(), fill);
        out += field.substr(0, room);
        ++i;
    }
    if (out.size() == length)
        out.back() = '\0';
    else
        out += '\0';
    buffer.replace(0, out.size(), out);
    return {buffer, static_cast<int>(out.size()) - 1};
}

// The argument each conversion of `format` takes, in order, up to the first one the engine refuses.
std::vector<Kind> argument_kinds(const std::string &format) {
    std::vector<Kind> kinds;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%')
            continue;
        if (i + 1 < format.size() && format[i + 1] == '%') {
            ++i;
            continue;
        }
        ++i;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9')
            ++i;
        const char c = i < format.size() ? format[i] : '\0';
        if (c == 'd' || c == 'i' || c == 'c')
            kinds.push_back(Kind::Signed);
        else if (c == 'u' || c == 'x' || c == 'X')
            kinds.push_back(Kind::Unsigned);
        else if (c == 's')
            kinds.push_back(Kind::Text);
        else
            break;
    }
    return kinds;
}

// ---- the call: a real variadic call with each argument of its own type ---------------------------

int format_into(char *buffer, size_t length, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int result = vsnprintf(buffer, length, format, ap);
    va_end(ap);
    return result;
}

template <typename... Passed>
int call(char *buffer, size_t length, const char *format, const Arg *arg, const Arg *end, Passed... passed) {
    if constexpr (sizeof...(Passed) == kMaxArgs) {
        return format_into(buffer, length, format, passed...);
    } else {
        if (arg == end)
            return format_into(buffer, length, format, passed...);
        switch (arg->kind) {
        case Kind::Signed:
            return call(buffer, length, format, arg + 1, end, passed..., static_cast<int>(arg->value));
        case Kind::Unsigned:
            return call(buffer, length, format, arg + 1, end, passed..., arg->value);
        case Kind::Text:
            return call(buffer, length, format, arg + 1, end, passed..., arg->text());
        }
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    constexpr size_t kHeader = 2 + 4 * kMaxArgs;
    if (size < kHeader)
        return 0;
    const size_t length = (data[0] | data[1] << 8) % 301;
    std::string format(reinterpret_cast<const char *>(data + kHeader), size - kHeader);
    format = format.c_str(); // the format ends at its first NUL

    std::vector<Kind> kinds = argument_kinds(format);
    if (kinds.size() > kMaxArgs)
        return 0; // more conversions than this harness passes values for
    std::vector<Arg> args;
    for (size_t i = 0; i < kinds.size(); ++i) {
        uint32_t value;
        std::memcpy(&value, data + 2 + 4 * i, 4);
        args.push_back({kinds[i], value});
    }

    const Expected expected = model(length, format, args);
    std::vector<char> storage(length, kUntouched);
    // A zero limit gets a pointer to no memory at all: any store through it faults.
    char *buffer = length ? storage.data() : reinterpret_cast<char *>(16);
    const int result = call(buffer, length, format.c_str(), args.data(), args.data() + args.size());
    if (result != expected.result || std::string(storage.begin(), storage.end()) != expected.buffer)
        std::abort();
    return 0;
}
