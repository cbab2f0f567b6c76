// The framing of GDB's remote serial protocol: "$payload#cs" with a two-digit checksum, '}' escapes
// in binary payloads, hex-encoded numbers and bytes. Pure functions, so bad input is easy to test.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace f4sim::rsp {

// Longest payload accepted (and offered to GDB as PacketSize); longer ones are answered with an error.
constexpr size_t kMaxPacket = 4096;

uint8_t checksum(const std::string &payload);
std::string frame(const std::string &payload);

std::string hex_bytes(const uint8_t *bytes, size_t length);
std::string hex_bytes(const std::string &text);
// Little-endian, as registers travel: 0x08000190 is "90010008".
std::string hex_le(uint64_t value, unsigned bytes);

// Every one of `text` a hex digit pair: the bytes, else nothing.
std::optional<std::vector<uint8_t>> parse_hex_bytes(const std::string &text);
// A hex number of at most 16 digits, the whole of `text`.
std::optional<uint64_t> parse_hex(const std::string &text);
std::optional<uint64_t> parse_hex_le(const std::string &text, unsigned bytes);
// "ADDR,LENGTH" as in m, M, X, Z packets.
std::optional<std::pair<uint32_t, uint32_t>> parse_range(const std::string &text);
// Undoes '}' escapes of a binary payload; nothing when it ends inside one.
std::optional<std::string> unescape_binary(const std::string &text);

} // namespace f4sim::rsp
