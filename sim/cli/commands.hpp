#pragma once

#include <string>

#include "options.hpp"

namespace f4sim {

// Each returns the process exit status: 0 done, 2 bad arguments or files, 3 (run) the CPU ended
// faulted or locked up, 1 (tour) an image did not do what it should.
int run_command(const RunOptions &options);
int tour_command(const std::string &folder);

} // namespace f4sim
