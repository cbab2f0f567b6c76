// What the board's raw execution can reach at best on this machine's unicorn: the same loops on a
// bare engine set up as the board's core sets up its own (the same maps, the same fast stores, exits
// mode), with no block hook, with an empty one, and with the least an exact clock needs (a hook that
// adds the block's instructions and stops at a limit). The board runs a block hook before every
// block, so the third figure is its ceiling.
#pragma once

#include <optional>
#include <string>

// Instructions per CPU second of each loop on the bare engine: [0] no hook, [1] an empty block hook,
// [2] a counting block hook. None where the loop was not found in its image.
struct HookFloor {
    std::optional<double> store[3], registers[3];
    bool failed = false; // an image could not be read
};

// One run of a raw loop (`store_loop`: busyloop's, else spinloop's) on the bare engine with the
// counting hook: instructions per CPU second, none if the image or its loop is missing.
std::optional<double> counting_engine_rate(const std::string &firmware_dir, bool store_loop);

// Prints the figures, each beside plain QEMU's where that is known (instructions per CPU second).
HookFloor hook_floor(const std::string &firmware_dir, std::optional<double> qemu_store,
                     std::optional<double> qemu_registers);
