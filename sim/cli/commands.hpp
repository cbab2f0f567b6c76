#pragma once

#include <string>
#include <vector>

namespace f4sim {

// Each returns the process exit status: 0 done, 2 bad arguments or files.
int run_command(const std::vector<std::string> &args);
int tour_command(const std::vector<std::string> &args);

} // namespace f4sim
