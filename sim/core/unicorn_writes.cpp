// unicorn 2.0.1 as Debian builds it stubs out QEMU's dirty-memory tracking, so no RAM page is ever
// known to be free of translated code: every guest store takes the "not dirty" slow path, which
// locks the page range for a self-modifying-code check by building (and freeing) a GLib tree, only
// to find nothing to invalidate. Locking pages matters to a multi-threaded QEMU, not to unicorn's
// single thread; in this version the lock set is opaque to everything but the unlock.
//
// So, for exactly that version, the two locking functions are replaced (the library calls them
// through its PLT, where the executable's definitions win): the lock hands out a token and the
// unlock accepts it. The check for translated code itself still runs, so code written in RAM
// after it ran is still retranslated (tests/board/core_test.cpp proves it). Any other version
// gets the library's own functions. This doubles the speed of store-heavy loops.
#include "unicorn_writes.hpp"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <cstdint>

namespace {

constexpr unsigned kAnalysedVersion = 0x020001ff; // 2.0.1 final
char token;

using LockFunction = void *(*)(void *, uint64_t, uint64_t);
using UnlockFunction = void (*)(void *);

bool enabled() {
    static const bool on = uc_version(nullptr, nullptr) == kAnalysedVersion;
    return on;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void *page_collection_lock_arm(void *uc, uint64_t start,
                                                                      uint64_t end) {
    if (enabled())
        return &token;
    static const auto real = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, "page_collection_lock_arm"));
    return real(uc, start, end);
}

__attribute__((visibility("default"))) void page_collection_unlock_arm(void *set) {
    if (set == &token)
        return;
    static const auto real = reinterpret_cast<UnlockFunction>(dlsym(RTLD_NEXT, "page_collection_unlock_arm"));
    real(set);
}

} // extern "C"

namespace f4sim {

bool unicorn_fast_writes() {
    return enabled();
}

} // namespace f4sim
