// Small text helpers shared by every layer's messages and reports.
#pragma once

#include <cstdint>
#include <string>

namespace f4sim {

// An address or register value as the reference manual writes it: "0x40020c14".
std::string hex32(uint32_t value);
// The value of one hexadecimal digit (either case), or -1 for any other character.
int hex_digit(char c);
// `text` safe inside an XML element or attribute (SVG, JUnit): markup characters as entities, and
// the control characters XML 1.0 forbids (all but tab, line feed and carriage return) as "?".
std::string xml_escaped(const std::string &text);

} // namespace f4sim
