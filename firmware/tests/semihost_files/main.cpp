// semihost_files: host file calls, for f4sim's confinement of them below --semihosting-root. Each
// line is one call and what came back: "open NAME: handle" or "open NAME: -1 errno N", and so on;
// the host test knows what each must be, with and without a root.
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

// "open NAME: handle" or "open NAME: -1 errno N"; the handle, or -1.
int32_t open_line(const char *name, uint32_t mode) {
    const int32_t handle = sh_open(name, mode);
    sh_write0("open ");
    sh_write0(name);
    if (handle >= 0) {
        sh_write0(": handle\n");
    } else {
        sh_write0(": -1 errno ");
        put_number(sh_errno());
        sh_writec('\n');
    }
    return handle;
}

void remove_line(const char *name) {
    sh_write0("remove ");
    sh_write0(name);
    sh_write0(": ");
    put_number(sh_remove(name));
    sh_writec('\n');
}

} // namespace

extern "C" int main(void) {
    const int32_t in = open_line("in.txt", SH_OPEN_READ);
    if (in >= 0) {
        char text[6] = {};
        sh_write0("flen ");
        put_number(sh_flen(in));
        sh_write0(", read ");
        put_number(sh_read(in, text, 5));
        sh_write0(" left: ");
        sh_write0(text);
        sh_call_value(SH_SYS_SEEK, 0); // a bad block address: refused, nothing happens
        sh_seek(in, 1);
        char tail[8] = {};
        sh_write0(", after seek 1 read ");
        put_number(sh_read(in, tail, 7));
        sh_write0(" left: ");
        sh_write0(tail);
        sh_writec('\n');
        sh_close(in);
    }
    open_line("sub/../in.txt", SH_OPEN_READ);
    open_line("../outside/secret.txt", SH_OPEN_READ);
    open_line("/etc/hostname", SH_OPEN_READ);
    open_line("out_link/secret.txt", SH_OPEN_READ);
    open_line("in_link", SH_OPEN_READ);
    open_line("missing.txt", SH_OPEN_READ);
    open_line("sub", SH_OPEN_READ);
    const int32_t made = open_line("sub/made.txt", SH_OPEN_WRITE);
    if (made >= 0) {
        sh_write0("write ");
        put_number(sh_write(made, "written\n", 8));
        sh_writec('\n');
        sh_close(made);
    }
    remove_line("gone.txt");
    remove_line("../outside/secret.txt");
    remove_line("out_link/secret.txt");
    sh_write0("readc ");
    sh_writec(static_cast<char>(sh_readc()));
    sh_writec('\n');
    // The plain exit call: it can only say "application exit", which is status 0.
    sh_call_value(SH_SYS_EXIT, SH_ADP_STOPPED_APPLICATION_EXIT);
    for (;;) {
    }
}
