// How an output followed an input: for each change of the input, the time until the output
// showed the same level (or nothing, if the output never got there before the next change).
#pragma once

#include <optional>
#include <vector>

#include "pin_trace.hpp"

namespace f4sim {

struct FollowResult {
    int input_changes = 0;
    int followed = 0;
    Picos worst_delay = 0;
    std::vector<std::optional<Picos>> delays;
};

FollowResult follow(const PinTrace &trace, PinId input, PinId output, Picos from = 0);

} // namespace f4sim
