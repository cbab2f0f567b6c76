#include "pwr.hpp"

#include "rcc.hpp"

namespace f4sim {

namespace {
constexpr uint32_t kCr = 0x00, kCsr = 0x04;
} // namespace

void Pwr::reset() {
    cr_ = kVos;  // scale 1 out of reset
    csr_ = kVos; // VOSRDY: the regulator is at the selected scale
}

uint32_t Pwr::read(uint32_t offset, bool &handled) {
    if (offset == kCr)
        return cr_;
    if (offset == kCsr)
        return csr_;
    handled = false;
    return 0;
}

void Pwr::write(uint32_t offset, uint32_t value, uint32_t mask, bool &handled) {
    if (offset == kCr) {
        cr_ = merge(cr_, value, mask) & 0x00004FFF;
        // Flags cleared by writing CWUF/CSBF.
        if (value & mask & 0x4)
            csr_ &= ~1u;
        if (value & mask & 0x8)
            csr_ &= ~2u;
        cr_ &= ~0xCu;
    } else if (offset == kCsr) {
        csr_ = (csr_ & ~0x300u) | (merge(csr_, value, mask) & 0x300u);
    } else {
        handled = false;
    }
}

std::vector<RegisterBlock> Pwr::register_blocks() const {
    static const RegisterTable table = [] {
        RegisterTable t;
        t.special(kCr, "CR", "LPDS PDDS CWUF CSBF PVDE PLS:3 DBP FPDS VOS@14", 0x00004FFF, kVos)
            .special(kCsr, "CSR", "WUF SBF PVDO BRR EWUP@8 BRE VOSRDY@14", 0x300, kVos);
        return t;
    }();
    return {{name(), 0, &table}};
}

} // namespace f4sim
