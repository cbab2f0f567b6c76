#include "dwt.hpp"

#include "../board/board.hpp"

namespace f4sim {

namespace {
constexpr uint32_t kCycCntEna = 1u << 0;
// NUMCOMP: the M4's four comparators; NOCYCCNT, NOPRFCNT, NOEXTTRIG and NOTRCPKT clear (it has
// them all). The top byte is read-only.
constexpr uint32_t kCtrlReset = 4u << 28;
constexpr uint32_t kCtrlWritable = 0x007F1FFF;

RegisterTable dwt_registers() {
    RegisterTable table;
    table
        .special(Dwt::kCtrl, "CTRL",
                 "CYCCNTENA POSTPRESET:4 POSTINIT:4 CYCTAP SYNCTAP:2 PCSAMPLENA EXCTRCENA@16 CPIEVTENA "
                 "EXCEVTENA SLEEPEVTENA LSUEVTENA FOLDEVTENA CYCEVTENA NOPRFCNT@24 NOCYCCNT NOEXTTRIG "
                 "NOTRCPKT NUMCOMP:4",
                 kCtrlWritable, kCtrlReset)
        .special(Dwt::kCyccnt, "CYCCNT", "CYCCNT:32", ~0u)
        // The CoreSight software lock: this core's DWT does not implement it (LSR.SLI reads 0), so
        // the unlock key some start-up code writes is taken and changes nothing.
        .special(Dwt::kLar, "LAR", "KEY:32", ~0u, 0, Access::WriteOnly)
        .special(Dwt::kLsr, "LSR", "SLI SLK NTT", 0, 0, Access::ReadOnly);
    return table;
}

const RegisterTable &table() {
    static const RegisterTable registers = dwt_registers();
    return registers;
}
} // namespace

Dwt::Dwt(Board &board, const chip::Block &block) : Peripheral(board, block), ctrl_(kCtrlReset) {}

std::vector<RegisterBlock> Dwt::register_blocks() const {
    return {{"DWT", 0, &table()}};
}

// The cycle in front of the instruction making the access being served (for a debugger's access,
// the core's count now).
uint64_t Dwt::core_cycles() const {
    return board_.cpu().access_cycles(access_.address, access_.load);
}

uint32_t Dwt::cyccnt() const {
    if (!counting())
        return held_;
    return held_ + static_cast<uint32_t>(core_cycles() - held_at_);
}

void Dwt::hold(uint32_t value) {
    held_ = value;
    held_at_ = core_cycles();
}

void Dwt::set_trace_enabled(bool on, uint32_t demcr_address) {
    access_ = {demcr_address, false};
    if (on == trace_enabled_)
        return;
    const uint32_t now = cyccnt();
    trace_enabled_ = on;
    hold(now);
}

uint32_t Dwt::read(uint32_t offset, bool &handled) {
    access_ = {base() + offset, true};
    switch (offset) {
    case kCtrl:
        return ctrl_;
    case kCyccnt:
        return cyccnt();
    case kLsr:
        return 0;
    default:
        handled = false;
        return 0;
    }
}

void Dwt::write(uint32_t offset, uint32_t value, uint32_t byte_mask, bool &handled) {
    access_ = {base() + offset, false};
    switch (offset) {
    case kCtrl: {
        const uint32_t now = cyccnt();
        ctrl_ = table().store(offset, ctrl_, value, byte_mask);
        hold(now); // a start counts from this instruction on, a stop keeps the count reached
        return;
    }
    case kCyccnt:
        hold(merge(cyccnt(), value, byte_mask));
        return;
    case kLar:
        return;
    default:
        handled = false;
        return;
    }
}

} // namespace f4sim
