// semihost: the console and clock calls of semihosting, from the kit's own calls (semihosting.h),
// printing only what any host gives alike, so the same image gives the same output and exit status
// on f4sim and on QEMU. It does not touch the clock tree: QEMU's machine has no RCC.
#include "semihosting.h"

namespace {

void put_number(int32_t value) {
    char digits[12];
    int n = 0;
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    do
        digits[n++] = static_cast<char>('0' + magnitude % 10);
    while (magnitude /= 10);
    if (value < 0)
        sh_writec('-');
    while (n > 0)
        sh_writec(digits[--n]);
}

void check(const char *what, bool ok) {
    sh_write0(what);
    sh_write0(ok ? ": ok\n" : ": FAILED\n");
}

volatile uint32_t spin;

} // namespace

extern "C" int main(void) {
    sh_write0("semihost: write0\n");
    sh_writec('c');
    sh_writec('\n');
    const int32_t out = sh_open(":tt", SH_OPEN_WRITE), err = sh_open(":tt", SH_OPEN_APPEND);
    check("console handles", out >= 0 && err >= 0 && out != err);
    check("write to stdout", sh_write(out, "to stdout\n", 10) == 0);
    check("write to stderr", sh_write(err, "to stderr\n", 10) == 0);
    check("write to a closed handle fails", sh_close(err) == 0 && sh_write(err, "x", 1) == 1);

    char features[5] = {};
    const int32_t f = sh_open(":semihosting-features", SH_OPEN_READ);
    check("features file", f >= 0 && sh_flen(f) >= 5 && sh_read(f, features, 5) == 0 && features[0] == 'S' &&
                               features[1] == 'H' && features[2] == 'F' && features[3] == 'B' &&
                               (features[4] & 1) && sh_close(f) == 0);

    const int32_t clock0 = sh_clock();
    const uint64_t elapsed0 = sh_elapsed();
    for (spin = 0; spin < 200000; spin = spin + 1) {
    }
    check("clock runs forward", clock0 >= 0 && sh_clock() >= clock0);
    check("elapsed runs forward", sh_elapsed() > elapsed0);
    check("time is after 2020", sh_time() > 1577836800);
    check("tick frequency", sh_call_value(SH_SYS_TICKFREQ, 0) > 0);

    sh_write0("exit with ");
    put_number(3);
    sh_writec('\n');
    sh_exit(3);
}
