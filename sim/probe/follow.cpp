#include "follow.hpp"

namespace f4sim {

FollowResult follow(const PinTrace &trace, PinId input, PinId output, Picos from) {
    FollowResult result;
    const auto inputs = trace.changes_of(input);
    const auto outputs = trace.changes_of(output);
    size_t next_output = 0;
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].time < from || inputs[i].level == Level::Floating)
            continue;
        ++result.input_changes;
        const Picos until = i + 1 < inputs.size() ? inputs[i + 1].time : kNever;
        while (next_output < outputs.size() && outputs[next_output].time < inputs[i].time)
            ++next_output;
        std::optional<Picos> delay;
        for (size_t o = next_output; o < outputs.size() && outputs[o].time <= until; ++o)
            if (outputs[o].level == inputs[i].level) {
                delay = outputs[o].time - inputs[i].time;
                break;
            }
        result.delays.push_back(delay);
        if (delay) {
            ++result.followed;
            if (*delay > result.worst_delay)
                result.worst_delay = *delay;
        }
    }
    return result;
}

} // namespace f4sim
