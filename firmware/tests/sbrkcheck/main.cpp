// sbrkcheck: runs the heap hook through its cases from inside an image that links newlib-nano (as the
// images that use the C library's allocator do) and leaves each result in sbrk_report for the host, which
// knows _end and _eram from the ELF. Then it stops in abort.
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <sys/types.h>

extern "C" {

caddr_t _sbrk(int incr);
void abort(void) __attribute__((noreturn));
extern int _end;
extern int _eram;

// One entry per call, in the order below: the result and errno right after it (errno is cleared before
// each call). Zero-initialised, so the reset routine clears it.
struct SbrkCall {
    uint32_t result;
    uint32_t error;
};
volatile SbrkCall sbrk_report[12];
volatile uint32_t sbrk_done;
}

namespace {

int calls;

void record(int incr) {
    errno = 0;
    const caddr_t result = _sbrk(incr);
    sbrk_report[calls].result = reinterpret_cast<uintptr_t>(result);
    sbrk_report[calls].error = static_cast<uint32_t>(errno);
    calls++;
}

} // namespace

int main(void) {
    const int heap_size = reinterpret_cast<char *>(&_eram) - reinterpret_cast<char *>(&_end);
    record(0);                  // 0: _end, the break stays there
    record(16);                 // 1: _end
    record(32);                 // 2: _end + 16
    record(-8);                 // 3: _end + 48, the break goes back to _end + 40
    record(heap_size - 40 + 1); // 4: one byte past _eram: refused
    record(0);                  // 5: _end + 40, unchanged by the refusal
    record(heap_size - 40);     // 6: _end + 40, the break now at _eram
    record(1);                  // 7: past _eram: refused
    record(-heap_size);         // 8: _eram, the break back at _end
    record(-1);                 // 9: below _end: refused
    record(INT_MIN);            // 10: refused, however far it would wrap
    record(64);                 // 11: _end, the break left at _end + 64 for a reset to clear
    sbrk_done = 1;
    abort();
}
