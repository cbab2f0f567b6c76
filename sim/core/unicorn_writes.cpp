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
// Any other version gets the library's own functions.
#include "unicorn_writes.hpp"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <mutex>

namespace {

constexpr unsigned kAnalysedVersion = 0x020001ff; // 2.0.1 final
constexpr int kPageWrite = 2;                     // QEMU's PAGE_WRITE
char token;

bool enabled() {
    static const bool on = uc_version(nullptr, nullptr) == kAnalysedVersion;
    return on;
}

template <typename Function> Function real(const char *name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Engines with RAM, and the one this thread is running (TLB fills happen only while it runs).
std::mutex registry_lock;
std::vector<f4sim::FastStores *> registry;
thread_local f4sim::FastStores *running = nullptr;

f4sim::FastStores *stores_of(uc_struct *uc) {
    if (running && running->uc() == uc)
        return running;
    std::lock_guard<std::mutex> hold(registry_lock);
    auto found = std::find_if(registry.begin(), registry.end(), [uc](auto *s) { return s->uc() == uc; });
    return found == registry.end() ? nullptr : *found;
}

} // namespace

extern "C" {

// The library's own, called directly.
void tlb_set_dirty_arm(void *cpu, uint32_t vaddr);
void tlb_reset_dirty_arm(void *cpu, uint64_t host_start, uint64_t length);
uint64_t qemu_ram_addr_from_host_arm(uc_struct *uc, void *host);

__attribute__((visibility("default"))) void *page_collection_lock_arm(void *uc, uint64_t start,
                                                                      uint64_t end) {
    if (enabled())
        return &token;
    static const auto lock = real<void *(*)(void *, uint64_t, uint64_t)>("page_collection_lock_arm");
    return lock(uc, start, end);
}

__attribute__((visibility("default"))) void page_collection_unlock_arm(void *set) {
    if (set == &token)
        return;
    static const auto unlock = real<void (*)(void *)>("page_collection_unlock_arm");
    unlock(set);
}

__attribute__((visibility("default"))) void tlb_set_page_with_attrs_arm(void *cpu, uint32_t vaddr,
                                                                        uint64_t paddr, uint32_t attrs,
                                                                        int prot, int mmu_idx,
                                                                        uint32_t size) {
    static const auto set_page = real<void (*)(void *, uint32_t, uint64_t, uint32_t, int, int, uint32_t)>(
        "tlb_set_page_with_attrs_arm");
    set_page(cpu, vaddr, paddr, attrs, prot, mmu_idx, size);
    if (!running || !enabled() || !(prot & kPageWrite))
        return;
    running->cpu_state = cpu;
    const auto *span = running->span_of_guest(static_cast<uint32_t>(paddr));
    if (span && !span->code[(static_cast<uint32_t>(paddr) - span->guest) / f4sim::FastStores::kPage])
        tlb_set_dirty_arm(cpu, vaddr);
}

__attribute__((visibility("default"))) void tlb_protect_code_arm(uc_struct *uc, uint64_t ram_addr) {
    static const auto protect = real<void (*)(uc_struct *, uint64_t)>("tlb_protect_code_arm");
    protect(uc, ram_addr);
    f4sim::FastStores *stores = enabled() ? stores_of(uc) : nullptr;
    auto *span = stores ? stores->span_of_ram(ram_addr) : nullptr;
    if (!span)
        return;
    const uint64_t page = (ram_addr - span->ram_addr) / f4sim::FastStores::kPage;
    span->code[page] = true;
    if (stores->cpu_state)
        tlb_reset_dirty_arm(stores->cpu_state,
                            reinterpret_cast<uint64_t>(span->host + page * f4sim::FastStores::kPage),
                            f4sim::FastStores::kPage);
}

__attribute__((visibility("default"))) void tlb_unprotect_code_arm(uc_struct *uc, uint64_t ram_addr) {
    static const auto unprotect = real<void (*)(uc_struct *, uint64_t)>("tlb_unprotect_code_arm");
    unprotect(uc, ram_addr);
    f4sim::FastStores *stores = enabled() ? stores_of(uc) : nullptr;
    auto *span = stores ? stores->span_of_ram(ram_addr) : nullptr;
    if (!span)
        return;
    const uint64_t page = (ram_addr - span->ram_addr) / f4sim::FastStores::kPage;
    span->code[page] = false;
    if (stores->cpu_state) // no translated code left on the page: its stores may be fast again
        tlb_set_dirty_arm(stores->cpu_state,
                          span->guest + static_cast<uint32_t>(page) * f4sim::FastStores::kPage);
}

} // extern "C"

namespace f4sim {

bool unicorn_fast_writes() {
    return enabled();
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
    const uint64_t ram_addr = qemu_ram_addr_from_host_arm(uc_, host);
    if (ram_addr == ~0ull)
        return; // not a RAM block of this engine: its stores keep the library's path
    spans_.push_back(Span{guest, size, host, ram_addr, std::vector<bool>(size / kPage)});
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

bool FastStores::holds_code(uint32_t guest) const {
    for (const Span &span : spans_)
        if (guest - span.guest < span.size)
            return span.code[(guest - span.guest) / kPage];
    return false;
}

} // namespace f4sim
