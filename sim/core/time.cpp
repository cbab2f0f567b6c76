#include "time.hpp"

#include <cmath>
#include <cstdio>

namespace f4sim {

std::optional<Picos> parse_time(std::string_view text) {
    struct Unit {
        std::string_view suffix;
        Picos scale;
    };
    static constexpr Unit units[] = {
        {"ps", 1}, {"ns", 1'000}, {"us", 1'000'000}, {"ms", 1'000'000'000}, {"s", kPicosPerSecond}};
    Picos scale = kPicosPerSecond;
    for (const auto &unit : units) {
        if (text.size() > unit.suffix.size() &&
            text.substr(text.size() - unit.suffix.size()) == unit.suffix) {
            scale = unit.scale;
            text.remove_suffix(unit.suffix.size());
            break;
        }
    }
    if (text.empty() || text.size() > 30)
        return std::nullopt;
    // Integer part and fraction are read separately so "0.1ms" is exact.
    Picos whole = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] != '.'; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        whole = whole * 10 + (text[i] - '0');
        if (whole > kNever / scale / 10)
            return std::nullopt;
    }
    Picos result = whole * scale;
    if (i < text.size()) {
        if (i + 1 == text.size() && i == 0)
            return std::nullopt;
        Picos place = scale;
        for (++i; i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
            place /= 10;
            result += (text[i] - '0') * place;
        }
    }
    return result;
}

std::string format_time(Picos t) {
    char text[40];
    const char *sign = t < 0 ? "-" : "";
    Picos magnitude = t < 0 ? -t : t;
    Picos ns = magnitude / 1000;
    std::snprintf(text, sizeof text, "%s%lld.%09lld", sign, static_cast<long long>(ns / 1'000'000'000),
                  static_cast<long long>(ns % 1'000'000'000));
    return text;
}

} // namespace f4sim
