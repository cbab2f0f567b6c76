// semihost_rdimon: newlib's own semihosting (--specs=rdimon.specs): printf to stdout, fputs to stderr,
// exit with a status. The same image on f4sim and on QEMU must print the same and end the same.
#include <stdio.h>
#include <stdlib.h>

extern "C" void initialise_monitor_handles(void);

extern "C" int main(void) {
    initialise_monitor_handles(); // the start-up code is the kit's, not newlib's: open the console here
    printf("rdimon: %d + %d = %d\n", 2, 40, 2 + 40);
    fputs("rdimon: to stderr\n", stderr);
    fflush(stdout);
    exit(7);
}
