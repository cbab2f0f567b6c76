// The hooks newlib expects from a bare-metal system: more heap for its allocator (_sbrk), a stop for
// good (abort), and file hooks for a system that has no files.
//
// The heap lies between _end (just past the stack array pulStack, so the stack can never grow into it)
// and _eram, the end of RAM. A request that would take the break out of that range is refused with
// ENOMEM instead of handing out memory that is not there or that belongs to the stack.
#include <errno.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

extern "C" {

// Linker symbols: only their addresses mean something.
extern int _end;
extern int _eram;

caddr_t _sbrk(int incr);
void abort(void) __attribute__((noreturn));
int link(char *old, char *new_);
int _close(int file);
int _fstat(int file, struct stat *st);
int _isatty(int file);
int _lseek(int file, int ptr, int dir);
int _read(int file, char *ptr, int len);
int _write(int file, char *ptr, int len);

caddr_t _sbrk(int incr) {
    // Zero-initialised, so every reset starts the heap again at _end.
    static unsigned char *heap;
    unsigned char *const bottom = reinterpret_cast<unsigned char *>(&_end);
    unsigned char *const top = reinterpret_cast<unsigned char *>(&_eram);
    if (heap == nullptr) {
        heap = bottom;
    }
    unsigned char *const prev_heap = heap;
    // Compare distances, not moved pointers: a large step must not wrap around the address space.
    const uint32_t step = incr < 0 ? 0u - static_cast<uint32_t>(incr) : static_cast<uint32_t>(incr);
    const uint32_t room = incr < 0 ? static_cast<uint32_t>(heap - bottom) : static_cast<uint32_t>(top - heap);
    if (step > room) {
        errno = ENOMEM;
        return reinterpret_cast<caddr_t>(-1);
    }
    heap = incr < 0 ? heap - step : heap + step;
    return reinterpret_cast<caddr_t>(prev_heap);
}

#ifndef F4KIT_HEAP_ONLY // built alone as the heap of images whose other hooks are newlib's semihosting ones

// Stops the main flow for good; interrupts stay enabled, so their handlers keep running.
void abort(void) {
    for (;;) {
        __asm__ volatile("");
    }
}

// There is no file system and no console behind the C library's streams: every file operation fails.
int link(char *old, char *new_) {
    (void)old;
    (void)new_;
    errno = EMLINK;
    return -1;
}

int _close(int file) {
    (void)file;
    errno = EBADF;
    return -1;
}

int _fstat(int file, struct stat *st) {
    (void)file;
    (void)st;
    errno = EBADF;
    return -1;
}

int _isatty(int file) {
    (void)file;
    errno = EBADF;
    return 0;
}

int _lseek(int file, int ptr, int dir) {
    (void)file;
    (void)ptr;
    (void)dir;
    errno = EBADF;
    return -1;
}

int _read(int file, char *ptr, int len) {
    (void)file;
    (void)ptr;
    (void)len;
    errno = EBADF;
    return -1;
}

int _write(int file, char *ptr, int len) {
    (void)file;
    (void)ptr;
    (void)len;
    errno = EBADF;
    return -1;
}

#endif // F4KIT_HEAP_ONLY

} // extern "C"
