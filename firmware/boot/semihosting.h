/*
 * Semihosting calls: the firmware asks the host (a debug probe, QEMU, or f4sim run --semihosting)
 * to print, read, tell the time or end the run. Each call is BKPT 0xAB with the operation in R0 and
 * its argument in R1 (a value, or the address of a block of words); the answer comes back in R0.
 * On a board with no host attached, BKPT halts or faults: test images only. Works from C and C++.
 *
 *     sh_write0("all checks passed\n");
 *     sh_exit(0);                       // f4sim's exit status is the firmware's
 */
#ifndef F4KIT_SEMIHOSTING_H
#define F4KIT_SEMIHOSTING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SH_SYS_OPEN = 0x01, SH_SYS_CLOSE = 0x02, SH_SYS_WRITEC = 0x03, SH_SYS_WRITE0 = 0x04,
    SH_SYS_WRITE = 0x05, SH_SYS_READ = 0x06, SH_SYS_READC = 0x07, SH_SYS_ISTTY = 0x09,
    SH_SYS_SEEK = 0x0A, SH_SYS_FLEN = 0x0C, SH_SYS_REMOVE = 0x0E, SH_SYS_RENAME = 0x0F,
    SH_SYS_CLOCK = 0x10, SH_SYS_TIME = 0x11, SH_SYS_ERRNO = 0x13, SH_SYS_EXIT = 0x18,
    SH_SYS_EXIT_EXTENDED = 0x20, SH_SYS_ELAPSED = 0x30, SH_SYS_TICKFREQ = 0x31
};
#define SH_ADP_STOPPED_APPLICATION_EXIT 0x20026UL /* SYS_EXIT's reason for a normal end */

/* SYS_OPEN's modes: fopen's "r" (0), "r+" (2), "w" (4), "w+" (6), "a" (8), "a+" (10); +1 for binary. */
#define SH_OPEN_READ   0U
#define SH_OPEN_WRITE  4U
#define SH_OPEN_APPEND 8U

/* The call itself. The host may read and write memory the argument points at, hence "memory". */
static inline __attribute__((always_inline)) int32_t sh_call(uint32_t op, const volatile void *arg) {
    register uint32_t r0 __asm("r0") = op;
    register const volatile void *r1 __asm("r1") = arg;
    __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return (int32_t)r0;
}
static inline __attribute__((always_inline)) int32_t sh_call_value(uint32_t op, uint32_t value) {
    register uint32_t r0 __asm("r0") = op;
    register uint32_t r1 __asm("r1") = value;
    __asm volatile("bkpt 0xab" : "+r"(r0) : "r"(r1) : "memory");
    return (int32_t)r0;
}

/* A name's length, counted here: images without a C library have no strlen for the compiler to
 * turn the loop into. */
static inline __attribute__((optimize("no-tree-loop-distribute-patterns"))) uint32_t sh_length(const char *text) {
    uint32_t length = 0;
    while (text[length])
        ++length;
    return length;
}

static inline void sh_writec(char c) {
    sh_call(SH_SYS_WRITEC, &c);
}
static inline void sh_write0(const char *text) {
    sh_call(SH_SYS_WRITE0, text);
}
/* A handle for `name` (":tt" is the console: read stdin, write stdout, append stderr); -1 on failure. */
static inline int32_t sh_open(const char *name, uint32_t mode) {
    const uint32_t block[3] = {(uint32_t)name, mode, sh_length(name)};
    return sh_call(SH_SYS_OPEN, block);
}
static inline int32_t sh_close(int32_t handle) {
    const uint32_t block[1] = {(uint32_t)handle};
    return sh_call(SH_SYS_CLOSE, block);
}
/* Both return the number of bytes NOT transferred: 0 when all went. */
static inline int32_t sh_write(int32_t handle, const void *bytes, uint32_t length) {
    const uint32_t block[3] = {(uint32_t)handle, (uint32_t)bytes, length};
    return sh_call(SH_SYS_WRITE, block);
}
static inline int32_t sh_read(int32_t handle, void *bytes, uint32_t length) {
    const uint32_t block[3] = {(uint32_t)handle, (uint32_t)bytes, length};
    return sh_call(SH_SYS_READ, block);
}
static inline int32_t sh_readc(void) {
    return sh_call_value(SH_SYS_READC, 0);
}
static inline int32_t sh_seek(int32_t handle, uint32_t position) {
    const uint32_t block[2] = {(uint32_t)handle, position};
    return sh_call(SH_SYS_SEEK, block);
}
static inline int32_t sh_flen(int32_t handle) {
    const uint32_t block[1] = {(uint32_t)handle};
    return sh_call(SH_SYS_FLEN, block);
}
static inline int32_t sh_remove(const char *name) {
    const uint32_t block[2] = {(uint32_t)name, sh_length(name)};
    return sh_call(SH_SYS_REMOVE, block);
}
/* Centiseconds since the run started; seconds since 1970; the last failed call's errno. */
static inline int32_t sh_clock(void) {
    return sh_call_value(SH_SYS_CLOCK, 0);
}
static inline int32_t sh_time(void) {
    return sh_call_value(SH_SYS_TIME, 0);
}
static inline int32_t sh_errno(void) {
    return sh_call_value(SH_SYS_ERRNO, 0);
}
/* Ticks since the run started (SYS_TICKFREQ per second), 64 bits; 0 when the host has none. */
static inline uint64_t sh_elapsed(void) {
    uint32_t ticks[2] = {0, 0};
    if (sh_call(SH_SYS_ELAPSED, ticks) != 0)
        return 0;
    return ((uint64_t)ticks[1] << 32) | ticks[0];
}
/* Ends the run with `status` (0 = success). SYS_EXIT alone can only say success or failure; the
 * extended call carries the status itself. Does not return. */
static inline __attribute__((noreturn)) void sh_exit(int status) {
    const uint32_t block[2] = {SH_ADP_STOPPED_APPLICATION_EXIT, (uint32_t)status};
    sh_call(SH_SYS_EXIT_EXTENDED, block);
    for (;;) {
    }
}

#ifdef __cplusplus
}
#endif

#endif /* F4KIT_SEMIHOSTING_H */
