#include "scb.hpp"

#include <unicorn/unicorn.h>

#include "../board/board.hpp"
#include "../core/exceptions.hpp"
#include "../core/text.hpp"
#include "dwt.hpp"

namespace f4sim {

namespace {
constexpr uint32_t kBase = 0xE000E000;
// Offsets into the system control space.
constexpr uint32_t kIctr = 0x004, kStCtrl = 0x010, kStLoad = 0x014, kStVal = 0x018, kStCalib = 0x01C;
constexpr uint32_t kIser = 0x100, kIcer = 0x180, kIspr = 0x200, kIcpr = 0x280, kIabr = 0x300, kIpr = 0x400;
constexpr uint32_t kCpuid = 0xD00, kIcsr = 0xD04, kVtor = 0xD08, kAircr = 0xD0C, kScr = 0xD10, kCcr = 0xD14;
constexpr uint32_t kShpr1 = 0xD18, kShpr3 = 0xD20, kShcsr = 0xD24, kCfsr = 0xD28, kHfsr = 0xD2C;
constexpr uint32_t kMmfar = 0xD34, kBfar = 0xD38, kCpacr = 0xD88, kStir = 0xF00;
constexpr uint32_t kDemcr = 0xDFC;
constexpr uint32_t kFpccr = 0xF34, kFpcar = 0xF38, kFpdscr = 0xF3C;

constexpr uint32_t kCortexM4r0p1 = 0x410FC241;
constexpr uint32_t kVectKey = 0x05FA0000, kVectKeyStat = 0xFA050000;
constexpr uint32_t kSysResetReq = 1u << 2;
constexpr uint32_t kStEnable = 1, kStTickInt = 2, kStClkSource = 4, kStCountFlag = 1u << 16;
constexpr int kIrqWords = (exc::kIrqCount + 31) / 32;
constexpr int kIprWords = (exc::kIrqCount + 3) / 4;

// The system control space as the architecture manual splits it, each block's offsets its own.
constexpr uint32_t kSysTick = 0x010, kNvic = 0x100, kScb = 0xD00, kDebug = 0xDF0, kFpu = 0xF34;
constexpr uint32_t kTrcEna = 1u << 24;

RegisterTable misc_registers() {
    RegisterTable table;
    table.special(kIctr, "ICTR", "INTLINESNUM:4", 0, kIrqWords - 1, Access::ReadOnly);
    return table;
}

RegisterTable systick_registers() {
    RegisterTable table;
    table.special(kStCtrl - kSysTick, "CTRL", "ENABLE TICKINT CLKSOURCE COUNTFLAG@16", 0x7)
        .special(kStLoad - kSysTick, "LOAD", "RELOAD:24", 0x00FFFFFF)
        .special(kStVal - kSysTick, "VAL", "CURRENT:24", 0x00FFFFFF)
        .special(kStCalib - kSysTick, "CALIB", "TENMS:24 SKEW@30 NOREF", 0, 0x40000000 | 20999,
                 Access::ReadOnly);
    return table;
}

RegisterTable nvic_registers() {
    RegisterTable table;
    const std::pair<uint32_t, const char *> banks[] = {
        {kIser, "ISER"}, {kIcer, "ICER"}, {kIspr, "ISPR"}, {kIcpr, "ICPR"}, {kIabr, "IABR"}};
    for (const auto &[base, name] : banks)
        for (int word = 0; word < kIrqWords; ++word) {
            const std::string field = std::string(name == std::string("IABR") ? "ACTIVE" : name) + ":32";
            table.special(base - kNvic + 4 * word, name + std::to_string(word), field,
                          base == kIabr ? 0 : ~0u, 0, base == kIabr ? Access::ReadOnly : Access::ReadWrite);
        }
    for (int word = 0; word < kIprWords; ++word) {
        std::string fields;
        for (int i = 0; i < 4 && 4 * word + i < exc::kIrqCount; ++i)
            fields += "PRI_" + std::to_string(4 * word + i) + ":8 ";
        table.special(kIpr - kNvic + 4 * word, "IPR" + std::to_string(word), fields, ~0u);
    }
    table.special(kStir - kNvic, "STIR", "INTID:9", 0x1FF, 0, Access::WriteOnly);
    return table;
}

RegisterTable scb_registers() {
    RegisterTable table;
    table
        .special(kCpuid - kScb, "CPUID", "REVISION:4 PARTNO:12 CONSTANT:4 VARIANT:4 IMPLEMENTER:8", 0,
                 kCortexM4r0p1, Access::ReadOnly)
        .special(kIcsr - kScb, "ICSR",
                 "VECTACTIVE:9 RETTOBASE@11 VECTPENDING:7 ISRPENDING@22 PENDSTCLR@25 PENDSTSET PENDSVCLR "
                 "PENDSVSET "
                 "NMIPENDSET@31",
                 0x9E000000)
        .special(kVtor - kScb, "VTOR", "TBLOFF@7:23", 0x3FFFFF80)
        .special(kAircr - kScb, "AIRCR",
                 "VECTRESET VECTCLRACTIVE SYSRESETREQ PRIGROUP@8:3 ENDIANNESS@15 VECTKEY:16", 0xFFFF0704,
                 kVectKeyStat)
        .special(kScr - kScb, "SCR", "SLEEPONEXIT@1 SLEEPDEEP SEVONPEND@4",
                 CoreControl::kSleepOnExit | CoreControl::kSleepDeep | CoreControl::kSevOnPend)
        .special(kCcr - kScb, "CCR",
                 "NONBASETHRDENA USERSETMPEND UNALIGN_TRP@3 DIV_0_TRP BFHFNMIGN@8 STKALIGN", 0x0000031B,
                 0x00000200)
        .special(kShpr1 - kScb, "SHPR1", "PRI_4:8 PRI_5:8 PRI_6:8", ~0u)
        .special(kShpr1 + 4 - kScb, "SHPR2", "PRI_11@24:8", ~0u)
        .special(kShpr3 - kScb, "SHPR3", "PRI_14@16:8 PRI_15:8", ~0u)
        .special(
            kShcsr - kScb, "SHCSR",
            "MEMFAULTACT BUSFAULTACT USGFAULTACT@3 SVCALLACT@7 MONITORACT PENDSVACT@10 SYSTICKACT "
            "USGFAULTPENDED MEMFAULTPENDED BUSFAULTPENDED SVCALLPENDED MEMFAULTENA BUSFAULTENA USGFAULTENA",
            0x00070000)
        .special(
            kCfsr - kScb, "CFSR",
            "IACCVIOL DACCVIOL MUNSTKERR@3 MSTKERR MLSPERR MMARVALID@7 IBUSERR BUSERR PRECISERR IMPRECISERR "
            "UNSTKERR STKERR LSPERR BFARVALID@15 UNDEFINSTR INVSTATE INVPC NOCP UNALIGNED@24 DIVBYZERO",
            ~0u)
        .special(kHfsr - kScb, "HFSR", "VECTTBL@1 FORCED@30 DEBUGEVT", ~0u)
        .special(kMmfar - kScb, "MMFAR", "ADDRESS:32", ~0u)
        .special(kBfar - kScb, "BFAR", "ADDRESS:32", ~0u)
        .special(kCpacr - kScb, "CPACR", "CP10@20:2 CP11:2", 0x00F00000);
    return table;
}

// Of the debug registers only DEMCR, whose TRCENA powers the DWT; its vector catch and monitor
// bits are stored and do nothing (no debugger halts on them here).
RegisterTable debug_registers() {
    RegisterTable table;
    table.special(kDemcr - kDebug, "DEMCR",
                  "VC_CORERESET VC_MMERR@4 VC_NOCPERR VC_CHKERR VC_STATERR VC_BUSERR VC_INTERR VC_HARDERR "
                  "MON_EN@16 MON_PEND MON_STEP MON_REQ TRCENA@24",
                  0x010F07F1);
    return table;
}

RegisterTable fpu_registers() {
    RegisterTable table;
    table
        .special(kFpccr - kFpu, "FPCCR", "LSPACT USER THREAD@3 HFRDY MMRDY BFRDY MONRDY@8 LSPEN@30 ASPEN",
                 0xC00001FB, 0xC0000000)
        .special(kFpcar - kFpu, "FPCAR", "ADDRESS@3:29", ~7u)
        .special(kFpdscr - kFpu, "FPDSCR", "RMODE@22:2 FZ DN AHP", 0x07C00000);
    return table;
}

const RegisterTable &table_at(uint32_t block) {
    static const RegisterTable misc = misc_registers(), systick = systick_registers(),
                               nvic = nvic_registers(), scb = scb_registers(), debug = debug_registers(),
                               fpu = fpu_registers();
    switch (block) {
    case kSysTick:
        return systick;
    case kNvic:
        return nvic;
    case kScb:
        return scb;
    case kDebug:
        return debug;
    case kFpu:
        return fpu;
    default:
        return misc;
    }
}

// What a write of `value` (the bytes in `mask`) leaves in the register at `offset` of the space.
uint32_t stored(uint32_t block, uint32_t offset, uint32_t old, uint32_t value, uint32_t mask) {
    return table_at(block).store(offset - block, old, value, mask);
}
} // namespace

std::vector<RegisterBlock> SystemControl::register_blocks() const {
    return {{"SCnSCB", 0, &table_at(0)},
            {"SysTick", kSysTick, &table_at(kSysTick)},
            {"NVIC", kNvic, &table_at(kNvic)},
            {"SCB", kScb, &table_at(kScb)},
            {"CoreDebug", kDebug, &table_at(kDebug)},
            {"FPU", kFpu, &table_at(kFpu)}};
}

SystemControl::SystemControl(Board &board) : board_(board), systick_timer_([this] { systick_wrap(); }) {
    reset();
}

void SystemControl::reset() {
    board_.scheduler().cancel(systick_timer_);
    vtor_ = cpacr_ = shcsr_ = 0;
    board_.cpu().control() = CoreControl{}; // STKALIGN; ASPEN and LSPEN
    systick_ctrl_ = systick_load_ = systick_value_at_start_ = 0;
    systick_start_ = 0;
}

// ---- NVIC ------------------------------------------------------------------------------------

uint32_t SystemControl::read_priority_bytes(int first) const {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        if (first + i < exc::kCount)
            value |= uint32_t{board_.exceptions().priority_byte(first + i)} << (8 * i);
    return value;
}

void SystemControl::write_priority_bytes(int first, uint32_t value, uint32_t mask) {
    for (int i = 0; i < 4; ++i)
        if ((mask >> (8 * i) & 0xFF) && first + i < exc::kCount)
            board_.exceptions().set_priority_byte(first + i, static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t SystemControl::read_nvic(uint32_t offset, bool &handled) {
    const ExceptionState &exceptions = board_.exceptions();
    const auto bank = [&](uint32_t base, auto bit) {
        const int word = static_cast<int>((offset - base) / 4);
        uint32_t value = 0;
        for (int i = 0; i < 32; ++i) {
            const int irq = word * 32 + i;
            if (irq < exc::kIrqCount && bit(irq))
                value |= 1u << i;
        }
        return value;
    };
    auto in = [&](uint32_t base) { return offset >= base && offset < base + 4 * kIrqWords; };
    if (in(kIser) || in(kIcer))
        return bank(in(kIser) ? kIser : kIcer, [&](int irq) { return exceptions.irq_enabled(irq); });
    if (in(kIspr) || in(kIcpr))
        return bank(in(kIspr) ? kIspr : kIcpr,
                    [&](int irq) { return exceptions.pending(exc::kFirstIrq + irq); });
    if (in(kIabr))
        return bank(kIabr, [&](int irq) { return exceptions.active(exc::kFirstIrq + irq); });
    if (offset >= kIpr && offset < kIpr + exc::kIrqCount)
        return read_priority_bytes(exc::kFirstIrq + static_cast<int>(offset - kIpr));
    handled = false;
    return 0;
}

bool SystemControl::write_nvic(uint32_t offset, uint32_t value, uint32_t mask) {
    ExceptionState &exceptions = board_.exceptions();
    const auto each_bit = [&](uint32_t base, auto action) {
        const int word = static_cast<int>((offset - base) / 4);
        for (int i = 0; i < 32; ++i) {
            const int irq = word * 32 + i;
            if (irq < exc::kIrqCount && (value & mask) >> i & 1)
                action(irq);
        }
        return true;
    };
    auto in = [&](uint32_t base) { return offset >= base && offset < base + 4 * kIrqWords; };
    if (in(kIser))
        return each_bit(kIser, [&](int irq) { exceptions.set_irq_enabled(irq, true); });
    if (in(kIcer))
        return each_bit(kIcer, [&](int irq) { exceptions.set_irq_enabled(irq, false); });
    if (in(kIspr))
        return each_bit(kIspr, [&](int irq) { exceptions.set_pending(exc::kFirstIrq + irq); });
    if (in(kIcpr))
        return each_bit(kIcpr, [&](int irq) { exceptions.clear_pending(exc::kFirstIrq + irq); });
    if (in(kIabr))
        return true; // read-only
    if (offset == kStir) {
        exceptions.set_pending(exc::kFirstIrq + static_cast<int>(value & 0x1FF) % exc::kIrqCount);
        return true;
    }
    if (offset >= kIpr && offset < kIpr + exc::kIrqCount) {
        write_priority_bytes(exc::kFirstIrq + static_cast<int>(offset - kIpr), value, mask);
        return true;
    }
    return false;
}

// ---- SCB -------------------------------------------------------------------------------------

uint32_t SystemControl::icsr() const {
    const ExceptionState &exceptions = board_.exceptions();
    const uint32_t active = board_.cpu().reg(UC_ARM_REG_IPSR) & 0x1FF;
    const auto pending = static_cast<uint32_t>(exceptions.highest_pending());
    uint32_t value = active | pending << 12;
    if (exceptions.active_count() <= 1)
        value |= 1u << 11; // RETTOBASE
    for (int irq = 0; irq < exc::kIrqCount; ++irq)
        if (exceptions.pending(exc::kFirstIrq + irq))
            value |= 1u << 22; // ISRPENDING
    if (exceptions.pending(exc::kSysTick))
        value |= 1u << 26;
    if (exceptions.pending(exc::kPendSv))
        value |= 1u << 28;
    if (exceptions.pending(exc::kNmi))
        value |= 1u << 31;
    return value;
}

void SystemControl::write_icsr(uint32_t value) {
    ExceptionState &exceptions = board_.exceptions();
    if (value & 1u << 31)
        exceptions.set_pending(exc::kNmi);
    if (value & 1u << 28)
        exceptions.set_pending(exc::kPendSv);
    if (value & 1u << 27)
        exceptions.clear_pending(exc::kPendSv);
    if (value & 1u << 26)
        exceptions.set_pending(exc::kSysTick);
    if (value & 1u << 25)
        exceptions.clear_pending(exc::kSysTick);
}

// The system control space answers privileged code only; an unprivileged access is a bus error.
// The one exception is a write to STIR when CCR.USERSETMPEND allows it.
bool SystemControl::refused(uint32_t address, bool write) {
    Cpu &cpu = board_.cpu();
    if (!cpu.unprivileged())
        return false;
    if (write && address - kBase == kStir && (cpu.control().ccr & CoreControl::kUserSetMPend))
        return false;
    cpu.bus_error(address, write);
    return true;
}

uint32_t SystemControl::read(uint32_t address) {
    const uint32_t offset = address - kBase;
    if (refused(address, false))
        return 0;
    if (offset == kStCtrl) {
        const uint32_t value = systick_ctrl_;
        systick_ctrl_ &= ~kStCountFlag; // cleared by reading
        return value;
    }
    if (offset == kFpccr)
        board_.cpu().settle_lazy_fp();
    bool handled = true;
    const uint32_t value = value_at(offset, handled);
    if (!handled)
        board_.warn_once("unmodelled " + hex32(address),
                         "unmodelled core register " + hex32(address) + " read (reads 0)");
    return value;
}

uint32_t SystemControl::peek(uint32_t address) {
    bool handled = true;
    return value_at(address - kBase, handled);
}

bool SystemControl::decodes(uint32_t address) {
    bool handled = true;
    value_at(address - kBase, handled);
    return handled || address - kBase == kStir;
}

uint32_t SystemControl::value_at(uint32_t offset, bool &handled) {
    const Cpu &cpu = board_.cpu();
    const ExceptionState &exceptions = board_.exceptions();
    switch (offset) {
    case kIctr:
        return kIrqWords - 1;
    case kStCtrl:
        return systick_ctrl_;
    case kStLoad:
        return systick_load_;
    case kStVal:
        return systick_value();
    case kStCalib:
        return 0x40000000 | 20999; // no exact 10 ms at HCLK/8 = 21 MHz
    case kCpuid:
        return kCortexM4r0p1;
    case kIcsr:
        return icsr();
    case kVtor:
        return vtor_;
    case kAircr:
        return kVectKeyStat | exceptions.prigroup() << 8;
    case kScr:
        return cpu.control().scr;
    case kCcr:
        return cpu.control().ccr;
    case kShcsr: {
        uint32_t value = shcsr_ & 0x00070000;
        if (exceptions.active(exc::kMemManage))
            value |= 1u << 0;
        if (exceptions.active(exc::kBusFault))
            value |= 1u << 1;
        if (exceptions.active(exc::kUsageFault))
            value |= 1u << 3;
        if (exceptions.active(exc::kSvCall))
            value |= 1u << 7;
        if (exceptions.active(exc::kPendSv))
            value |= 1u << 10;
        if (exceptions.active(exc::kSysTick))
            value |= 1u << 11;
        return value;
    }
    case kCfsr:
        return cpu.fault_status().cfsr;
    case kHfsr:
        return cpu.fault_status().hfsr;
    case kMmfar:
        return cpu.fault_status().mmfar;
    case kBfar:
        return cpu.fault_status().bfar;
    case kCpacr:
        return cpacr_;
    case kDemcr:
        return demcr_;
    case kFpccr:
        return cpu.control().fpccr;
    case kFpcar:
        return cpu.control().fpcar;
    case kFpdscr:
        return cpu.control().fpdscr;
    default:
        break;
    }
    if (offset >= kShpr1 && offset <= kShpr3)
        return read_priority_bytes(4 + static_cast<int>(offset - kShpr1));
    return read_nvic(offset, handled);
}

void SystemControl::write(uint32_t address, uint32_t value, uint32_t mask) {
    const uint32_t offset = address - kBase;
    if (refused(address, true))
        return;
    if (!write_systick(offset, value, mask) && !write_scb(offset, value, mask) &&
        !write_fpu(offset, value, mask) && !write_nvic(offset, value, mask))
        board_.warn_once("unmodelled " + hex32(address),
                         "unmodelled core register " + hex32(address) + " written (ignored)");
}

bool SystemControl::write_systick(uint32_t offset, uint32_t value, uint32_t mask) {
    switch (offset) {
    case kStCtrl: {
        const uint32_t before = systick_value();
        const bool was_enabled = systick_ctrl_ & kStEnable;
        systick_ctrl_ =
            (systick_ctrl_ & kStCountFlag) | stored(kSysTick, offset, systick_ctrl_ & 7, value, mask);
        if (systick_ctrl_ & kStEnable)
            systick_start(was_enabled ? before : systick_value_at_start_);
        else {
            systick_value_at_start_ = before;
            board_.scheduler().cancel(systick_timer_);
        }
        return true;
    }
    case kStLoad:
        systick_load_ = stored(kSysTick, offset, systick_load_, value, mask);
        return true;
    case kStVal:
        // Any write clears the counter and COUNTFLAG; it reloads at the next tick.
        systick_ctrl_ &= ~kStCountFlag;
        systick_value_at_start_ = 0;
        if (systick_ctrl_ & kStEnable)
            systick_start(0);
        return true;
    default:
        return false;
    }
}

bool SystemControl::write_scb(uint32_t offset, uint32_t value, uint32_t mask) {
    ExceptionState &exceptions = board_.exceptions();
    Cpu &cpu = board_.cpu();
    switch (offset) {
    case kIcsr:
        write_icsr(value & mask);
        return true;
    case kVtor:
        vtor_ = stored(kScb, offset, vtor_, value, mask);
        return true;
    case kAircr:
        if ((value & 0xFFFF0000) != kVectKey)
            return true; // ignored without the key
        exceptions.set_prigroup(value >> 8 & 7);
        if (value & kSysResetReq)
            board_.request_system_reset();
        return true;
    case kScr:
        cpu.control().scr = stored(kScb, offset, cpu.control().scr, value, mask);
        return true;
    case kCcr: {
        const uint32_t before = cpu.control().ccr;
        cpu.control().ccr = stored(kScb, offset, before, value, mask);
        cpu.ccr_changed(before);
        return true;
    }
    case kShcsr:
        shcsr_ = stored(kScb, offset, shcsr_, value, mask);
        exceptions.set_fault_enabled(exc::kMemManage, shcsr_ >> 16 & 1);
        exceptions.set_fault_enabled(exc::kBusFault, shcsr_ >> 17 & 1);
        exceptions.set_fault_enabled(exc::kUsageFault, shcsr_ >> 18 & 1);
        return true;
    case kCfsr: // write 1 to clear
        cpu.fault_status().cfsr &= ~(value & mask);
        return true;
    case kHfsr:
        cpu.fault_status().hfsr &= ~(value & mask);
        return true;
    case kMmfar:
        cpu.fault_status().mmfar = stored(kScb, offset, cpu.fault_status().mmfar, value, mask);
        return true;
    case kBfar:
        cpu.fault_status().bfar = stored(kScb, offset, cpu.fault_status().bfar, value, mask);
        return true;
    case kCpacr:
        cpacr_ = stored(kScb, offset, cpacr_, value, mask);
        // CP10 (with CP11) at privileged or full access lets the FPU run; 0b10 is reserved.
        cpu.control().cp10 = (cpacr_ >> 20) & 3;
        cpu.update_fp_access();
        return true;
    case kDemcr:
        demcr_ = stored(kDebug, offset, demcr_, value, mask);
        board_.dwt().set_trace_enabled(demcr_ & kTrcEna, kBase + offset);
        return true;
    default:
        if (offset < kShpr1 || offset > kShpr3)
            return false;
        write_priority_bytes(4 + static_cast<int>(offset - kShpr1), value, mask);
        return true;
    }
}

bool SystemControl::write_fpu(uint32_t offset, uint32_t value, uint32_t mask) {
    Cpu &cpu = board_.cpu();
    switch (offset) {
    case kFpccr:
        cpu.settle_lazy_fp();
        cpu.control().fpccr = stored(kFpu, offset, cpu.control().fpccr, value, mask);
        cpu.fp_context_control_changed();
        return true;
    case kFpcar:
        cpu.control().fpcar = stored(kFpu, offset, cpu.control().fpcar, value, mask);
        return true;
    case kFpdscr:
        cpu.control().fpdscr = stored(kFpu, offset, cpu.control().fpdscr, value, mask);
        cpu.fp_context_control_changed();
        return true;
    default:
        return false;
    }
}

// ---- SysTick ---------------------------------------------------------------------------------

uint64_t SystemControl::systick_hz() const {
    const uint64_t hclk = board_.clocks().hclk;
    return (systick_ctrl_ & kStClkSource) ? hclk : hclk / 8;
}

uint32_t SystemControl::systick_value() const {
    if (!(systick_ctrl_ & kStEnable))
        return systick_value_at_start_;
    const uint64_t ticks = picos_to_cycles_ceil(board_.now() - systick_start_, systick_hz());
    const uint64_t from = systick_value_at_start_;
    if (ticks <= from)
        return static_cast<uint32_t>(from - ticks);
    const uint64_t period = uint64_t{systick_load_} + 1;
    return static_cast<uint32_t>(systick_load_ - (ticks - from - 1) % period);
}

// The counter reaches 0 after `from` ticks. A counter already at 0 (after reset or a write to
// VAL) first reloads from LOAD without any event, so its first wrap comes LOAD + 1 ticks later;
// with LOAD at 0 it stays at 0 and never wraps.
void SystemControl::systick_start(uint32_t from) {
    systick_start_ = board_.now();
    systick_value_at_start_ = from;
    const uint64_t ticks = from != 0 ? from : uint64_t{systick_load_} + 1;
    if (from == 0 && systick_load_ == 0)
        board_.scheduler().cancel(systick_timer_);
    else
        board_.scheduler().arm(systick_timer_, systick_start_ + cycles_to_picos(ticks, systick_hz()));
}

// The count went from 1 to 0: COUNTFLAG, and the interrupt if TICKINT.
void SystemControl::systick_wrap() {
    systick_ctrl_ |= kStCountFlag;
    if (systick_ctrl_ & kStTickInt)
        board_.exceptions().set_pending(exc::kSysTick);
    systick_start(0);
}

} // namespace f4sim
