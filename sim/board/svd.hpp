// The chip as the models know it, in CMSIS-SVD: every modelled peripheral with its registers and
// fields, from the models' own register tables, so that a debugger front end connected to the
// board's GDB server shows the peripherals by name.
#pragma once

#include <string>

namespace f4sim {

class Board;

std::string chip_svd(const Board &board);
// The same from a board with no firmware loaded (the description does not depend on any).
std::string chip_svd();

} // namespace f4sim
