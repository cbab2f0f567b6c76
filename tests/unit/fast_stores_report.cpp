// Prints the fast-store report line; exits 0 when fast stores are on. Linked with the replacements
// kept out of its dynamic symbols, as if the library had been built to call its own functions
// directly, it must say they are off, and why.
#include <cstdio>

#include "core/unicorn_writes.hpp"

int main() {
    std::puts(f4sim::unicorn_fast_writes_report().c_str());
    return f4sim::unicorn_fast_writes() ? 0 : 1;
}
