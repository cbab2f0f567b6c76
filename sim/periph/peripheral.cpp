#include "peripheral.hpp"

#include "rcc.hpp"

namespace f4sim {

bool Peripheral::clocked() const {
    return block_.clock.bus == chip::Bus::None || board_.rcc().enabled(block_.clock);
}

} // namespace f4sim
