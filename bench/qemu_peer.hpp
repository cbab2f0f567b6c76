// The same loops on QEMU 7.2's netduinoplus2 (an STM32F405 board), Debian's qemu-system-arm, for
// a peer figure beside the virtual board's. QEMU keeps no cycle count, so the rate is read from
// the loop's own counter through QEMU's monitor, twice, a second apart, and turned into times
// real time at one instruction per cycle at 168 MHz, as on the board.
#pragma once

#include <string>

// Prints the peer figures; says so and returns 0 when qemu-system-arm is not installed.
int qemu_peer(const std::string &firmware_dir, const std::string &fixture_dir);
