// The Cortex-M4F core: unicorn executes the instructions; this class does what unicorn leaves out
// on an M-profile core (exception entry and return, fault escalation, the FPU access check) and
// keeps the core's time: cycles at the SYSCLK that RCC currently selects, one per instruction or as
// the Cortex-M4 spends them (CycleModel).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "flash_timing.hpp"
#include "loop_solver.hpp"
#include "thumb.hpp"
#include "time.hpp"

struct uc_struct;
struct uc_context;

namespace f4sim {

class CoreHost;
class ExceptionState;
class FastStores;
class Memory;
class Semihosting;

// How the core's instructions turn into cycles. Simple: one cycle per instruction (what QEMU's
// -icount shift=0 counts too). M4: the Cortex-M4's own costs (loads, multiple transfers, taken
// branches' pipeline refill, divisions, exception entry and return; thumb.hpp's cost functions).
enum class CycleModel { Simple, M4 };
// The model a board, `f4sim run`, `f4sim test` and the tour use unless told otherwise.
constexpr CycleModel kDefaultCycleModel = CycleModel::M4;

struct FaultStatus {
    uint32_t cfsr = 0, hfsr = 0, mmfar = 0, bfar = 0;
};

// System control registers whose bits change what the core itself does (the SCB model presents
// them): SCR (sleep), CCR (stack alignment, traps), and the FPU's context control FPCCR, FPCAR and
// FPDSCR.
struct CoreControl {
    static constexpr uint32_t kSleepOnExit = 1u << 1, kSleepDeep = 1u << 2, kSevOnPend = 1u << 4;
    static constexpr uint32_t kStkAlign = 1u << 9, kDiv0Trap = 1u << 4, kUnalignTrap = 1u << 3;
    static constexpr uint32_t kUserSetMPend = 1u << 1;
    static constexpr uint32_t kAspen = 1u << 31, kLspen = 1u << 30, kLspAct = 1u << 0;
    uint32_t scr = 0;
    uint32_t ccr = kStkAlign;
    uint32_t fpccr = kAspen | kLspen;
    uint32_t fpcar = 0, fpdscr = 0;
    uint32_t cp10 = 0; // CPACR's CP10 field (CP11 must match): 0 denied, 1 privileged, 3 full
};

class Cpu {
public:
    enum class State { Running, Parked, Sleeping, Faulted, Locked, Exited }; // Exited: by semihosting

    // What unicorn's memory callbacks for one span of the bus need to know: whom to ask (`context`,
    // the host) and where the span starts.
    struct BusRegion {
        void *context;
        uint32_t base;
    };
    // unicorn's callbacks for the bus beyond the mapped memories, with their context. Register
    // accesses are a hot path: a host of a final type passes direct_bus(*this), whose callbacks call
    // its cpu_read and cpu_write directly; any other host is reached through CoreHost.
    struct BusCallbacks {
        void *context;
        uint64_t (*read)(uc_struct *, uint64_t offset, unsigned size, void *region);
        void (*write)(uc_struct *, uint64_t offset, unsigned size, uint64_t value, void *region);
    };
    template <class Host> static BusCallbacks direct_bus(Host &host) {
        return {&host, &direct_read<Host>, &direct_write<Host>};
    }

    // Without `fast_forward` every pass of a busy-wait runs instead of being solved.
    Cpu(CoreHost &host, bool fast_forward, CycleModel model = kDefaultCycleModel);
    Cpu(CoreHost &host, bool fast_forward, const BusCallbacks &bus, CycleModel model = kDefaultCycleModel);
    ~Cpu();
    Cpu(const Cpu &) = delete;
    Cpu &operator=(const Cpu &) = delete;

    // Registers as after a reset: MSP and PC from the table the chip sees at address 0. The cycle
    // and instruction counts go on.
    void reset(uint64_t clock_hz);

    // Executes until the core's time reaches `limit` (give or take one basic block), or something
    // needs the board's attention: an exception to take, a park, a fault.
    void run(Picos limit);
    // A parked core passes time without executing anything.
    void idle_until(Picos t);
    // Enters the most urgent exception that may pre-empt, if any (also tail-chains).
    void take_pending_exception();

    // Current time of the core; inside a register access, the start of the block making it.
    Picos now() const;
    uint64_t cycles() const;
    // Inside a register access, the cycle count in front of the instruction making it, found from
    // the access's address where cycles() only knows the block's start (a counter the firmware
    // reads, DWT_CYCCNT, must be exact); elsewhere cycles().
    uint64_t access_cycles(uint32_t address, bool is_load) const;
    // Instructions executed (idle time excluded); inside a register access, those in front of the
    // instruction making it, as for cycles().
    uint64_t instructions() const;
    CycleModel cycle_model() const {
        return model_;
    }
    // Loop passes solved instead of run (counted in instructions() as if they ran).
    uint64_t skipped_passes() const {
        return skipped_passes_;
    }
    // Quanta that went on past a scheduled event served from the block hook (see serve_due_events).
    uint64_t events_served_in_quantum() const {
        return events_served_in_quantum_;
    }
    // Times background work was left for later while a loop that cannot see it ran (every pass run).
    uint64_t quiet_deferrals() const {
        return events_deferred_;
    }
    uint64_t clock_hz() const {
        return hz_;
    }
    // SYSCLK changed at the current instant: later cycles take the new period.
    void set_clock_hz(uint64_t hz);

    void request_stop();
    // Whether a scheduler timer may be due by the current instant (always outside a quantum): a
    // register access must fire those first. Answered from the cycle count, with no conversion.
    bool timer_may_be_due() const {
        return !running_ || cycles_ >= due_cycles_; // cycles_ (the block's end) bounds cycles()
    }
    // Ends the running quantum at the first block boundary at or after `t` (if that is sooner).
    void end_quantum_at(Picos t);
    State state() const;
    bool parked() const {
        return parked_;
    }
    // After WFI or WFE, until an exception could wake the core (checked here).
    bool asleep();
    // Asleep as last looked at (asleep() looks whether something woke it since).
    bool sleeping() const {
        return sleep_ != thumb::Hint::None;
    }
    // An exception became pending: with SCR.SEVONPEND that is an event for WFE.
    void exception_pended() {
        if (control_.scr & CoreControl::kSevOnPend)
            event_ = true;
    }
    // Whether the core passes time without executing: parked, asleep or locked up.
    bool idle() {
        return locked_ || parked_ || exited_ || asleep();
    }
    uint32_t pc() const;
    uint32_t reg(int unicorn_register) const;
    void set_reg(int unicorn_register, uint32_t value);

    // FLASH_ACR's wait states and accelerator settings, and its cache resets (ICRST, DCRST): the
    // flash interface model passes them on as the firmware writes them. A reset of the core puts
    // them back to the register's reset state (no wait state, everything off, caches empty).
    void set_flash_timing(const FlashTiming::Settings &settings);
    void reset_flash_caches(bool instructions, bool data);
    const FlashTiming &flash_timing() const {
        return flash_timing_;
    }

    // CPACR's CP10/CP11 fields; without access every FPU instruction faults (NOCP).
    void set_fp_access(bool granted);

    // A data access the bus could not serve (unmapped address, flash write): a bus fault.
    void bus_error(uint32_t address, bool write);
    // Where the access being served comes from: the instruction, or the block holding it.
    uint32_t access_pc() const;
    std::string access_place() const;

    uint32_t lowest_sp() const {
        return lowest_sp_;
    }
    uint32_t initial_sp() const {
        return initial_sp_;
    }
    const FaultStatus &fault_status() const {
        return fault_status_;
    }
    FaultStatus &fault_status() {
        return fault_status_;
    }
    CoreControl &control() {
        return control_;
    }
    const CoreControl &control() const {
        return control_;
    }
    // Thread mode with CONTROL.nPRIV set.
    bool unprivileged() const;
    // The FPU is usable when CPACR grants full access, or privileged access to privileged code.
    void update_fp_access();
    // CCR changed: with UNALIGN_TRP every load and store is checked, so blocks are decoded anew.
    void ccr_changed(uint32_t before);
    // A handler that deferred its FP state (lazy stacking) and has since run an FPU instruction has
    // its state in the frame by now; called before anything looks at FPCCR or the frame.
    void settle_lazy_fp(bool fp_instruction_next = false);
    // FPCCR.ASPEN or FPDSCR changed: applied to the core at the end of the quantum.
    void fp_context_control_changed();

    // The first fault's description ("bus fault: read of unmapped address ... at main+0x10").
    const std::string &fault_report() const {
        return fault_report_;
    }

    // ---- semihosting (semihosting.hpp) -----------------------------------------------------------
    // With a host attached, BKPT 0xAB is a call to it instead of a debug event; BKPT with any other
    // number stays one.
    void attach_semihosting(Semihosting *host) {
        semihosting_ = host;
    }
    // The firmware's exit call: the core executes nothing more.
    void exit_program() {
        exited_ = true;
    }
    // The board's run loop ends at the exit's instant; nothing runs afterwards.
    bool exited() const {
        return exited_;
    }

    // ---- debugger support (cpu_debug.cpp) ------------------------------------------------------
    // A debugger (the GDB server) owns a DebugControl and attaches it; while it asks for anything,
    // an instruction hook looks at each instruction before it executes and halts the core there.
    // A halted core runs nothing until debug_resume(); the board's run loop returns at once.
    struct DebugWatch {
        enum class Kind { Write, Read, Access }; // GDB's watch, rwatch and awatch
        uint32_t address = 0, length = 0;
        Kind kind = Kind::Write;
        std::vector<uint8_t> last; // the bytes as last seen
    };
    struct DebugControl {
        // Trap: a BKPT; Fault: a fault parked the core in its handler; Lockup: the core locked up.
        enum class Reason { None, Step, Breakpoint, Watchpoint, Request, Trap, Fault, Lockup };
        std::vector<uint32_t> breakpoints;
        std::vector<DebugWatch> watches;
        // A step executes one instruction and halts in front of the next: after an exception
        // return, where that returns to; after SVC or a fault, at its handler. An interrupt taken
        // meanwhile runs to its return unseen, as a probe that steps with interrupts serviced does.
        // With a range, the core steps on while it stays inside [range_start, range_end).
        bool stepping = false;
        uint32_t range_start = 0, range_end = 0;
        Reason reason = Reason::None; // why the core last halted
        uint32_t hit_address = 0;     // the first watched byte accessed
        DebugWatch::Kind hit_kind = DebugWatch::Kind::Write;
        bool hit_by_core = true; // false: the watched bytes changed without a store of the core's
    };
    // Installs the hook when `control` asks for anything; removes it only with `may_remove` (or when
    // detaching with null), since either change retranslates all code (tens of milliseconds).
    void attach_debugger(DebugControl *control, bool may_remove = false);
    bool debug_halted(); // also halts a core parked on a breakpoint
    bool debugger_attached() const {
        return debug_ != nullptr;
    }
    // Halts where the core stands (between quanta: a Ctrl-C from the debugger).
    void debug_halt(DebugControl::Reason reason);
    // Runs again from the current instruction; a breakpoint there is stepped over once.
    void debug_resume();
    // Code in flash or RAM was rewritten (a debugger's memory write): translations of it are stale.
    void code_changed(uint32_t address, uint32_t length);
    // The watched bytes as they are now: a debugger's own writes are not reported as changes.
    void refresh_watches();
    uint64_t reg64(int unicorn_register) const;
    void set_reg64(int unicorn_register, uint64_t value);

private:
    template <class Host>
    static uint64_t direct_read(uc_struct *, uint64_t offset, unsigned size, void *user) {
        const auto *region = static_cast<BusRegion *>(user);
        return static_cast<Host *>(region->context)
            ->cpu_read(region->base + static_cast<uint32_t>(offset), size);
    }
    template <class Host>
    static void direct_write(uc_struct *, uint64_t offset, unsigned size, uint64_t value, void *user) {
        const auto *region = static_cast<BusRegion *>(user);
        static_cast<Host *>(region->context)
            ->cpu_write(region->base + static_cast<uint32_t>(offset), size, static_cast<uint32_t>(value));
    }
    static void on_debug_code(uc_struct *uc, uint64_t address, uint32_t size, void *self);
    uint64_t cycles_at(uint32_t address) const;
    // The running block's instructions and cycles in front of the instruction at `address` (or
    // the whole block's, when the address is past its end).
    struct Progress {
        uint32_t instructions;
        uint64_t cycles;
    };
    Progress progress_to(uint32_t address) const;
    // One instruction's cycles under the cycle model (thumb::cycle_cost, or 1).
    uint32_t instruction_cost(uint16_t first, uint16_t second, bool pipelined) const;
    // Takes back the running block's counts from the instruction at `address` on: it did not run
    // (`ran_it`: it did, and only the rest of the block did not).
    void rewind_to(uint32_t address, bool ran_it = false);
    bool debug_wants_hook() const;
    bool watched_bytes_changed();
    bool watch_hit(uint32_t at);
    bool step_done(uint32_t at);
    Semihosting *semihosting_ = nullptr;
    bool exited_ = false;
    DebugControl *debug_ = nullptr;
    bool watches_stale_ = false; // the instruction let through reached watched bytes, as reported
    bool watch_pending_ = false; // ... not reported yet: the core halts after it
    bool halted_at_access_ = false; // the last halt was in front of a watched access
    uint32_t step_ipsr_ = 0;        // the exception a step started in (0: thread mode)
    bool step_started_ = false;     // the step's instruction has come up in that context
    size_t debug_hook_ = 0;
    bool debug_hook_installed_ = false;
    bool debug_halted_ = false;
    uint32_t resume_pc_ = 0;
    uint64_t resume_cycles_ = UINT64_MAX;
    // ---- end of debugger support ------------------------------------------------------------

    struct BlockInfo {
        uint32_t size = 0;
        uint16_t instructions = 0;
        uint8_t stops = 0; // kStop* facts that may keep the block from running
        thumb::Hint last_hint = thumb::Hint::None;
        bool may_lower_sp = false;
        // Index of the block's one instruction that may access the bus, or kNoUniqueAccess.
        uint16_t bus_access = kNoUniqueAccess;
        uint16_t cost = 0;        // the block's cycles (the cycle model's), a taken branch's refill aside
        uint16_t access_cost = 0; // ... in front of its one bus access
        uint8_t refill = 0;       // P, when a taken branch comes to the block (0 under Simple)
        uint8_t timing = 0;       // kTiming* facts of its costs
        // The flash accelerator's epoch at which every line the block fetches or reads was
        // resident (or wait states cost nothing): while it is current, entering costs no waits.
        uint32_t flash_epoch = FlashTiming::kNoEpoch;
    };
    // What the block hook's fast path reads of a flash block, in a table of its own with 16 bytes
    // an entry (one scaled load finds it, one cache line holds four). `key` is the block's size
    // plus one (no size, not even 0, matches an entry never stamped) once the slow path has found
    // the block fit to run without a look: no stop fact that matters now, every flash line it
    // fetches and reads resident. Whatever could make a block unfit (the stop mask, an eviction or
    // any other move of the flash epoch, blocks decoded anew) drops every key at once, so one
    // compare stands for all of those checks.
    struct alignas(16) FastBlock {
        uint32_t key = 0; // the block's size + 1; 0: not known fit
        uint16_t cost = 0;
        uint16_t branched_cost = 0; // ... entered by a taken branch: the refill with it
        uint16_t instructions = 0;
        bool may_lower_sp = false;
        bool listed = false; // in fast_stamped_ (a key dropped alone, by a new decode, stays listed)
    };
    static_assert(sizeof(FastBlock) == 16, "the fast path indexes the table by a shift");
    struct FreeDeleter {
        void operator()(FastBlock *table) const;
    };
    // kTimingIndirect: the block ends with an indirect branch, whose refill's extra cycle the
    // block's cost holds.
    static constexpr uint8_t kTimingIndirect = 1;
    static constexpr uint16_t kNoUniqueAccess = 0xFFFF;
    static constexpr uint32_t kNoExit = 0x080FFFFF; // odd, in flash: no block starts there
    static constexpr uint8_t kStopBranchToSelf = 1, kStopFp = 2, kStopMasking = 4, kStopChecked = 8,
                             kStopLoop = 16, kStopHint = 32, kStopFixedToFloat = 64;
    static constexpr int kLoopFailuresTolerated = 16;
    struct Loop {
        loop::Program program;
        int failures;
    };
    static void on_block(uc_struct *uc, uint64_t address, uint32_t size, void *self);
    static void on_hooked_instruction(uc_struct *uc, uint64_t address, uint32_t size, void *self);
    static void on_interrupt(uc_struct *uc, uint32_t number, void *self);

    const BlockInfo &decode_block(uint32_t address, uint32_t size);
    struct FlashWaits {
        uint32_t before, after; // the block's flash waits in front of its start, and inside it
    };
    FlashWaits flash_waits(uint32_t address, uint32_t size);
    void drop_flash_stamps_on_wrap();
    // The running block's flash waits in front of the instruction at `address` (past the block's
    // end: all of them), beyond those before its start.
    uint32_t waits_in_front_of(uint32_t address) const;
    const BlockInfo &current_block() const;
    bool access_known() const;
    static void on_block_slow(void *, uint64_t address, uint32_t size, void *self);
    void block_slow(uc_struct *uc, uint32_t address, uint32_t size);
    void stop_before_block(uc_struct *uc, uint32_t address);
    // Skips what passes of the loop at `address` it can (true if any); `owed`: the flash waits
    // inside the loop's block that the pass entering it has not been charged yet.
    bool skip_loop_passes(uc_struct *uc, uint32_t address, uint32_t owed);
    loop::CycleRules loop_cycle_rules() const;
    bool serve_due_events(uc_struct *uc, uint32_t address);
    bool defer_quiet_events(uc_struct *uc, uint32_t address);
    void finish_quiet_deferral();
    loop::State loop_state(uc_struct *uc, uint32_t address) const;
    bool loop_waits_free(const std::vector<uint32_t> &code, const std::vector<uint32_t> &data) const;
    bool pc_current() const;
    uint16_t code_halfword(uint32_t address) const;
    void note_sp(uint32_t sp);
    void sync_instruction_hook();
    // Whether the block starting at `block` is the one the instruction hook covers.
    bool is_hooked_block(uint32_t block) const {
        return instruction_hook_installed_ && block == hooked_.address;
    }
    // Whether the instruction at `address` lies inside that block.
    bool in_hooked_block(uint32_t address) const {
        return instruction_hook_installed_ && address - hooked_.address < hooked_.size;
    }
    void handle_stop_reason(int uc_error);
    bool finish_hint();
    void fall_asleep(thumb::Hint how);
    bool interrupt_wakes() const;
    bool has_sev(uint32_t address, uint32_t size) const;
    uint32_t access_in_block(uint32_t address, bool is_load) const;
    // The instruction access_in_block placed last, and in which run of which block (a block's runs
    // are told apart by the cycle count they started at: each costs at least one, but for a lone
    // SVC, whose exception entry then costs 12).
    struct AccessCursor {
        uint32_t block = 0;
        uint64_t block_start = 0;
        uint32_t at = 0;
    };
    mutable AccessCursor access_cursor_;
    bool masking_needs_a_stop() const;
    uint32_t core_reg(int number) const;
    uint32_t check_failure(uint32_t at, const uint32_t *regs, std::string *what) const;
    void read_core_regs(uint32_t *regs) const;
    bool check_would_fault(uint32_t block, uint32_t size);
    bool check_instruction(uint32_t at);
    void settle_masking();
    void raise_fault(int number, uint32_t cfsr_bits, const std::string &what, uint32_t where,
                     const std::string &place = {});
    void enter_exception(int number);
    void return_from_exception(uint32_t exc_return);
    void take_svc();
    bool push_frame(uint32_t &sp, bool fp_frame);
    struct Stacks {
        uint32_t msp, psp;
    };
    Stacks stacks() const;
    void set_mode(uint32_t ipsr, uint32_t control, const Stacks &stacks);
    void clear_exclusive_monitor();
    void drop_lazy_fp();
    uint8_t *saved_context();
    void restore_context();
    void poke_context_word(int offset, uint32_t mask, uint32_t value);
    void fill_context_ones(int offset, int bytes);
    void apply_fp_context_control();
    void lock_up(const std::string &why);
    int current_priority() const;
    Picos time_of(uint64_t cycles) const;
    uint64_t cycles_at(Picos t) const; // the first cycle count at or after `t`

    CoreHost &host_;
    Memory &memory_;
    ExceptionState &exceptions_;
    bool fast_forward_;
    CycleModel model_;
    uc_struct *uc_ = nullptr;
    size_t block_hook_ = 0, instruction_hook_ = 0, interrupt_hook_ = 0;
    bool stop_at_next_instruction_ = false;
    uint8_t stop_mask_ = kStopBranchToSelf | kStopFp | kStopMasking | kStopChecked | kStopHint |
                         kStopFixedToFloat; // the facts that matter now
    void set_stop_mask(uint8_t mask);
    // The fast path's table (indexed by halfword offset into flash, zero pages until touched) and
    // the entries that hold a key, so that dropping them all costs what stamping them did.
    std::unique_ptr<FastBlock[], FreeDeleter> fast_blocks_;
    std::vector<uint32_t> fast_stamped_;
    uint32_t flash_epoch_seen_ = 0; // the flash epoch the keys were last dropped for
    // Every fast-path key goes: a change that may make a block unfit.
    void drop_fast_stamps();
    // After anything that may move the flash epoch (an eviction, a cache reset, new settings): if
    // it wrapped, no block's stamp may match it again; if it moved, the fast path's keys go.
    void note_flash_epoch() {
        drop_flash_stamps_on_wrap();
        if (flash_timing_.epoch() != flash_epoch_seen_) {
            flash_epoch_seen_ = flash_timing_.epoch();
            drop_fast_stamps();
        }
    }
    void stamp_fast(uint32_t address, uint32_t size, const BlockInfo &info);
    // unicorn rounds a conversion from fixed point to floating point as FPSCR.RMode says, the
    // architecture always to nearest. A block with one runs with the instruction hook whenever
    // RMode is not round-to-nearest (or the block may change it), and the hook runs each such
    // conversion under round-to-nearest, putting the program's RMode back after it.
    bool rounding_matters(uint32_t block, uint32_t size) const;
    void round_fixed_to_float(uint32_t at);
    void restore_rounding();
    uint32_t rounding_back_at_ = 0; // the instruction after a conversion run to nearest
    uint32_t program_rounding_ = 0; // the program's RMode bits meanwhile
    // One block at a time runs on its own with an instruction hook, which finds the instruction
    // that faults in front of itself: an FPU instruction while CPACR denies the FPU, or a load,
    // store or division the alignment and division checks fail. `hook_next_` is the block the
    // next quantum hooks (address 0: none), `hooked_` the one the hook covers now.
    struct HookedBlock {
        uint32_t address = 0, size = 0;
    };
    HookedBlock hook_next_, hooked_;
    bool instruction_hook_installed_ = false;

    // Time: the core's cycle count maps to picoseconds from the last clock change on.
    uint64_t hz_ = 16'000'000;
    Picos base_time_ = 0;
    uint64_t base_cycles_ = 0;
    // The clock's own edges since its last change (or reset): idle time is counted in them, so
    // that sleeping through many short spans counts what one long span does.
    Picos clock_origin_time_ = 0;
    uint64_t clock_origin_cycles_ = 0;
    uint64_t cycles_ = 0;
    uint64_t instructions_ = 0; // executed, to the running block's end (idle time passes none)
    uint64_t limit_cycles_ = 0;
    // What the fast path compares the cycle count with: limit_cycles_, or 0 while the next block
    // must take the slow path to look (check_sp_); kept in step wherever either changes in a quantum.
    uint64_t fast_limit_ = 0;
    void sync_fast_limit() {
        fast_limit_ = check_sp_ ? 0 : limit_cycles_;
    }
    // The next block hook takes the slow path: it reads SP and settles what the block left.
    void look_at_next_block() {
        check_sp_ = true;
        fast_limit_ = 0;
    }
    Picos quantum_limit_ = kNever; // the instant the running quantum was given to end at
    uint64_t due_cycles_ = 0;      // the next scheduler timer's instant, in cycles
    bool stop_requested_ = false;  // request_stop() since the quantum began
    uint64_t events_served_in_quantum_ = 0;
    uint64_t events_deferred_ = 0;
    // Background work left for later while a loop runs that cannot see it (defer_quiet_events):
    // the next event that matters, kNever when nothing is left.
    Picos quiet_deferred_until_ = kNever;
    // The running block's first cycle and instruction count. The fast path stores neither: its
    // block was charged exactly its cost and instructions, so the counts less those give them.
    // Where the counts got more than that (the slow path's divisions, flash waits and skipped
    // passes), or change inside the block (a rewind, a division's or the lazy FP save's cycles,
    // an exception's), or the block's facts go (blocks decoded anew), the start is held first:
    // held_start_ then gives it while the block and the instruction count are still those it was
    // held at (every block runs at least one instruction, so a later run never matches).
    struct HeldStart {
        uint32_t block = 0;
        uint64_t at_instructions = UINT64_MAX; // instructions_ when held
        uint64_t cycles = 0, instructions = 0;
    };
    HeldStart held_start_;
    bool start_held() const {
        return held_start_.at_instructions == instructions_ && held_start_.block == block_address_;
    }
    uint64_t block_start_cycles() const;
    uint64_t block_start_instructions() const;
    // Keeps the running block's start as it is now, before the counts or its facts change.
    void hold_block_start();
    // The slow path's own block: it started at these counts.
    void hold_block_start(uint64_t cycles, uint64_t instructions) {
        held_start_ = {block_address_, instructions_, cycles, instructions};
    }
    // Where the block last counted ends: a block that starts anywhere else was branched to, and
    // the branch's pipeline refill is counted when it starts. Exception entry and return, which
    // have costs of their own, and a restart where the core stopped, put it at the new PC.
    uint32_t block_end_ = 0;
    uint32_t block_address_ = 0;
    bool running_ = false;

    bool parked_ = false;
    thumb::Hint sleep_ = thumb::Hint::None; // WFI or WFE while the core sleeps
    uint32_t sleep_ipsr_ = 0;
    bool event_ = false;        // the event register WFE looks at
    bool hint_pending_ = false; // the running block ends in YIELD, WFE or WFI
    bool locked_ = false;
    bool fp_access_ = false;
    bool check_sp_ = false;
    int pending_interrupt_ = -1; // unicorn's exception number, taken after the quantum
    // A synchronous fault found while unicorn runs (an unmapped access, a failed check, NOCP),
    // taken as soon as it stops.
    struct PendingFault {
        int number;      // the exception
        uint32_t bits;   // CFSR bits, with BFARVALID when BFAR holds the address
        std::string what;
        uint32_t pc;
        std::string place;   // where, when known better than from `pc` alone
        bool sets_pc = false; // unicorn stopped with its PC at the block's start: `pc` is put back
    };
    std::optional<PendingFault> pending_fault_;
    uint32_t resume_at_ = 0; // unicorn was stopped inside a store: the next instruction, to run from
    // A block's instructions as the alignment and division checks go through them, kept for the
    // blocks met so far (flash only changes with a new image).
    struct CheckStep {
        uint32_t at;
        uint16_t first, second;
        bool checked;
        // A division: what is left of its operands when the block has run.
        enum class After : uint8_t { Nothing, Quotient, Operands } after = After::Nothing;
    };
    struct CheckPlan {
        uint32_t size = 0;
        uint16_t registers = 0; // the registers whose values at the block's start matter
        std::vector<CheckStep> steps;
    };
    const CheckPlan &check_plan(uint32_t block, uint32_t size);
    // ---- the cycle model's costs that the code alone does not tell ------------------------------
    // A division's cycles go with its operands: found at the block's start where the block's
    // simple instructions compute them (`block_divides_`, its extra cycles over the least), else
    // after the block from a quotient or operands it leaves in place (`deferred_divides_`).
    struct DivideCost {
        uint32_t at, extra;
    };
    struct DeferredDivide {
        uint8_t dividend, divisor; // registers; a quotient: dividend is the quotient, divisor 0xFF
        bool is_signed;
    };
    std::vector<DivideCost> block_divides_;
    std::vector<DeferredDivide> deferred_divides_;
    void count_division(uint32_t at); // in a hooked block, in front of a division
    struct CheckStep;
    void cost_division(const CheckStep &step, const thumb::BlockValues &values);
    // The costs of the block that last ran that could only be known after it (above).
    void settle_block_costs();
    // An exception return ended at this cycle count with this cost: an entry straight after it is
    // a tail-chain, which takes its own (shorter) time instead of both.
    uint64_t returned_at_ = UINT64_MAX;
    uint32_t return_cost_ = 0;
    void count_exception_entry(bool fp_state);
    void count_exception_return(bool fp_state);
    // Drops what the instruction hook's next pass needs to know again, and stops in front of the
    // block: it runs on its own with the hook next quantum.
    void stop_for_hook(uc_struct *uc, uint32_t address, uint32_t size);
    std::unordered_map<uint32_t, CheckPlan> check_plans_;
    bool masking_changed_ = false; // the last block ended with CPS or MSR to a mask
    uint32_t lowest_sp_ = 0xFFFFFFFF, initial_sp_ = 0;
    FaultStatus fault_status_;
    CoreControl control_;
    std::string fault_report_;
    // Lazy FP stacking: the caller's S0-S15 and FPSCR as they were at entry, owed to the frame at
    // FPCAR until the handler's first FPU instruction.
    uint32_t lazy_fp_[17] = {};
    bool lazy_fp_owed_ = false;
    bool lazy_fp_due_ = false;
    bool stack_thumb_clear_ = false; // the block that ran held the handler's first FPU instruction
    struct ContextDeleter {
        void operator()(uc_context *context) const;
    };
    std::unique_ptr<uc_context, ContextDeleter> context_;
    bool fp_control_changed_ = false; // FPCCR.ASPEN or FPDSCR wait to be put into unicorn's state

    FlashTiming flash_timing_;
    // A flash block's literal loads: the lines they read, and for each the address after its load
    // (from where on its waits have been spent).
    struct BlockLiterals {
        std::vector<uint32_t> lines, after;
        void note(uint16_t first, uint16_t second, uint32_t at);
    };
    std::unordered_map<uint32_t, BlockLiterals> literal_lines_;
    // The waits inside the running block (lines past its first, literal loads), each counting in
    // front of the instructions that reach `from`; valid for the block `block` started at `start`.
    struct LaterWait {
        uint32_t from, waits;
    };
    static constexpr uint64_t kNoStart = UINT64_MAX;
    struct {
        uint32_t block = 0;
        uint64_t start = kNoStart;
        std::vector<LaterWait> at;
    } later_waits_;
    std::vector<uint32_t> flash_each_; // scratch: the waits of each line and literal of an entry
    std::vector<BlockInfo> flash_blocks_;      // indexed by halfword offset into flash
    std::unordered_map<uint32_t, Loop> loops_; // flash blocks that may be fast-forwarded
    uint64_t skipped_passes_ = 0;
    BlockInfo ram_block_;
    std::vector<std::unique_ptr<BusRegion>> regions_; // outlive uc_ (closed first, in ~Cpu)
    std::unique_ptr<FastStores> fast_stores_;
};

} // namespace f4sim
