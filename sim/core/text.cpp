#include "text.hpp"

#include <cstdio>

namespace f4sim {

std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

} // namespace f4sim
