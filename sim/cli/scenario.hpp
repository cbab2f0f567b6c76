// f4sim test: scenario files, for checking firmware in CI without writing C++. A file names an image
// and holds scenarios, each a list of steps run on a fresh board:
//
//     image: blinker                 # a built image (tests/NAME for a test image), or FILE.elf
//     scenarios:
//       - name: PD14 toggles every 500 ms
//         steps:
//           - wait: {pin: PD14, edge: any, within: 1s}
//           - wait: 2s
//           - expect: {pin: PD14, edges: 5, frequency: 1Hz, tolerance: 0.1%}
//
// drive (a pin's level or an analog source), send (text on a USART's receive line), wait (a time,
// serial text, a pin's edge or level, within a simulated-time limit) and expect (a pin's level,
// frequency, duty or edge count, a DAC output, serial output matching a regular expression, the
// CPU's state, a semihosting exit status). A wait ends at the first look after what it waits for
// (every 10 us of simulated time). A bad file is one line naming the file, the line and what is wrong.
#pragma once

#include <string>
#include <vector>

#include "../core/cpu.hpp"

namespace f4sim {

struct TestOptions {
    std::vector<std::string> files;
    std::string junit;         // a JUnit XML report of every scenario run, when not empty
    int shard = 1, shards = 1; // run the scenarios whose index (from 0, over all files) % shards == shard - 1
    std::string firmware;      // the folder of the images named in the files (default: the build's)
    CycleModel cycle_model = kDefaultCycleModel;
};

// The arguments after "test"; an error is one line.
bool parse_test_options(const std::vector<std::string> &args, TestOptions &options, std::string &error);
// 0 every scenario passed, 1 one failed, 2 a bad file or command line.
int test_command(const std::vector<std::string> &args);

} // namespace f4sim
