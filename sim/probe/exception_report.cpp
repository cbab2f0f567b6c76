#include "exception_report.hpp"

#include <unicorn/unicorn.h>

#include "../board/board.hpp"
#include "../core/exception_names.hpp"

namespace f4sim {

int current_exception(const Board &board) {
    return static_cast<int>(board.cpu().reg(UC_ARM_REG_IPSR) & 0x1FF);
}

std::string parked_cause(const Board &board) {
    const Cpu &cpu = board.cpu();
    const int number = current_exception(board);
    if (cpu.state() != Cpu::State::Parked || number == 0)
        return "";
    const ElfImage &image = board.image();
    const auto parked_in = image.symbol_at(cpu.pc());
    std::string text = "parked in " + board.describe(cpu.pc()) + ", entered for " + exception_name(number);
    const std::string handler = handler_name(number);
    if (handler.empty())
        return text;
    // The start-up code names every slot's handler as a weak alias of Default_Handler: a slot whose
    // name resolves to the function the core parked in (or to nothing) has no handler of its own.
    const auto own = image.symbol(handler);
    const bool has_own = own && !(parked_in && (own->address & ~1u) == (parked_in->address & ~1u) &&
                                  parked_in->name != handler);
    if (!has_own)
        text += ": no handler of that name in the image (an extern \"C\" " + handler + ")";
    return text;
}

} // namespace f4sim
