// Random programs run with fast-forward on and off, under each cycle model (and, for a sample, on
// QEMU's netduinoplus2 against one cycle per instruction): every register, flag, FP register, FPSCR
// and scratch word each one leaves, the interrupts that hit it, all of SRAM and the instruction and
// cycle counts must agree. Each case also sets the flash interface's wait states and caches, so
// under the M4 model a loop's passes wait for the flash or are served by its caches. The generator writes machine code from the
// architecture's encodings: loops in the shapes the loop solver claims (register and RAM counters,
// every exit form and condition, IT blocks with every condition including AL, nested loops, calls,
// wrap-around, polls), straight-line integer code and floating-point code.
//
//   f4sim_solver_diff --seed 7 --cases 3000      a run
//   f4sim_solver_diff --seed 7 --case 1234       one case again (the line a failure prints)
//   add --qemu PATH --qemu-sample N to also run N batches on QEMU, --dump to print a case's code,
//   --skip-rate to count the loop cases whose passes the solver skips (each run alone),
//   --cycle-model simple|m4|both (both by default).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <unicorn/unicorn.h>

#include "board/board.hpp"
#include "core/elf_image.hpp"

namespace {

using f4sim::Board;
using f4sim::BoardConfig;
using f4sim::CycleModel;
using f4sim::ElfImage;
using f4sim::Picos;

// The harness image's fixed places (solver_harness.S).
constexpr uint32_t kCases = 0x08040000;
constexpr uint32_t kVars = 0x20000000, kScratch = 0x20001000, kResults = 0x20002000;
constexpr int kRecordWords = 82, kScratchWords = 32;
constexpr int kStateWords = 81; // r0 to the scratch words as in a record, then SysTick's reload and FLASH_ACR
constexpr int kTickWord = 79;   // tick count, tick hash, then the piece's cycles (the board's only)
// Filler stores stay below this offset in the scratch words; a RAM counter lives above it, so no
// store in the body changes it and every loop ends within the passes the generator planned.
constexpr uint32_t kFillerBytes = 112;
constexpr uint32_t kFlashAcr = 0x40023C00;

const char *kRecordNames[] = {"r0",  "r1",  "r2",  "r3",  "r4",  "r5",    "r6",   "r7",
                              "r8",  "r9",  "r10", "r11", "r12", "APSR",  "FPSCR"};
std::string field_name(int word) {
    if (word < 15)
        return kRecordNames[word];
    if (word < 47)
        return "s" + std::to_string(word - 15);
    if (word < 79)
        return "scratch[" + std::to_string(word - 47) + "]";
    return word == 79 ? "SysTick count" : word == 80 ? "SysTick frame hash" : "cycles";
}
std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// ---- random numbers -------------------------------------------------------------------------
class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t word() {
        return static_cast<uint32_t>(next());
    }
    uint32_t below(uint32_t n) {
        return n ? static_cast<uint32_t>(next() % n) : 0;
    }
    uint32_t range(uint32_t low, uint32_t high) {
        return low + below(high - low + 1);
    }
    bool chance(int percent) {
        return below(100) < static_cast<uint32_t>(percent);
    }
    template <typename T> const T &pick(const std::vector<T> &items) {
        return items[below(static_cast<uint32_t>(items.size()))];
    }

private:
    uint64_t state_;
};

// ---- machine code ---------------------------------------------------------------------------
// A piece of Thumb code at a known address, with labels, forward and backward branches and a
// literal pool after it.
class Code {
public:
    explicit Code(uint32_t base) : base_(base) {}
    uint32_t here() const {
        return base_ + 2 * static_cast<uint32_t>(h_.size());
    }
    void n(uint16_t halfword) {
        h_.push_back(halfword);
    }
    void w(uint16_t first, uint16_t second) {
        h_.push_back(first);
        h_.push_back(second);
    }
    int label() {
        labels_.push_back(0);
        return static_cast<int>(labels_.size() - 1);
    }
    void bind(int label) {
        labels_[label] = here();
    }
    enum Kind { BCond, B, Cbz, Bl, BW, Literal };
    // B<cond> (cond 14: B), CBZ/CBNZ, BL and B.W to `label`; an LDR Rt, [PC, #] of `value`.
    void b(int cond, int label) {
        fix_.push_back({cond == 14 ? B : BCond, h_.size(), label, static_cast<uint32_t>(cond)});
        n(0);
    }
    void cbz(bool nonzero, int reg, int label) {
        fix_.push_back({Cbz, h_.size(), label, static_cast<uint32_t>(nonzero << 3 | reg)});
        n(0);
    }
    void bl(int label) {
        fix_.push_back({Bl, h_.size(), label, 0});
        w(0, 0);
    }
    void bw_to(uint32_t address) {
        fix_.push_back({BW, h_.size(), -1, address});
        w(0, 0);
    }
    void ldr_literal(int rt, uint32_t value) {
        fix_.push_back({Literal, h_.size(), -1, static_cast<uint32_t>(rt)});
        literals_.push_back(value);
        n(0);
    }
    // Resolves everything; the bytes from `base` on (`fits` says whether every branch and literal
    // reached).
    bool fits = true;
    std::vector<uint8_t> finish() {
        if (here() % 4)
            n(0xBF00);
        const uint32_t pool = here();
        size_t literal = 0;
        for (const Fix &f : fix_) {
            const uint32_t at = base_ + 2 * static_cast<uint32_t>(f.at);
            const uint32_t target = f.label >= 0 ? labels_[f.label] : f.value;
            const int32_t offset = static_cast<int32_t>(target - (at + 4));
            const int32_t reach[][2] = {{-256, 254}, {-2048, 2046}, {0, 126}, {-(1 << 24), (1 << 24) - 2},
                                        {-(1 << 24), (1 << 24) - 2}, {-4096, 4096}};
            if (f.kind != Literal && (offset < reach[f.kind][0] || offset > reach[f.kind][1]))
                fits = false;
            switch (f.kind) {
            case BCond:
                h_[f.at] = static_cast<uint16_t>(0xD000 | f.value << 8 | ((offset >> 1) & 0xFF));
                break;
            case B:
                h_[f.at] = static_cast<uint16_t>(0xE000 | ((offset >> 1) & 0x7FF));
                break;
            case Cbz: {
                const uint32_t o = static_cast<uint32_t>(offset) >> 1;
                h_[f.at] = static_cast<uint16_t>(0xB100 | (f.value & 8) << 8 | (o >> 5 & 1) << 9 | (o & 0x1F) << 3 |
                                                 (f.value & 7));
                break;
            }
            case Bl:
            case BW: {
                const uint32_t o = static_cast<uint32_t>(offset);
                const uint32_t s = o >> 24 & 1, i1 = o >> 23 & 1, i2 = o >> 22 & 1;
                const uint32_t j1 = (i1 ^ 1) ^ s, j2 = (i2 ^ 1) ^ s;
                h_[f.at] = static_cast<uint16_t>(0xF000 | s << 10 | (o >> 12 & 0x3FF));
                h_[f.at + 1] = static_cast<uint16_t>((f.kind == Bl ? 0xD000 : 0x9000) | j1 << 13 | j2 << 11 |
                                                     (o >> 1 & 0x7FF));
                break;
            }
            case Literal: {
                const uint32_t address = pool + 4 * static_cast<uint32_t>(literal++);
                const uint32_t imm8 = (address - ((at + 4) & ~3u)) / 4;
                fits = fits && imm8 < 256;
                h_[f.at] = static_cast<uint16_t>(0x4800 | f.value << 8 | imm8);
                break;
            }
            }
        }
        std::vector<uint8_t> bytes;
        for (uint16_t v : h_)
            bytes.push_back(static_cast<uint8_t>(v)), bytes.push_back(static_cast<uint8_t>(v >> 8));
        for (uint32_t v : literals_)
            for (int i = 0; i < 4; ++i)
                bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return bytes;
    }

private:
    struct Fix {
        Kind kind;
        size_t at;
        int label;
        uint32_t value;
    };
    uint32_t base_;
    std::vector<uint16_t> h_;
    std::vector<uint32_t> labels_;
    std::vector<Fix> fix_;
    std::vector<uint32_t> literals_;
};

// Encodings (ARMv7-M), by name.
namespace enc {
uint16_t movs(int rd, uint32_t imm8) {
    return static_cast<uint16_t>(0x2000 | rd << 8 | imm8);
}
uint16_t cmp_imm(int rn, uint32_t imm8) {
    return static_cast<uint16_t>(0x2800 | rn << 8 | imm8);
}
uint16_t adds8(int rdn, uint32_t imm8) {
    return static_cast<uint16_t>(0x3000 | rdn << 8 | imm8);
}
uint16_t subs8(int rdn, uint32_t imm8) {
    return static_cast<uint16_t>(0x3800 | rdn << 8 | imm8);
}
uint16_t adds3(int rd, int rn, uint32_t imm3) {
    return static_cast<uint16_t>(0x1C00 | imm3 << 6 | rn << 3 | rd);
}
uint16_t subs3(int rd, int rn, uint32_t imm3) {
    return static_cast<uint16_t>(0x1E00 | imm3 << 6 | rn << 3 | rd);
}
uint16_t add_sub_reg(bool sub, int rd, int rn, int rm) {
    return static_cast<uint16_t>((sub ? 0x1A00 : 0x1800) | rm << 6 | rn << 3 | rd);
}
uint16_t shift_imm(int type, int rd, int rm, uint32_t imm5) { // 0 LSL, 1 LSR, 2 ASR
    return static_cast<uint16_t>(type << 11 | imm5 << 6 | rm << 3 | rd);
}
uint16_t dp_reg(int op, int rdn, int rm) { // AND EOR LSL LSR ASR ADC SBC ROR TST RSB CMP CMN ORR MUL BIC MVN
    return static_cast<uint16_t>(0x4000 | op << 6 | rm << 3 | rdn);
}
uint16_t mov_high(int rd, int rm) {
    return static_cast<uint16_t>(0x4600 | (rd & 8) << 4 | rm << 3 | (rd & 7));
}
uint16_t extend(int op, int rd, int rm) { // 0 SXTH, 1 SXTB, 2 UXTH, 3 UXTB
    return static_cast<uint16_t>(0xB200 | op << 6 | rm << 3 | rd);
}
uint16_t mem_imm5(int op, int rt, int rn, uint32_t imm5) { // 0 STR 1 LDR 2 STRB 3 LDRB 4 STRH 5 LDRH
    static const uint16_t base[] = {0x6000, 0x6800, 0x7000, 0x7800, 0x8000, 0x8800};
    return static_cast<uint16_t>(base[op] | imm5 << 6 | rn << 3 | rt);
}
uint16_t mem_sp(bool load, int rt, uint32_t imm8) {
    return static_cast<uint16_t>((load ? 0x9800 : 0x9000) | rt << 8 | imm8);
}
uint16_t it(int firstcond, int mask) {
    return static_cast<uint16_t>(0xBF00 | firstcond << 4 | mask);
}
// Modified immediate, shifted register and plain 16-bit immediate forms.
void movw(Code &c, int rd, uint32_t imm16, bool top = false) {
    c.w(static_cast<uint16_t>((top ? 0xF2C0 : 0xF240) | (imm16 >> 11 & 1) << 10 | imm16 >> 12),
        static_cast<uint16_t>((imm16 >> 8 & 7) << 12 | rd << 8 | (imm16 & 0xFF)));
}
void dp_modified(Code &c, int op, bool s, int rd, int rn, uint32_t imm12) {
    c.w(static_cast<uint16_t>(0xF000 | (imm12 >> 11 & 1) << 10 | op << 5 | s << 4 | rn),
        static_cast<uint16_t>((imm12 >> 8 & 7) << 12 | rd << 8 | (imm12 & 0xFF)));
}
void dp_shifted(Code &c, int op, bool s, int rd, int rn, int rm, int type, uint32_t amount) {
    c.w(static_cast<uint16_t>(0xEA00 | op << 5 | s << 4 | rn),
        static_cast<uint16_t>((amount >> 2 & 7) << 12 | rd << 8 | (amount & 3) << 6 | type << 4 | rm));
}
void mem_imm12(Code &c, uint16_t first, int rt, int rn, uint32_t imm12) {
    c.w(static_cast<uint16_t>(first | rn), static_cast<uint16_t>(rt << 12 | imm12));
}
} // namespace enc

// ---- cases ----------------------------------------------------------------------------------
struct Case {
    uint32_t regs[13];
    uint32_t apsr, fpscr;
    uint32_t s[32];
    uint32_t scratch[kScratchWords];
    std::vector<uint8_t> code;
    uint32_t address = 0;
    bool board_only = false; // reads a peripheral register QEMU's machine does not model the same
    bool loop = false;       // one of the loop shapes
    std::string shape;
    uint32_t systick = 0; // SysTick's reload while the case runs (0: off)
    uint32_t flash_acr = 0; // written to FLASH_ACR before the case runs (on the board)
};

// A floating-point value worth trying: special, small, random.
uint32_t fp_value(Rng &rng) {
    static const std::vector<uint32_t> special = {0x00000000, 0x80000000, 0x3F800000, 0xBF800000, 0x7F800000,
                                                  0xFF800000, 0x7FC00000, 0x7F800001, 0x00000001, 0x807FFFFF,
                                                  0x7F7FFFFF, 0x4B800001, 0x3EAAAAAB, 0x40490FDB};
    switch (rng.below(4)) {
    case 0:
        return rng.pick(special);
    case 1: {
        float f = static_cast<float>(static_cast<int32_t>(rng.below(2001)) - 1000) / (1 + rng.below(64));
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        return bits;
    }
    default:
        return rng.word();
    }
}

uint32_t interesting_word(Rng &rng) {
    static const std::vector<uint32_t> edges = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF,
                                                0x80000000, 0x80000001, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFF0};
    return rng.chance(40) ? rng.pick(edges) : rng.chance(50) ? rng.below(1000) : rng.word();
}

class Generator {
public:
    Generator(Rng &rng, Case &out, uint32_t piece_done) : rng_(rng), out_(out), done_(piece_done) {}

    void generate() {
        Case &c = out_;
        for (uint32_t &r : c.regs)
            r = interesting_word(rng_);
        c.apsr = rng_.word() & 0xF80F0000;
        c.fpscr = rng_.word() & 0xF7C0009F;
        for (uint32_t &s : c.s)
            s = fp_value(rng_);
        for (uint32_t &w : c.scratch)
            w = interesting_word(rng_);
        c.systick = rng_.chance(50) ? rng_.range(300, 20000) : 0;
        // Wait states, prefetch and the caches at random, now and then resetting a cache (which the
        // interface only does with that cache off).
        if (rng_.chance(60)) {
            c.flash_acr = rng_.below(8) | rng_.below(8) << 8;
            if (rng_.chance(10))
                c.flash_acr |= (rng_.below(4) << 11) & ~(c.flash_acr << 2 & 0x1800);
        }
        Code code(c.address);
        const uint32_t kind = rng_.below(100);
        if (kind < 70) {
            c.loop = true;
            loop_case(code);
        } else if (kind < 85) {
            c.shape = "straight-line integer";
            for (int i = rng_.range(4, 40); i > 0; --i)
                any_integer(code);
        } else {
            c.shape = "floating point";
            // The board runs a block converting fixed point to floating point with an instruction
            // hook while RMode is not round-to-nearest; that hook is no part of what this test looks
            // at, and the conversions under every mode have a test of their own. So that direction
            // comes only with round-to-nearest and no write of FPSCR.
            fixed_to_float_ = rng_.chance(30);
            if (fixed_to_float_)
                c.fpscr &= ~(3u << 22);
            for (int i = rng_.range(4, 30); i > 0; --i)
                rng_.chance(75) ? fp_op(code) : any_integer(code);
        }
        code.bw_to(done_);
        for (const auto &sub : subs_)
            sub(code);
        c.code = code.finish();
        fits_ = code.fits;
    }
    bool fits() const {
        return fits_;
    }

private:
    // Registers: r0-r7 low, r8-r12 high; `busy_` ones have a role in the loop.
    int free_low() {
        std::vector<int> free;
        for (int r = 0; r < 8; ++r)
            if (!(busy_ >> r & 1))
                free.push_back(r);
        return free.empty() ? -1 : rng_.pick(free);
    }
    int free_any() {
        std::vector<int> free;
        for (int r = 0; r < 13; ++r)
            if (!(busy_ >> r & 1))
                free.push_back(r);
        return rng_.pick(free);
    }
    // A modified immediate constant (none of the unpredictable ones: a replicated pattern of zero).
    uint32_t modified_immediate() {
        uint32_t imm12 = rng_.below(0x1000);
        if ((imm12 & 0xC00) == 0 && (imm12 & 0x300) && (imm12 & 0xFF) == 0)
            imm12 |= 1;
        return imm12;
    }
    int any_low() {
        return static_cast<int>(rng_.below(8));
    }
    int take_low() {
        const int r = free_low();
        busy_ |= 1u << r;
        return r;
    }

    // ---- integer instructions ----
    // One instruction that may set flags (flags = true) or must not; it writes no busy register.
    // Loads and stores go to the scratch words through `base_` (or SP).
    void filler(Code &c, bool flags) {
        const int rd = free_low();
        if (rd < 0)
            return;
        const int rn = any_low(), rm = any_low();
        const uint32_t pick = rng_.below(flags ? 22 : 12);
        switch (pick) {
        case 0: // MOV Rd, Rm (high form: no flags)
            c.n(enc::mov_high(free_any(), static_cast<int>(rng_.below(13))));
            return;
        case 1:
            enc::movw(c, free_any(), rng_.below(0x10000));
            return;
        case 2: // MOV.W Rd, #const without S
            enc::dp_modified(c, 2, false, free_any(), 15, modified_immediate());
            return;
        case 3:
        case 4: {
            if (base_ < 0)
                return filler(c, flags);
            const int op = static_cast<int>(rng_.below(6));
            const uint32_t size = op < 2 ? 4 : op < 4 ? 1 : 2;
            const uint32_t imm5 = rng_.below(kFillerBytes / size < 32 ? kFillerBytes / size : 32);
            c.n(enc::mem_imm5(op, (op & 1) ? rd : any_low(), base_, imm5));
            return;
        }
        case 5:
        {
            const bool load = rng_.chance(50);
            c.n(enc::mem_sp(load, load ? rd : any_low(), rng_.below(kFillerBytes / 4)));
        }
            return;
        case 6: { // LDR/STR{B,H}.W with a 12-bit offset
            if (base_ < 0)
                return filler(c, flags);
            static const uint16_t forms[] = {0xF8C0, 0xF8D0, 0xF880, 0xF890, 0xF8A0, 0xF8B0, 0xF990, 0xF9B0};
            static const uint32_t sizes[] = {4, 4, 1, 1, 2, 2, 1, 2};
            const int f = static_cast<int>(rng_.below(8));
            const bool load = f & 1 || f >= 6;
            enc::mem_imm12(c, forms[f], load ? free_any() : static_cast<int>(rng_.below(13)), base_,
                           rng_.below(kFillerBytes / sizes[f]) * sizes[f]);
            return;
        }
        case 7:
            c.ldr_literal(rd, interesting_word(rng_));
            return;
        case 8: // ADD.W/SUB.W without S
            enc::dp_modified(c, rng_.chance(50) ? 8 : 13, false, free_any(), static_cast<int>(rng_.below(13)),
                             modified_immediate());
            return;
        case 9:
            c.n(enc::extend(static_cast<int>(rng_.below(4)), rd, rm));
            return;
        case 10: // an IT block of fillers without flags (16-bit forms in it set none)
            it_block(c);
            return;
        case 11:
            c.n(0xBF00);
            return;
        case 12:
            c.n(enc::movs(rd, rng_.below(256)));
            return;
        case 13:
            c.n(rng_.chance(50) ? enc::adds8(rd, rng_.below(256)) : enc::subs8(rd, rng_.below(256)));
            return;
        case 14:
            c.n(rng_.chance(50) ? enc::adds3(rd, rn, rng_.below(8)) : enc::subs3(rd, rn, rng_.below(8)));
            return;
        case 15:
            c.n(enc::add_sub_reg(rng_.chance(50), rd, rn, rm));
            return;
        case 16:
            c.n(enc::shift_imm(static_cast<int>(rng_.below(3)), rd, rm, rng_.below(32)));
            return;
        case 17: // TST, CMP, CMN: flags only
            c.n(enc::dp_reg(rng_.pick(std::vector<int>{8, 10, 11}), any_low(), rm));
            return;
        case 18:
            c.n(enc::cmp_imm(any_low(), rng_.below(256)));
            return;
        case 19:
            c.n(enc::dp_reg(static_cast<int>(rng_.below(16)), rd, rm));
            return;
        default: // a wide flag-setting form
            if (rng_.chance(50))
                enc::dp_modified(c, rng_.pick(std::vector<int>{0, 2, 4, 8, 13}), true, free_any(),
                                 static_cast<int>(rng_.below(13)), modified_immediate());
            else
                enc::dp_shifted(c, rng_.pick(std::vector<int>{0, 1, 2, 4, 8, 10, 11, 13, 14}), true, free_any(),
                                static_cast<int>(rng_.below(13)), static_cast<int>(rng_.below(13)),
                                static_cast<int>(rng_.below(4)), rng_.below(32));
            return;
        }
    }

    // IT with a random condition (AL too) and 1 to 4 instructions; 16-bit instructions in it set no
    // flags (CMP and TST still do, so none of those here: the block keeps the flags).
    void it_block(Code &c) {
        const bool always = rng_.chance(20);
        const int firstcond = always ? 14 : static_cast<int>(rng_.below(14));
        const int count = static_cast<int>(rng_.range(1, 4));
        int mask = 1 << (4 - count); // the trailing 1
        for (int i = 1; i < count; ++i) {
            const int bit = always ? 0 : static_cast<int>(rng_.below(2)); // then (= firstcond[0]) or else
            const int value = always ? (firstcond & 1) : ((firstcond & 1) ^ bit);
            mask |= value << (4 - i);
        }
        c.n(enc::it(firstcond, mask));
        for (int i = 0; i < count; ++i) {
            const int rd = free_low();
            if (rd < 0) {
                c.n(0xBF00);
                continue;
            }
            switch (rng_.below(5)) {
            case 0:
                c.n(enc::adds8(rd, rng_.below(256))); // ADD inside the block
                break;
            case 1:
                c.n(enc::movs(rd, rng_.below(256)));
                break;
            case 2:
                c.n(enc::add_sub_reg(rng_.chance(50), rd, any_low(), any_low()));
                break;
            case 3:
                if (base_ >= 0) {
                    const int op = static_cast<int>(rng_.below(6));
                    const uint32_t size = op < 2 ? 4 : op < 4 ? 1 : 2;
                    c.n(enc::mem_imm5(op, (op & 1) ? rd : any_low(), base_, rng_.below(32 * 4 / size / 4)));
                    break;
                }
                [[fallthrough]];
            default:
                c.n(enc::shift_imm(static_cast<int>(rng_.below(2)), rd, any_low(), rng_.below(32)));
                break;
            }
        }
    }

    // Any integer instruction of a wider set, for straight-line code (flags, Q and GE included).
    void any_integer(Code &c) {
        const int rd = free_any(), rn = static_cast<int>(rng_.below(13)), rm = static_cast<int>(rng_.below(13));
        switch (rng_.below(12)) {
        case 0: // MUL, MLA
            c.w(static_cast<uint16_t>(0xFB00 | rn),
                static_cast<uint16_t>((rng_.chance(50) ? 0xF000 : rng_.below(13) << 12) | rd << 8 | rm));
            return;
        case 1: // UDIV, SDIV (a zero divisor gives 0)
            c.w(static_cast<uint16_t>((rng_.chance(50) ? 0xFBB0 : 0xFB90) | rn), static_cast<uint16_t>(0xF0F0 | rd << 8 | rm));
            return;
        case 2: // CLZ, REV forms
            c.w(static_cast<uint16_t>(0xFA90 | rm), static_cast<uint16_t>(0xF080 | rd << 8 | rng_.below(4) << 4 | rm));
            return;
        case 3: // QADD, QSUB, QDADD, QDSUB: saturate and set Q
            c.w(static_cast<uint16_t>(0xFA80 | rn), static_cast<uint16_t>(0xF080 | rd << 8 | rng_.below(4) << 4 | rm));
            return;
        case 4: // SADD8, UADD8, SSUB8, USUB8 ... set GE; SEL reads it
            if (rng_.chance(30))
                c.w(static_cast<uint16_t>(0xFAA0 | rn), static_cast<uint16_t>(0xF080 | rd << 8 | rm));
            else
                c.w(static_cast<uint16_t>(0xFA80 | rng_.pick(std::vector<uint32_t>{0, 1, 2, 4, 5, 6}) << 4 | rn),
                    static_cast<uint16_t>(0xF000 | rd << 8 | (rng_.chance(50) ? 0x40 : 0) | rm));
            return;
        case 5: { // SSAT, USAT (set Q)
            const uint32_t sat = rng_.below(32), lsl = rng_.below(32);
            c.w(static_cast<uint16_t>((rng_.chance(50) ? 0xF300 : 0xF380) | rn),
                static_cast<uint16_t>((lsl >> 2) << 12 | rd << 8 | (lsl & 3) << 6 | sat));
            return;
        }
        case 6: { // UBFX, SBFX, BFI
            const uint32_t lsb = rng_.below(32), width = rng_.range(1, 32 - lsb);
            const bool insert = rng_.chance(30);
            const uint32_t field = insert ? lsb + width - 1 : width - 1;
            c.w(static_cast<uint16_t>((insert ? 0xF360 : rng_.chance(50) ? 0xF3C0 : 0xF340) | rn),
                static_cast<uint16_t>((lsb >> 2) << 12 | rd << 8 | (lsb & 3) << 6 | field));
            return;
        }
        case 7: // a conditional branch over one filler
        {
            const int over = c.label();
            c.b(static_cast<int>(rng_.below(14)), over);
            filler(c, true);
            c.bind(over);
            return;
        }
        default:
            filler(c, true);
            return;
        }
    }

    // ---- floating point ----
    void fp_op(Code &c) {
        const uint32_t d = rng_.below(32), n = rng_.below(32), m = rng_.below(32);
        const auto D = [](uint32_t s) { return (s & 1) << 6; };
        const auto Vd = [](uint32_t s) { return (s >> 1) << 12; };
        const auto N = [](uint32_t s) { return (s & 1) << 7; };
        const auto M = [](uint32_t s) { return (s & 1) << 5 | s >> 1; };
        const auto three = [&](uint16_t first, uint16_t second_op) {
            c.w(static_cast<uint16_t>(first | D(d) | n >> 1), static_cast<uint16_t>(Vd(d) | 0x0A00 | second_op | N(n) | M(m)));
        };
        const auto two = [&](uint16_t first, uint16_t second_op) {
            c.w(static_cast<uint16_t>(first | D(d)), static_cast<uint16_t>(Vd(d) | second_op | M(m)));
        };
        switch (rng_.below(16)) {
        case 0: // VADD, VSUB
            three(0xEE30, rng_.chance(50) ? 0x40 : 0);
            return;
        case 1: // VMUL, VNMUL
            three(0xEE20, rng_.chance(50) ? 0x40 : 0);
            return;
        case 2:
            three(0xEE80, 0); // VDIV
            return;
        case 3: // VMLA, VMLS, VNMLA, VNMLS
            three(rng_.chance(50) ? 0xEE00 : 0xEE10, rng_.chance(50) ? 0x40 : 0);
            return;
        case 4: // VFMA, VFMS, VFNMA, VFNMS
            three(rng_.chance(50) ? 0xEEA0 : 0xEE90, rng_.chance(50) ? 0x40 : 0);
            return;
        case 5: // VMOV, VABS, VNEG, VSQRT
            two(rng_.chance(50) ? 0xEEB0 : 0xEEB1, rng_.chance(50) ? 0x0AC0 : 0x0A40);
            return;
        case 6: // VCMP, VCMPE (with zero too), then VMRS APSR_nzcv, FPSCR
            if (rng_.chance(70))
                two(0xEEB4, rng_.chance(50) ? 0x0AC0 : 0x0A40);
            else
                c.w(static_cast<uint16_t>(0xEEB5 | D(d)), static_cast<uint16_t>(Vd(d) | (rng_.chance(50) ? 0x0AC0 : 0x0A40)));
            if (rng_.chance(70))
                c.w(0xEEF1, 0xFA10);
            return;
        case 7: // VCVT between float and integer (VCVTR too)
            two(static_cast<uint16_t>(0xEEB8 | rng_.pick(std::vector<uint32_t>{0, 4, 5})),
                static_cast<uint16_t>(0x0A40 | rng_.below(2) << 7));
            return;
        case 8: { // VCVT between float and fixed point, both ways, 16 and 32 bits
            const bool sx = rng_.chance(70);
            const uint32_t size = sx ? 32 : 16, fbits = rng_.range(sx ? 1 : 0, size);
            const uint32_t imm = size - fbits;
            const uint32_t to_fixed = fixed_to_float_ ? rng_.below(2) : 1;
            c.w(static_cast<uint16_t>(0xEEBA | D(d) | to_fixed << 2 | rng_.below(2)),
                static_cast<uint16_t>(Vd(d) | 0x0A40 | sx << 7 | (imm & 1) << 5 | imm >> 1));
            return;
        }
        case 9: // VMOV.F32 #imm
        {
            const uint32_t imm8 = rng_.below(256);
            c.w(static_cast<uint16_t>(0xEEB0 | D(d) | imm8 >> 4), static_cast<uint16_t>(Vd(d) | 0x0A00 | (imm8 & 0xF)));
            return;
        }
        case 10: // VMOV between a core register and a single
            if (rng_.chance(50))
                c.w(static_cast<uint16_t>(0xEE00 | n >> 1), static_cast<uint16_t>(rng_.below(13) << 12 | 0x0A10 | N(n)));
            else
                c.w(static_cast<uint16_t>(0xEE10 | n >> 1), static_cast<uint16_t>(free_any() << 12 | 0x0A10 | N(n)));
            return;
        case 11: { // VMRS/VMSR FPSCR through a core register (changes the rounding mode)
            if (fixed_to_float_)
                return three(0xEE30, 0);
            const int r = free_any();
            c.w(0xEEF1, static_cast<uint16_t>(r << 12 | 0x0A10));
            // EOR r, r, #bit: RMode's bits (22, 23, both), FZ (24) or DN (25)
            enc::dp_modified(c, 4, false, r, r, rng_.pick(std::vector<uint32_t>{0x880, 0x800, 0x840, 0x780, 0x700}));
            c.w(0xEEE1, static_cast<uint16_t>(r << 12 | 0x0A10));
            return;
        }
        case 12: // VLDR/VSTR to the scratch words through SP
            c.w(static_cast<uint16_t>((rng_.chance(50) ? 0xED9D : 0xED8D) | D(d)),
                static_cast<uint16_t>(Vd(d) | 0x0A00 | rng_.below(kFillerBytes / 4)));
            return;
        default:
            three(0xEE30, rng_.chance(50) ? 0x40 : 0);
            return;
        }
    }

    // ---- loops ----
    // How a counter steps and when the loop goes round again: the generator's own model of the
    // exit, to pick start values that end within a bounded number of passes.
    struct Exit {
        bool add = false;     // counter += k (else -= k)
        uint32_t k = 1;       // the step
        int compare = 0;      // 0: the update's own flags, 1: CMP #imm, 2: CMP with a register
        uint32_t bound = 0;   // compared with
        int cond = 1;         // the condition that continues the loop
        uint32_t width = 32;  // a RAM counter's width
    };
    static uint32_t nzcv_sub(uint32_t a, uint32_t b) {
        const uint32_t r = a - b;
        return (r >> 31) << 3 | (r == 0) << 2 | (a >= b) << 1 | (((a ^ b) & (a ^ r)) >> 31);
    }
    static uint32_t nzcv_add(uint32_t a, uint32_t b) {
        const uint32_t r = a + b;
        return (r >> 31) << 3 | (r == 0) << 2 | (r < a) << 1 | ((~(a ^ b) & (a ^ r)) >> 31);
    }
    static bool holds(int cond, uint32_t f) {
        const bool n = f & 8, z = f & 4, c = f & 2, v = f & 1;
        const bool base[] = {z, c, n, v, c && !z, n == v, !z && n == v};
        return base[cond / 2] != (cond & 1);
    }
    // Passes until the loop is left from `start`, or 0 when that takes more than `limit`.
    static uint32_t passes(const Exit &e, uint32_t start, uint32_t limit) {
        uint32_t value = start;
        const uint32_t mask = e.width == 32 ? ~0u : (1u << e.width) - 1;
        for (uint32_t pass = 1; pass <= limit; ++pass) {
            const uint32_t result = e.add ? value + e.k : value - e.k;
            const uint32_t flags = e.compare ? nzcv_sub(result, e.bound) : e.add ? nzcv_add(value, e.k) : nzcv_sub(value, e.k);
            if (!holds(e.cond, flags))
                return pass;
            value = result & mask;
        }
        return 0;
    }
    // A start value for which the loop ends within `limit` passes (a few tries, then a plain count).
    uint32_t start_for(Exit &e, uint32_t limit) {
        const uint32_t want = rng_.range(1, limit);
        for (int attempt = 0; attempt < 24; ++attempt) {
            uint32_t start;
            switch (rng_.below(5)) {
            case 0:
                start = e.bound - e.k * want;
                break;
            case 1:
                start = e.bound + e.k * want;
                break;
            case 2:
                start = (e.add ? 0u - e.k * want : e.k * want) + rng_.below(3);
                break;
            case 3:
                start = 0x80000000u + (e.add ? 0u - e.k * want : e.k * want);
                break;
            default:
                start = interesting_word(rng_);
                break;
            }
            if (e.width < 32)
                start &= (1u << e.width) - 1;
            if (passes(e, start, limit))
                return start;
        }
        e.cond = 1; // NE on the update itself, counting to zero
        e.compare = 0;
        const uint32_t mask = e.width == 32 ? ~0u : (1u << e.width) - 1;
        e.k |= 1; // an odd step reaches zero from anywhere in 2^width passes; make it few
        const uint32_t start = (e.add ? 0u - e.k * want : e.k * want) & mask;
        return passes(e, start, limit) ? start : (e.add = false, e.k = 1, want & mask);
    }
    uint32_t pass_limit() {
        const uint32_t r = rng_.below(100);
        return r < 60 ? 64 : r < 90 ? 2000 : 20000;
    }

    // Sets `reg` to `value` before the loop (MOVW/MOVT, no flags).
    void set(Code &c, int reg, uint32_t value) {
        enc::movw(c, reg, value & 0xFFFF);
        if (value >> 16)
            enc::movw(c, reg, value >> 16, true);
    }

    // The update and closing test of a counter held in register `rc` (or in the scratch word
    // `ram_offset` through rt when >= 0), then the branch to `head` (or the forward exit).
    void exit_code(Code &c, const Exit &e, int rc, int rbound, int ram_offset, int rt, int head, int out,
                   bool forward_exit) {
        const int reg = ram_offset >= 0 ? rt : rc;
        if (ram_offset >= 0)
            counter_access(c, e.width, true, rt, static_cast<uint32_t>(ram_offset));
        const bool flag_update = e.compare == 0 || rng_.chance(50);
        if (flag_update) {
            if (e.k < 8 && rng_.chance(40))
                c.n(e.add ? enc::adds3(reg, reg, e.k) : enc::subs3(reg, reg, e.k));
            else
                c.n(e.add ? enc::adds8(reg, e.k) : enc::subs8(reg, e.k));
        } else if (rng_.chance(50)) {
            enc::dp_modified(c, e.add ? 8 : 13, false, reg, reg, e.k); // ADD.W/SUB.W, no flags
        } else {
            c.n(enc::it(14, 8));
            c.n(e.add ? enc::adds8(reg, e.k) : enc::subs8(reg, e.k));
        }
        if (ram_offset >= 0)
            counter_access(c, e.width, false, rt, static_cast<uint32_t>(ram_offset));
        if (e.compare == 1)
            c.n(enc::cmp_imm(reg, e.bound));
        else if (e.compare == 2)
            c.n(enc::dp_reg(10, reg, rbound));
        for (int i = solvable_ ? 0 : static_cast<int>(rng_.below(3)); i > 0; --i)
            filler(c, false); // between the flags and the branch: nothing that sets them
        if (forward_exit) {
            c.b(e.cond ^ 1, out);
            for (int i = solvable_ ? 0 : static_cast<int>(rng_.below(3)); i > 0; --i)
                filler(c, true);
            c.b(14, head);
        } else {
            c.b(e.cond, head);
        }
    }

    // The load or store of a RAM counter: the 16-bit form where its offset reaches, or the .W one.
    void counter_access(Code &c, uint32_t width, bool load, int rt, uint32_t offset) {
        const uint32_t size = width / 8;
        const int op = (width == 32 ? 0 : width == 8 ? 2 : 4) + load;
        if (offset / size < 32 && rng_.chance(60)) {
            c.n(enc::mem_imm5(op, rt, base_, offset / size));
            return;
        }
        static const uint16_t wide[] = {0xF8C0, 0xF8D0, 0xF880, 0xF890, 0xF8A0, 0xF8B0};
        enc::mem_imm12(c, wide[op], rt, base_, offset);
    }

    // One step of a body the solver follows: flags from registers constant in every pass (or from
    // the induction register), read by an IT block (any condition, AL too) or a branch over an
    // addition; additions to the induction register; stores of it, some narrow and overlapping;
    // loads of a scratch word or of a literal in flash (through the flash's data cache).
    void solvable_step(Code &c, int ra, int rb, int rx, bool first) {
        const int rt = free_low();
        switch (first ? 0 : rng_.below(6)) {
        case 0: { // a flag-setting instruction
            const uint32_t form = rng_.below(first ? 7 : 8);
            if (form == 0 || (rt < 0 && form != 3 && form != 4 && form != 7))
                c.n(enc::dp_reg(8, ra, rb)); // TST
            else if (form == 1)
                c.n(enc::movs(rt, rng_.below(256)));
            else if (form == 2)
                c.n(enc::mov_high(rt, ra)), c.n(enc::dp_reg(0, rt, rb)); // ANDS
            else if (form == 3)
                c.n(enc::cmp_imm(rng_.chance(80) ? ra : rx, rng_.below(256)));
            else if (form == 4)
                c.n(enc::dp_reg(10, ra, rng_.chance(80) ? rb : rx)); // CMP
            else if (form == 5)
                c.n(enc::shift_imm(static_cast<int>(rng_.below(2)), rt, ra, rng_.below(32)));
            else if (form == 6)
                c.n(enc::add_sub_reg(rng_.chance(50), rt, ra, rb));
            else
                c.n(enc::adds8(rx, rng_.below(256)));
            return;
        }
        case 1: { // IT and one to three instructions
            const bool always = rng_.chance(20);
            const int firstcond = always ? 14 : static_cast<int>(rng_.below(14));
            const int count = static_cast<int>(rng_.range(1, 3));
            int mask = 1 << (4 - count);
            for (int i = 1; i < count; ++i)
                mask |= (always ? 0 : static_cast<int>(rng_.below(2))) << (4 - i);
            c.n(enc::it(firstcond, mask));
            for (int i = 0; i < count; ++i) {
                if (rng_.chance(70))
                    c.n(enc::adds8(rx, rng_.range(1, 9)));
                else if (rng_.chance(50))
                    c.n(enc::mem_imm5(0, rx, base_, rng_.below(8)));
                else
                    c.n(enc::cmp_imm(ra, rng_.below(256)));
            }
            return;
        }
        case 2: { // a branch over an addition
            const int over = c.label();
            c.b(static_cast<int>(rng_.below(14)), over);
            c.n(enc::it(14, 8));
            c.n(enc::adds3(rx, rx, rng_.range(1, 7))); // in the block: no flags
            c.bind(over);
            return;
        }
        case 3: // stores of the induction register, some narrow over the same bytes
            c.n(enc::mem_imm5(rng_.pick(std::vector<int>{0, 0, 2, 4}), rx, base_, rng_.below(8)));
            return;
        case 4:
            if (rt >= 0) {
                if (rng_.chance(40))
                    c.ldr_literal(rt, interesting_word(rng_));
                else
                    c.n(enc::mem_imm5(1, rt, base_, rng_.below(kFillerBytes / 4)));
                return;
            }
            [[fallthrough]];
        default:
            c.n(enc::mov_high(rt >= 0 ? rt : rx, rx)); // MOV, no flags
            return;
        }
    }

    void loop_case(Code &c) {
        Case &out = out_;
        base_ = take_low();
        set(c, base_, kScratch);
        const uint32_t shape = rng_.below(100);
        std::string name;
        // Optional polls and calls inside the body, chosen first so their registers are taken.
        // Most bodies are random; some are made only of what the solver follows, so that it
        // solves them and its use of flags, IT blocks and stores is put to the test.
        const bool solvable = solvable_ = rng_.chance(50);
        int constant_a = -1, constant_b = -1, induction = -1;
        if (solvable) {
            constant_a = take_low(), constant_b = take_low(), induction = take_low();
            set(c, constant_a, interesting_word(rng_));
            set(c, constant_b, interesting_word(rng_));
        }
        const bool poll_ram = rng_.chance(12), poll_io = !solvable && rng_.chance(8), call = rng_.chance(12);
        const bool nested = !solvable && rng_.chance(10);
        int rpoll = -1, rio = -1;
        if (poll_io) {
            rio = take_low();
            set(c, rio, kFlashAcr);
            out.board_only = true;
            out.flash_acr &= 7; // the poll compares it with an 8-bit constant
        }
        if (poll_ram || poll_io)
            rpoll = take_low();
        const int rc = take_low();
        Exit e;
        e.add = rng_.chance(40);
        e.k = rng_.chance(70) ? rng_.range(1, 7) : rng_.range(8, 255);
        e.compare = static_cast<int>(rng_.below(3));
        e.bound = rng_.below(256);
        e.cond = rng_.chance(solvable ? 85 : 50) ? 1 : static_cast<int>(rng_.below(14));
        const bool ram = shape < 25;
        const bool cbz_exit = !ram && shape >= (solvable ? 97 : 90);
        if (ram)
            e.width = solvable && rng_.chance(80) ? 32 : rng_.pick(std::vector<uint32_t>{32, 32, 16, 8});
        int rbound = -1;
        if (e.compare == 2) {
            rbound = take_low();
            e.bound = interesting_word(rng_);
            set(c, rbound, e.bound);
        }
        const uint32_t limit = nested ? 40 : pass_limit();
        int ram_offset = -1, rt = -1;
        uint32_t start;
        if (cbz_exit) { // cbz/cbnz at the top, counting to zero
            e.cond = 1;
            e.compare = 0;
            e.width = 32;
            const uint32_t want = rng_.range(1, limit);
            start = e.add ? 0u - e.k * want : e.k * want;
        } else {
            start = start_for(e, limit);
        }
        if (ram) {
            rt = take_low();
            ram_offset = static_cast<int>(kFillerBytes + rng_.below((128 - kFillerBytes) / (e.width / 8)) * (e.width / 8));
            // The start value goes in the scratch word (its other bytes stay random).
            uint8_t *bytes = reinterpret_cast<uint8_t *>(out.scratch) + ram_offset;
            for (uint32_t i = 0; i < e.width / 8; ++i)
                bytes[i] = static_cast<uint8_t>(start >> (8 * i));
        } else {
            set(c, rc, start);
        }
        int inner_counter = -1;
        if (nested)
            inner_counter = take_low();
        const int head = c.label(), out_label = c.label();
        c.bind(head);
        if (cbz_exit && rng_.chance(50)) {
            c.cbz(false, rc, out_label);
        } else if (cbz_exit) { // CBNZ over a branch out (a CBZ reaches 126 bytes only)
            const int body_start = c.label();
            c.cbz(true, rc, body_start);
            c.b(14, out_label);
            c.bind(body_start);
        }
        const bool forward_exit = !cbz_exit && rng_.chance(20);
        const auto body = [&](bool flags_allowed) {
            if (solvable) {
                const int steps = static_cast<int>(rng_.range(1, 4));
                for (int i = 0; i < steps; ++i)
                    solvable_step(c, constant_a, constant_b, induction, i == 0);
                return;
            }
            for (int i = static_cast<int>(rng_.below(6)); i > 0; --i)
                rng_.chance(10) ? any_integer(c) : filler(c, flags_allowed);
        };
        body(true);
        if (rpoll >= 0) { // a poll with a time-out: leaves early only if the word is not what it was
            const uint32_t offset = rng_.below(kFillerBytes / 4);
            if (poll_io)
                c.n(enc::mem_imm5(1, rpoll, rio, 0));
            else
                c.n(enc::mem_imm5(1, rpoll, base_, offset));
            const uint32_t expect = poll_io ? out.flash_acr : rng_.below(256);
            if (!poll_io)
                out.scratch[offset] = expect;
            c.n(enc::cmp_imm(rpoll, rng_.chance(85) ? expect : rng_.below(256)));
            c.b(rng_.chance(50) ? 1 : 0, out_label); // (leaves at once when it compares the other way)
        }
        if (nested) {
            c.n(enc::movs(inner_counter, rng_.range(1, 40)));
            const int inner = c.label();
            c.bind(inner);
            body(true);
            c.n(enc::subs8(inner_counter, 1));
            c.b(1, inner);
        }
        if (call) {
            const int routine = c.label();
            c.bl(routine);
            subs_.push_back([this, routine](Code &code) {
                code.bind(routine);
                for (int i = static_cast<int>(rng_.below(4)); i > 0; --i)
                    filler(code, true);
                code.n(0x4770); // BX LR
            });
        }
        body(true);
        if (cbz_exit) {
            c.n(e.add ? enc::adds8(rc, e.k) : enc::subs8(rc, e.k));
            body(true);
            c.b(14, head);
        } else {
            exit_code(c, e, rc, rbound, ram_offset, rt, head, out_label, forward_exit);
        }
        c.bind(out_label);
        name = std::string(ram ? "RAM counter" : "register counter") + (solvable ? ", solvable body" : "") + (cbz_exit ? ", CBZ exit" : "") +
               (forward_exit ? ", forward exit" : "") + (nested ? ", nested" : "") + (call ? ", call" : "") +
               (poll_ram ? ", RAM poll" : "") + (poll_io ? ", register poll" : "") + ", cond " +
               std::to_string(e.cond);
        out.shape = name;
    }

    Rng &rng_;
    Case &out_;
    uint32_t done_;
    uint32_t busy_ = 0;
    int base_ = -1;
    bool fits_ = true;
    bool fixed_to_float_ = false;
    bool solvable_ = false;
    std::vector<std::function<void(Code &)>> subs_;
};

// Case `index` of run `seed`, its code at `address`.
Case make_case(uint64_t seed, uint64_t index, uint32_t address, uint32_t piece_done) {
    Rng rng(seed * 0x100000001B3ull ^ (index + 1) * 0x9E3779B97F4A7C15ull);
    for (;;) { // again, from where the random numbers are, until every branch reaches
        Case c;
        c.address = address;
        Generator generator(rng, c, piece_done);
        generator.generate();
        if (generator.fits())
            return c;
    }
}

// ---- images -----------------------------------------------------------------------------------
struct Harness {
    std::vector<f4sim::Segment> segments;
    uint32_t entry = 0, piece_done = 0;
};

Harness load_harness(const std::string &path) {
    const ElfImage image = ElfImage::load_file(path);
    Harness h;
    h.segments = image.segments();
    h.entry = image.entry();
    h.piece_done = image.symbol("piece_done")->address | 1;
    return h;
}

// The batch's table, start states and code, as one segment at kCases; without `board`, for QEMU:
// no SysTick, and the flash interface left alone.
f4sim::Segment batch_segment(const std::vector<Case> &cases, bool board) {
    std::vector<uint32_t> words = {static_cast<uint32_t>(cases.size()), 0};
    words.resize(2 + 2 * cases.size());
    std::vector<uint8_t> bytes(words.size() * 4);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        const uint32_t state = kCases + static_cast<uint32_t>(bytes.size());
        std::vector<uint32_t> s(c.regs, c.regs + 13);
        s.push_back(c.apsr);
        s.push_back(c.fpscr);
        s.insert(s.end(), c.s, c.s + 32);
        s.insert(s.end(), c.scratch, c.scratch + kScratchWords);
        s.push_back(board ? c.systick : 0);
        s.push_back(board ? c.flash_acr : 0);
        for (uint32_t v : s)
            for (int b = 0; b < 4; ++b)
                bytes.push_back(static_cast<uint8_t>(v >> (8 * b)));
        words[2 + 2 * i] = c.address | 1;
        words[3 + 2 * i] = state;
    }
    for (const Case &c : cases) {
        if (bytes.size() + kCases > c.address)
            throw std::runtime_error("case code placed over its table");
        bytes.resize(c.address - kCases, 0xFF);
        bytes.insert(bytes.end(), c.code.begin(), c.code.end());
    }
    bytes.resize((bytes.size() + 3) & ~size_t{3}, 0xFF);
    std::memcpy(bytes.data(), words.data(), words.size() * 4);
    return {kCases, bytes};
}

// A minimal ELF executable holding `segments`.
std::vector<uint8_t> elf_file(const std::vector<f4sim::Segment> &segments, uint32_t entry) {
    std::vector<uint8_t> out(52 + 32 * segments.size());
    auto put16 = [&](size_t at, uint32_t v) { out[at] = static_cast<uint8_t>(v), out[at + 1] = static_cast<uint8_t>(v >> 8); };
    auto put32 = [&](size_t at, uint32_t v) { put16(at, v & 0xFFFF), put16(at + 2, v >> 16); };
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(out.data(), ident, sizeof ident);
    put16(16, 2);  // executable
    put16(18, 40); // ARM
    put32(20, 1);
    put32(24, entry);
    put32(28, 52); // program headers
    put32(36, 0x05000400); // EABI 5, hard float
    put16(40, 52);
    put16(42, 32);
    put16(44, static_cast<uint32_t>(segments.size()));
    put16(46, 40);
    for (size_t i = 0; i < segments.size(); ++i) {
        const size_t ph = 52 + 32 * i;
        put32(ph, 1); // PT_LOAD
        put32(ph + 4, static_cast<uint32_t>(out.size()));
        put32(ph + 8, segments[i].load_address);
        put32(ph + 12, segments[i].load_address);
        put32(ph + 16, static_cast<uint32_t>(segments[i].bytes.size()));
        put32(ph + 20, static_cast<uint32_t>(segments[i].bytes.size()));
        put32(ph + 24, 7);
        put32(ph + 28, 4);
        out.insert(out.end(), segments[i].bytes.begin(), segments[i].bytes.end());
    }
    return out;
}

// What a batch left: each case's record, and for the board the instruction count and all of SRAM.
struct Outcome {
    bool finished = false;
    uint32_t fault = 0, at_case = 0; // the exception a fault took, in the case at this place of the batch
    std::vector<uint32_t> records;
    uint64_t instructions = 0, cycles = 0, skipped = 0;
    uint32_t finish = 0; // DWT_CYCCNT as the last piece was done
    std::vector<uint8_t> sram;
    std::string error;
};

Outcome run_on_board(const std::vector<uint8_t> &elf, bool fast_forward, size_t count, CycleModel model) {
    Outcome out;
    const ElfImage image = ElfImage::parse(elf, "batch");
    BoardConfig config;
    config.fast_forward = fast_forward;
    config.cycle_model = model;
    Board board(image, config);
    constexpr Picos kStep = 5'000'000'000; // 5 ms
    for (int step = 0; step < 2000 && board.read32(kVars + 12) != 1; ++step)
        board.run_for(kStep);
    out.finished = board.read32(kVars + 12) == 1;
    if (!out.finished) {
        out.error = "the board stopped at " + hex(board.cpu().pc()) + " after " +
                    std::to_string(board.cpu().instructions()) + " instructions";
        for (const std::string &warning : board.warnings())
            out.error += "; " + warning;
        for (int r : {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4, UC_ARM_REG_R5,
                      UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_XPSR, UC_ARM_REG_SP, UC_ARM_REG_FPSCR})
            out.error += " " + hex(board.cpu().reg(r));
        out.error += "\n  scratch:";
        for (uint32_t i = 0; i < kScratchWords; ++i)
            out.error += " " + hex(board.read32(kScratch + 4 * i));
        out.error += "\n";
    }
    out.fault = board.read32(kVars + 16);
    out.at_case = board.read32(kVars);
    for (size_t i = 0; i < count * kRecordWords; ++i)
        out.records.push_back(board.read32(kResults + 4 * static_cast<uint32_t>(i)));
    out.instructions = board.cpu().instructions();
    out.cycles = board.cpu().cycles();
    out.finish = board.read32(kVars + 28);
    out.skipped = board.cpu().skipped_passes();
    out.sram = board.memory().sram;
    return out;
}

// QEMU's netduinoplus2, read through its monitor until FINISHED is set.
class Qemu {
public:
    static Outcome run(const std::string &qemu, const std::vector<uint8_t> &elf, size_t count) {
        Outcome out;
        char path[] = "/tmp/f4sim_solver_diff_XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0 || write(fd, elf.data(), elf.size()) != static_cast<ssize_t>(elf.size())) {
            out.error = "cannot write the image";
            return out;
        }
        close(fd);
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) {
            out.error = "cannot make pipes";
            return out;
        }
        const pid_t child = fork();
        if (child == 0) {
            dup2(to[0], STDIN_FILENO);
            dup2(from[1], STDOUT_FILENO);
            dup2(from[1], STDERR_FILENO);
            close(to[1]);
            close(from[0]);
            execl(qemu.c_str(), qemu.c_str(), "-M", "netduinoplus2", "-display", "none", "-monitor", "stdio",
                  "-serial", "null", "-kernel", path, static_cast<char *>(nullptr));
            _exit(127);
        }
        close(to[0]);
        close(from[1]);
        Qemu q{to[1], from[0]};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::vector<uint32_t> flag = q.words(kVars + 12, 2);
            if (flag.size() == 2 && flag[0] == 1) {
                out.finished = true;
                out.fault = flag[1];
                break;
            }
            usleep(20000);
        }
        if (out.finished)
            out.records = q.words(kResults, count * kRecordWords);
        if (out.records.size() != count * kRecordWords && out.finished)
            out.error = "could not read the records from QEMU's monitor";
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        close(to[1]);
        close(from[0]);
        unlink(path);
        if (!out.finished && out.error.empty())
            out.error = "QEMU did not finish the batch within 20 s";
        return out;
    }

private:
    Qemu(int in, int out) : in_(in), out_(out) {}
    // `count` words from `address` (physical), through the monitor's xp.
    std::vector<uint32_t> words(uint32_t address, size_t count) {
        const std::string command = "xp /" + std::to_string(count) + "wx " + hex(address) + "\n";
        if (write(in_, command.data(), command.size()) < 0)
            return {};
        std::string text;
        const std::string end_marker = "(qemu) ";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<uint32_t> words;
        size_t parsed = 0;
        while (words.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{out_, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0)
                continue;
            char buffer[65536];
            const ssize_t got = read(out_, buffer, sizeof buffer);
            if (got <= 0)
                break;
            text.append(buffer, static_cast<size_t>(got));
            size_t newline;
            while ((newline = text.find('\n', parsed)) != std::string::npos) {
                std::string line = text.substr(parsed, newline - parsed);
                parsed = newline + 1;
                const size_t colon = line.find(": 0x");
                if (colon == std::string::npos || colon < 8)
                    continue;
                for (size_t at = colon + 2; (at = line.find("0x", at)) != std::string::npos; at += 10)
                    words.push_back(static_cast<uint32_t>(std::strtoul(line.c_str() + at, nullptr, 16)));
            }
        }
        return words;
    }
    int in_, out_;
};

// ---- the run ----------------------------------------------------------------------------------
struct Options {
    uint64_t seed = 1;
    uint64_t cases = 1000, first = 0;
    int batch = 48;
    int qemu_batches = 0;
    bool one = false, dump = false, skip_rate = false;
    std::vector<CycleModel> models = {CycleModel::Simple, CycleModel::M4};
    std::string harness, qemu;
};

const char *model_name(CycleModel model) {
    return model == CycleModel::M4 ? "m4" : "simple";
}

void print_case(const Options &o, uint64_t index, const Case &c, CycleModel model) {
    std::printf("  case %llu: %s; reproduce with: f4sim_solver_diff --harness %s --seed %llu --case %llu "
                "--cycle-model %s --dump\n",
                static_cast<unsigned long long>(index), c.shape.c_str(), o.harness.c_str(),
                static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(index), model_name(model));
}

void dump_case(const Case &c) {
    std::printf("  code at %s:", hex(c.address).c_str());
    for (size_t i = 0; i + 1 < c.code.size(); i += 2)
        std::printf("%s%04X", i % 32 ? " " : "\n    ", c.code[i] | c.code[i + 1] << 8);
    std::printf("\n  r0-r12:");
    for (uint32_t r : c.regs)
        std::printf(" %s", hex(r).c_str());
    std::printf("\n  APSR %s FPSCR %s SysTick reload %u FLASH_ACR %s\n", hex(c.apsr).c_str(), hex(c.fpscr).c_str(),
                c.systick, hex(c.flash_acr).c_str());
}

// Compares two outcomes of the same batch (the board's under `model`); prints each case that
// differs. `ticks`: compare the SysTick words and the cycles too (not against QEMU, whose SysTick
// keeps other time and which counts no cycles).
int compare(const Options &o, const std::vector<Case> &cases, const std::vector<uint64_t> &indices, const Outcome &a,
            const Outcome &b, const char *a_name, const char *b_name, bool ticks, CycleModel model) {
    int failures = 0;
    if (!a.error.empty() || !b.error.empty()) {
        std::printf("FAIL seed %llu batch from case %llu (%s): %s%s\n", static_cast<unsigned long long>(o.seed),
                    static_cast<unsigned long long>(indices.front()), model_name(model), a.error.c_str(),
                    b.error.c_str());
        return 1;
    }
    if (!a.finished || !b.finished || a.fault || b.fault) {
        std::printf("FAIL seed %llu batch from case %llu (%s): %s %s (fault %u), %s %s (fault %u)\n",
                    static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(indices.front()),
                    model_name(model), a_name,
                    a.finished ? "finished" : "did not finish", a.fault, b_name,
                    b.finished ? "finished" : "did not finish", b.fault);
        if (a.at_case < cases.size())
            print_case(o, indices[a.at_case], cases[a.at_case], model);
        failures = 1;
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        std::string what;
        for (int w = 0; w < kRecordWords; ++w) {
            if (!ticks && w >= kTickWord)
                continue;
            const size_t at = i * kRecordWords + static_cast<size_t>(w);
            if (at < a.records.size() && at < b.records.size() && a.records[at] != b.records[at])
                what += " " + field_name(w) + " " + hex(a.records[at]) + " (" + a_name + ") vs " + hex(b.records[at]) +
                        " (" + b_name + ");";
        }
        if (!what.empty()) {
            std::printf("FAIL seed %llu case %llu (%s):%s\n", static_cast<unsigned long long>(o.seed),
                        static_cast<unsigned long long>(indices[i]), model_name(model), what.c_str());
            print_case(o, indices[i], cases[i], model);
            ++failures;
        }
    }
    return failures;
}

int run(const Options &o) {
    const Harness harness = load_harness(o.harness);
    const auto started = std::chrono::steady_clock::now();
    uint64_t total = 0, loops = 0, solved_loops = 0, on_qemu = 0;
    std::map<CycleModel, uint64_t> skipped;
    int failures = 0, qemu_batches = 0;
    const uint64_t last = o.one ? o.first + 1 : o.first + o.cases;
    const uint64_t batches = (last - o.first + static_cast<uint64_t>(o.batch) - 1) / static_cast<uint64_t>(o.batch);
    const uint64_t qemu_stride = o.qemu_batches > 0 ? std::max<uint64_t>(1, batches / static_cast<uint64_t>(o.qemu_batches)) : 1;
    for (uint64_t from = o.first; from < last; from += static_cast<uint64_t>(o.batch)) {
        std::vector<Case> cases;
        std::vector<uint64_t> indices;
        // The code after the table and the start states.
        uint32_t address = kCases + ((8 + (8 + kStateWords * 4) * static_cast<uint32_t>(o.batch) + 255) & ~255u);
        for (uint64_t i = from; i < last && i < from + static_cast<uint64_t>(o.batch); ++i) {
            // A quarter of the cases start a little before a 1 KB page boundary, where unicorn ends
            // its translated blocks without a branch (the cycle model's pipelining stops there).
            Rng place(o.seed * 0xC2B2AE3D27D4EB4Full ^ (i + 1) * 0x165667B19E3779F9ull);
            if (place.chance(25)) {
                uint32_t boundary = (address & ~1023u) + 1024;
                if (boundary - address < 48)
                    boundary += 1024;
                address = boundary - 2 * place.range(1, 24);
            }
            cases.push_back(make_case(o.seed, i, address, harness.piece_done));
            indices.push_back(i);
            address += (static_cast<uint32_t>(cases.back().code.size()) + 3) & ~3u;
            if (o.dump)
                dump_case(cases.back());
        }
        std::vector<f4sim::Segment> segments = harness.segments;
        segments.push_back(batch_segment(cases, true));
        const std::vector<uint8_t> elf = elf_file(segments, harness.entry);
        for (const CycleModel model : o.models) {
            const Outcome slow = run_on_board(elf, false, cases.size(), model);
            const Outcome fast = run_on_board(elf, true, cases.size(), model);
            int batch_failures = compare(o, cases, indices, fast, slow, "fast-forward", "step by step", true, model);
            const auto counts_differ = [&](const char *what, uint64_t with, uint64_t without) {
                if (with == without)
                    return;
                std::printf("FAIL seed %llu batch from case %llu (%s): %llu %s with fast-forward, %llu step by step\n",
                            static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(from),
                            model_name(model), static_cast<unsigned long long>(with), what,
                            static_cast<unsigned long long>(without));
                ++batch_failures;
            };
            counts_differ("instructions", fast.instructions, slow.instructions);
            counts_differ("cycles", fast.cycles, slow.cycles);
            counts_differ("cycles to the last piece's end", fast.finish, slow.finish);
            if (batch_failures == 0 && fast.sram != slow.sram) {
                std::printf("FAIL seed %llu batch from case %llu (%s): SRAM differs outside the records\n",
                            static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(from),
                            model_name(model));
                ++batch_failures;
            }
            failures += batch_failures;
            skipped[model] += fast.skipped;
        }
        total += cases.size();
        for (const Case &c : cases)
            loops += c.loop;
        // How many loop cases the solver really skipped passes of: each on its own, under the
        // first model asked for.
        if (o.skip_rate)
            for (const Case &c : cases)
                if (c.loop) {
                    std::vector<f4sim::Segment> alone = harness.segments;
                    alone.push_back(batch_segment({c}, true));
                    const bool solved = run_on_board(elf_file(alone, harness.entry), true, 1, o.models[0]).skipped > 0;
                    solved_loops += solved;
                }
        // QEMU: the batch's cases it models the same (no peripheral poll), without SysTick, against
        // one cycle per instruction (what its -icount counts).
        const uint64_t batch_number = (from - o.first) / static_cast<uint64_t>(o.batch);
        if (!o.qemu.empty() && qemu_batches < o.qemu_batches && batch_number % qemu_stride == 0) {
            std::vector<Case> portable;
            std::vector<uint64_t> portable_indices;
            for (size_t i = 0; i < cases.size(); ++i)
                if (!cases[i].board_only)
                    portable.push_back(cases[i]), portable_indices.push_back(indices[i]);
            std::vector<f4sim::Segment> qsegments = harness.segments;
            qsegments.push_back(batch_segment(portable, false));
            const std::vector<uint8_t> qelf = elf_file(qsegments, harness.entry);
            const Outcome board = run_on_board(qelf, false, portable.size(), CycleModel::Simple);
            const Outcome qemu = Qemu::run(o.qemu, qelf, portable.size());
            failures += compare(o, portable, portable_indices, board, qemu, "board", "QEMU", false, CycleModel::Simple);
            ++qemu_batches;
            on_qemu += portable.size();
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::string passes;
    for (const CycleModel model : o.models)
        passes += (passes.empty() ? "" : ", ") + std::to_string(skipped[model]) + " under " + model_name(model);
    std::printf("%llu cases (%llu loops; loop passes skipped: %s), %llu also on QEMU, %d differences, %.1f s\n",
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(loops), passes.c_str(),
                static_cast<unsigned long long>(on_qemu), failures, seconds);
    if (o.skip_rate)
        std::printf("the solver skipped passes in %llu of the %llu loop cases (%.1f %%), each run alone under %s\n",
                    static_cast<unsigned long long>(solved_loops), static_cast<unsigned long long>(loops),
                    loops ? 100.0 * static_cast<double>(solved_loops) / static_cast<double>(loops) : 0.0,
                    model_name(o.models[0]));
    return failures ? 1 : 0;
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--seed")
            o.seed = std::stoull(value());
        else if (arg == "--cases")
            o.cases = std::stoull(value());
        else if (arg == "--first")
            o.first = std::stoull(value());
        else if (arg == "--case")
            o.first = std::stoull(value()), o.one = true;
        else if (arg == "--batch")
            o.batch = std::stoi(value());
        else if (arg == "--qemu-sample")
            o.qemu_batches = std::stoi(value());
        else if (arg == "--qemu")
            o.qemu = value();
        else if (arg == "--harness")
            o.harness = value();
        else if (arg == "--dump")
            o.dump = true;
        else if (arg == "--skip-rate")
            o.skip_rate = true;
        else if (arg == "--cycle-model") {
            const std::string model = value();
            if (model == "both")
                o.models = {CycleModel::Simple, CycleModel::M4};
            else if (model == "simple" || model == "m4")
                o.models = {model == "m4" ? CycleModel::M4 : CycleModel::Simple};
            else {
                std::fprintf(stderr, "--cycle-model takes simple, m4 or both, not '%s'\n", model.c_str());
                return 2;
            }
        }
        else {
            std::fprintf(stderr, "unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    if (o.harness.empty()) {
        std::fprintf(stderr, "--harness PATH (the solver_harness fixture) is needed\n");
        return 2;
    }
    if (o.batch < 1 || o.batch > 300) {
        std::fprintf(stderr, "--batch takes 1 to 300\n");
        return 2;
    }
    try {
        return run(o);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "f4sim_solver_diff: %s\n", error.what());
        return 2;
    }
}
