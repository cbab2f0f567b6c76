// Debian's unicorn 2.0.1 stubs out QEMU's dirty-memory tracking: cpu_physical_memory_is_clean()
// always says yes, so tlb_set_page_with_attrs() puts TLB_NOTDIRTY on every writable RAM entry and
// no entry ever loses it. Every guest store then leaves the translated code for store_helper ->
// notdirty_write, which locks the page range and looks for translated blocks to invalidate, on
// pages that almost never hold any. Two replacements, for exactly that version (the library calls
// these functions through its PLT, where the executable's definitions win):
//
// - Pages without code. QEMU tells the TLB when a page gets its first translated block
//   (tlb_protect_code) and when its last one is gone (tlb_unprotect_code). The board remembers
//   those pages of its RAM; after the real TLB fill, an entry for any other RAM page is made clean
//   with the library's own tlb_set_dirty, so stores to it stay in the translated code. When a page
//   gets code, tlb_reset_dirty puts the flag back on its live entries, and stores to it take the
//   checking path again: code rewritten in RAM is still retranslated.
// - Page locks. On a page with code the check locks the page range by building (and freeing) a
//   GLib tree; single-threaded unicorn needs no page locks, and the lock set is opaque to
//   everything but the unlock, so the lock hands out a token and the unlock accepts it.
//
// The replacements are compiled only when the build finds unicorn 2.0.1 (F4SIM_FAST_STORES, set
// by sim/CMakeLists.txt from pkg-config), since they forward with that version's argument lists.
// At run time they act only when the library loaded is that version too and exports every
// function they use (each looked up by name, none assumed); otherwise they pass each call on.
// Whether the library's calls really reach them is found on a scratch engine (unicorn_fast_writes).
#include "unicorn_writes.hpp"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <mutex>

#ifndef F4SIM_FAST_STORES
#define F4SIM_FAST_STORES 0
#endif
#ifndef F4SIM_UNICORN_BUILD_VERSION
#define F4SIM_UNICORN_BUILD_VERSION "unknown"
#endif

namespace {

constexpr unsigned kAnalysedVersion = 0x020001ff; // 2.0.1 final
constexpr int kPageWrite = 2;                     // QEMU's PAGE_WRITE

std::string running_version() {
    const unsigned v = uc_version(nullptr, nullptr);
    return std::to_string(v >> 24) + "." + std::to_string(v >> 16 & 0xFF) + "." + std::to_string(v >> 8 & 0xFF);
}

// Engines with RAM, and the one this thread is running (TLB fills happen only while it runs).
std::mutex registry_lock;
std::vector<f4sim::FastStores *> registry;
thread_local f4sim::FastStores *running = nullptr;

#if F4SIM_FAST_STORES

// The library's functions the replacements forward to (its own definitions, found after the
// executable's) and those they call directly, each looked up once. `missing` names any not found.
struct Library {
    void *(*lock)(void *, uint64_t, uint64_t) = nullptr;
    void (*unlock)(void *) = nullptr;
    void (*set_page)(void *, uint32_t, uint64_t, uint32_t, int, int, uint32_t) = nullptr;
    void (*protect)(uc_struct *, uint64_t) = nullptr;
    void (*unprotect)(uc_struct *, uint64_t) = nullptr;
    void (*set_dirty)(void *, uint32_t) = nullptr;
    void (*reset_dirty)(void *, uint64_t, uint64_t) = nullptr;
    uint64_t (*ram_addr_from_host)(uc_struct *, void *) = nullptr;
    std::string missing;

    template <typename Function> void find(Function &function, void *where, const char *name) {
        function = reinterpret_cast<Function>(dlsym(where, name));
        if (!function)
            missing += (missing.empty() ? "" : ", ") + std::string(name);
    }
};

const Library &library() {
    static const Library found = [] {
        Library l;
        l.find(l.lock, RTLD_NEXT, "page_collection_lock_arm");
        l.find(l.unlock, RTLD_NEXT, "page_collection_unlock_arm");
        l.find(l.set_page, RTLD_NEXT, "tlb_set_page_with_attrs_arm");
        l.find(l.protect, RTLD_NEXT, "tlb_protect_code_arm");
        l.find(l.unprotect, RTLD_NEXT, "tlb_unprotect_code_arm");
        l.find(l.set_dirty, RTLD_DEFAULT, "tlb_set_dirty_arm");
        l.find(l.reset_dirty, RTLD_DEFAULT, "tlb_reset_dirty_arm");
        l.find(l.ram_addr_from_host, RTLD_DEFAULT, "qemu_ram_addr_from_host_arm");
        return l;
    }();
    return found;
}

bool enabled() {
    static const bool on = uc_version(nullptr, nullptr) == kAnalysedVersion && library().missing.empty();
    return on;
}

// A replacement whose library function is not there has nothing to forward to: unicorn called a
// function it does not export, which only a library unlike the one f4sim was built against does.
template <typename Function> Function forward(Function function, const char *name) {
    if (!function) {
        std::fprintf(stderr,
                     "f4sim: unicorn calls %s but does not export it; f4sim was built against unicorn "
                     "%s and needs rebuilding for %s\n",
                     name, F4SIM_UNICORN_BUILD_VERSION, running_version().c_str());
        std::abort();
    }
    return function;
}

// What the replacements did, for unicorn_fast_writes' look on a scratch engine: reached at all,
// and acted (a fill of a RAM page without code made clean, a page of board RAM marked as code).
std::atomic<bool> fill_reached{false}, protect_reached{false}, fill_made_clean{false}, code_marked{false};

char token;

f4sim::FastStores *stores_of(uc_struct *uc) {
    if (running && running->uc() == uc)
        return running;
    std::lock_guard<std::mutex> hold(registry_lock);
    auto found = std::find_if(registry.begin(), registry.end(), [uc](auto *s) { return s->uc() == uc; });
    return found == registry.end() ? nullptr : *found;
}

#else

bool enabled() {
    return false;
}

#endif

} // namespace

#if F4SIM_FAST_STORES

extern "C" {

__attribute__((visibility("default"))) void *page_collection_lock_arm(void *uc, uint64_t start,
                                                                      uint64_t end) {
    if (enabled())
        return &token;
    return forward(library().lock, "page_collection_lock_arm")(uc, start, end);
}

__attribute__((visibility("default"))) void page_collection_unlock_arm(void *set) {
    if (set == &token)
        return;
    forward(library().unlock, "page_collection_unlock_arm")(set);
}

__attribute__((visibility("default"))) void tlb_set_page_with_attrs_arm(void *cpu, uint32_t vaddr,
                                                                        uint64_t paddr, uint32_t attrs,
                                                                        int prot, int mmu_idx,
                                                                        uint32_t size) {
    forward(library().set_page, "tlb_set_page_with_attrs_arm")(cpu, vaddr, paddr, attrs, prot, mmu_idx, size);
    fill_reached.store(true, std::memory_order_relaxed);
    if (!running || !enabled() || !(prot & kPageWrite))
        return;
    running->cpu_state = cpu;
    const auto *span = running->span_of_guest(static_cast<uint32_t>(paddr));
    if (span && !span->code[(static_cast<uint32_t>(paddr) - span->guest) / f4sim::FastStores::kPage]) {
        library().set_dirty(cpu, vaddr);
        fill_made_clean.store(true, std::memory_order_relaxed);
    }
}

__attribute__((visibility("default"))) void tlb_protect_code_arm(uc_struct *uc, uint64_t ram_addr) {
    forward(library().protect, "tlb_protect_code_arm")(uc, ram_addr);
    protect_reached.store(true, std::memory_order_relaxed);
    f4sim::FastStores *stores = enabled() ? stores_of(uc) : nullptr;
    auto *span = stores ? stores->span_of_ram(ram_addr) : nullptr;
    if (!span)
        return;
    const uint64_t page = (ram_addr - span->ram_addr) / f4sim::FastStores::kPage;
    span->code[page] = true;
    code_marked.store(true, std::memory_order_relaxed);
    if (stores->cpu_state)
        library().reset_dirty(stores->cpu_state,
                              reinterpret_cast<uint64_t>(span->host + page * f4sim::FastStores::kPage),
                              f4sim::FastStores::kPage);
}

__attribute__((visibility("default"))) void tlb_unprotect_code_arm(uc_struct *uc, uint64_t ram_addr) {
    forward(library().unprotect, "tlb_unprotect_code_arm")(uc, ram_addr);
    f4sim::FastStores *stores = enabled() ? stores_of(uc) : nullptr;
    auto *span = stores ? stores->span_of_ram(ram_addr) : nullptr;
    if (!span)
        return;
    const uint64_t page = (ram_addr - span->ram_addr) / f4sim::FastStores::kPage;
    span->code[page] = false;
    if (stores->cpu_state) // no translated code left on the page: its stores may be fast again
        library().set_dirty(stores->cpu_state, span->guest + static_cast<uint32_t>(page) * f4sim::FastStores::kPage);
}

} // extern "C"

#endif

namespace {

// Why fast stores are off, or empty when they are on. Looked at once: on a scratch engine that runs
// a store from its RAM, the library's TLB fill and its protection of the code page must both reach
// the replacements, which must make the fill of the data page clean and mark the code page.
std::string off_reason() {
#if !F4SIM_FAST_STORES
    return std::string("f4sim was built against unicorn ") + F4SIM_UNICORN_BUILD_VERSION +
           "; the store-path replacements are written for 2.0.1";
#else
    if (uc_version(nullptr, nullptr) != kAnalysedVersion)
        return "unicorn " + running_version() + " is loaded; f4sim was built for 2.0.1 (rebuild it)";
    if (!library().missing.empty())
        return "unicorn does not export " + library().missing;
    constexpr uint32_t kRam = 0x20000000, kSize = 4 * f4sim::FastStores::kPage;
    constexpr uint32_t kData = kRam + 3 * f4sim::FastStores::kPage;
    uc_engine *uc = nullptr;
    if (uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc) != UC_ERR_OK)
        return "unicorn could not open an engine to look";
    alignas(4096) static uint8_t ram[kSize];
    const uint16_t str_r0_r1 = 0x6008; // str r0, [r1]
    std::memcpy(ram, &str_r0_r1, 2);
    bool ran = false;
    {
        f4sim::FastStores stores(uc);
        if (uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4) == UC_ERR_OK &&
            uc_mem_map_ptr(uc, kRam, kSize, UC_PROT_ALL, ram) == UC_ERR_OK) {
            stores.add_ram(kRam, ram, kSize);
            const uint32_t data = kData;
            uc_reg_write(uc, UC_ARM_REG_R1, &data);
            f4sim::FastStores::Running on_this_thread(stores);
            ran = uc_emu_start(uc, kRam | 1, kRam + 2, 0, 0) == UC_ERR_OK;
        }
    }
    uc_close(uc);
    if (!ran)
        return "unicorn could not run the scratch engine's store";
    if (!fill_reached || !protect_reached)
        return "unicorn's TLB calls do not reach f4sim's replacements: the library makes them directly";
    if (!fill_made_clean || !code_marked)
        return "the replacements did not follow the scratch engine's RAM";
    return {};
#endif
}

const std::string &reason() {
    static const std::string why = off_reason();
    return why;
}

} // namespace

namespace f4sim {

bool unicorn_fast_writes() {
    return reason().empty();
}

std::string unicorn_fast_writes_report() {
    const std::string &why = reason();
    return "unicorn " + running_version() + ": fast stores " + (why.empty() ? "on" : "off (" + why + ")");
}

FastStores::FastStores(uc_struct *uc) : uc_(uc) {
    std::lock_guard<std::mutex> hold(registry_lock);
    registry.push_back(this);
}

FastStores::~FastStores() {
    std::lock_guard<std::mutex> hold(registry_lock);
    registry.erase(std::remove(registry.begin(), registry.end(), this), registry.end());
    if (running == this)
        running = nullptr;
}

void FastStores::add_ram(uint32_t guest, uint8_t *host, uint32_t size) {
#if F4SIM_FAST_STORES
    if (!enabled())
        return;
    const uint64_t ram_addr = library().ram_addr_from_host(uc_, host);
    if (ram_addr == ~0ull)
        return; // not a RAM block of this engine: its stores keep the library's path
    spans_.push_back(Span{guest, size, host, ram_addr, std::vector<bool>(size / kPage)});
#else
    (void)guest, (void)host, (void)size;
#endif
}

FastStores::Running::Running(FastStores &stores) : previous_(running) {
    running = &stores;
}

FastStores::Running::~Running() {
    running = previous_;
}

FastStores::Span *FastStores::span_of_guest(uint32_t guest) {
    for (Span &span : spans_)
        if (guest - span.guest < span.size)
            return &span;
    return nullptr;
}

FastStores::Span *FastStores::span_of_ram(uint64_t ram_addr) {
    for (Span &span : spans_)
        if (ram_addr - span.ram_addr < span.size)
            return &span;
    return nullptr;
}

// A page this engine does not follow (fast stores off, or RAM the library did not know) may hold
// code for all anyone here knows.
bool FastStores::holds_code(uint32_t guest) const {
    for (const Span &span : spans_)
        if (guest - span.guest < span.size)
            return span.code[(guest - span.guest) / kPage];
    return true;
}

} // namespace f4sim
