// How close the board's cycle counts come to the Cortex-M4's: the cyclekernels image times small
// kernels with DWT_CYCCNT, and each figure stands beside the one the Technical Reference Manual's
// instruction timings give for the same instruction sequence.
#pragma once

#include <string>
#include <vector>

#include "board/board.hpp"

namespace f4kit_kernels {

// What the manual's costs give for a kernel's pass (or for one edge of an exception).
struct TrmFigure {
    double nominal;   // the costs summed, with the reading of each range that `why` gives
    double low, high; // the extremes the manual's ranges allow (P 1..3, divisions 2..12, flash waits)
    bool exact;       // the board models this sequence exactly; otherwise it lies within low..high
};

struct KernelRow {
    std::string group; // rows of one group are read together (the division sweeps, the flash loops)
    std::string name;
    TrmFigure trm;
    const char *why;
    double board; // cycles on the board, per pass (per division in the sweeps) or per edge
};

// Runs cyclekernels.elf on a board set up by `config` until the image has finished, and returns one
// row per figure. Throws f4sim::ImageError when the image is missing or does not finish.
std::vector<KernelRow> run_cycle_kernels(const std::string &elf, const f4sim::BoardConfig &config);

} // namespace f4kit_kernels

// Prints the table for `make bench` (board under each cycle model beside the manual); non-zero if the
// image cannot be run.
int cycle_kernels(const std::string &test_images);
