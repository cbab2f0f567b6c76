#pragma once

#include <string>
#include <vector>

#include "options.hpp"

namespace f4sim {

// Each returns the process exit status: 0 done, 2 bad arguments or files, 3 (run) the CPU ended
// faulted or locked up, 1 (tour) an image did not do what it should.
int run_command(const RunOptions &options);
// The tour draws a picture of each run into `pictures` when it is not empty.
int tour_command(const std::string &folder, const std::string &pictures);
// The ELF file of a built image named `name` ("blinker"): build/firmware/blinker.elf beside this
// f4sim, or under the current folder. Empty, with `error` listing the images there, when there is none.
std::string find_built_image(const std::string &name, std::string &error);
// `f4sim svd`: the modelled chip in CMSIS-SVD on standard output (args[0] is "svd").
int svd_command(const std::vector<std::string> &args);

} // namespace f4sim
