#include "rsp.hpp"

#include <cstdio>

#include "../core/text.hpp"

namespace f4sim::rsp {

uint8_t checksum(const std::string &payload) {
    uint8_t sum = 0;
    for (char c : payload)
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    return sum;
}

std::string frame(const std::string &payload) {
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", checksum(payload));
    return "$" + payload + tail;
}

std::string hex_bytes(const uint8_t *bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string hex_bytes(const std::string &text) {
    return hex_bytes(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

std::string hex_le(uint64_t value, unsigned bytes) {
    uint8_t raw[8];
    for (unsigned i = 0; i < bytes && i < 8; ++i)
        raw[i] = static_cast<uint8_t>(value >> (8 * i));
    return hex_bytes(raw, bytes);
}

std::optional<std::vector<uint8_t>> parse_hex_bytes(const std::string &text) {
    if (text.size() % 2)
        return std::nullopt;
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_digit(text[i]), low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return bytes;
}

std::optional<uint64_t> parse_hex(const std::string &text) {
    if (text.empty() || text.size() > 16)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        const int d = hex_digit(c);
        if (d < 0)
            return std::nullopt;
        value = value << 4 | static_cast<uint64_t>(d);
    }
    return value;
}

std::optional<uint64_t> parse_hex_le(const std::string &text, unsigned bytes) {
    if (text.size() != 2 * bytes)
        return std::nullopt;
    auto raw = parse_hex_bytes(text);
    if (!raw)
        return std::nullopt;
    uint64_t value = 0;
    for (unsigned i = bytes; i-- > 0;)
        value = value << 8 | (*raw)[i];
    return value;
}

std::optional<std::pair<uint32_t, uint32_t>> parse_range(const std::string &text) {
    const size_t comma = text.find(',');
    if (comma == std::string::npos)
        return std::nullopt;
    const auto address = parse_hex(text.substr(0, comma)), length = parse_hex(text.substr(comma + 1));
    if (!address || !length || *address > 0xFFFFFFFFu || *length > 0xFFFFFFFFu)
        return std::nullopt;
    return std::make_pair(static_cast<uint32_t>(*address), static_cast<uint32_t>(*length));
}

std::optional<std::string> unescape_binary(const std::string &text) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '}') {
            bytes += text[i];
            continue;
        }
        if (++i == text.size())
            return std::nullopt;
        bytes += static_cast<char>(text[i] ^ 0x20);
    }
    return bytes;
}

} // namespace f4sim::rsp
