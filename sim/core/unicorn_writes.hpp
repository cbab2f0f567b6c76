// A work-around for the store path of Debian's unicorn 2.0.1 (see unicorn_writes.cpp).
#pragma once

namespace f4sim {

// True when stores to RAM skip the page-locking allocation this unicorn build does on every
// store; false (the library's own path) on any other unicorn version.
bool unicorn_fast_writes();

} // namespace f4sim
