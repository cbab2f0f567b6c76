// `f4sim svd`: the modelled chip in CMSIS-SVD on standard output, for a debugger front end
// (f4sim svd > f4sim-stm32f40x.svd).
#include <cstdio>

#include "board/svd.hpp"
#include "commands.hpp"

namespace f4sim {

int svd_command(const std::vector<std::string> &args) {
    if (args.size() == 2 && (args[1] == "--help" || args[1] == "-h")) {
        std::fputs("Usage: f4sim svd > f4sim-stm32f40x.svd\n"
                   "Writes the modelled peripherals, registers and fields of the STM32F40x in CMSIS-SVD.\n",
                   stdout);
        return 0;
    }
    if (args.size() > 1) {
        std::fprintf(stderr, "f4sim: svd takes no arguments (f4sim svd > FILE.svd)\n");
        return 2;
    }
    const std::string text = chip_svd();
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
        std::perror("f4sim: svd: writing the description");
        return 2;
    }
    return 0;
}

} // namespace f4sim
