// Semihosting: the firmware's calls to the host through BKPT 0xAB, as a debug probe or QEMU serves
// them. R0 holds the operation, R1 its argument (a value, or the address of a block of words); the
// answer goes back in R0. Console output goes to this process's standard output and error, console
// input comes from its standard input, the clocks are the board's simulated time, and SYS_EXIT ends
// the run with the firmware's own exit status.
//
// Host files are reached only below a root folder given for it (--semihosting-root): a name must be
// relative, have no ".." part and no symbolic link on its way (each part is opened beneath the
// one before with O_NOFOLLOW), else the call fails as the protocol says (-1, and SYS_ERRNO gives
// EACCES). Without a root every file call fails that way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "time.hpp"

namespace f4sim {

class Cpu;
class Memory;

class Semihosting {
public:
    struct Config {
        std::optional<std::string> root; // host files below this folder; none without it
        int in_fd = 0, out_fd = 1, err_fd = 2;
        int64_t wall_start = 0; // SYS_TIME's seconds since 1970 at simulated time 0 (0: now)
        std::function<void(const std::string &)> warn; // a call that is not served, once per number
    };
    // The operations, by their numbers.
    enum Op : uint32_t {
        kOpen = 0x01,
        kClose = 0x02,
        kWriteC = 0x03,
        kWrite0 = 0x04,
        kWrite = 0x05,
        kRead = 0x06,
        kReadC = 0x07,
        kIsError = 0x08,
        kIsTty = 0x09,
        kSeek = 0x0A,
        kFlen = 0x0C,
        kRemove = 0x0E,
        kRename = 0x0F,
        kClock = 0x10,
        kTime = 0x11,
        kErrno = 0x13,
        kGetCmdline = 0x15,
        kHeapInfo = 0x16,
        kExit = 0x18,
        kExitExtended = 0x20,
        kElapsed = 0x30,
        kTickFreq = 0x31
    };
    static constexpr uint32_t kApplicationExit = 0x20026; // ADP_Stopped_ApplicationExit
    static constexpr uint16_t kBkptHalfword = 0xBEAB;     // BKPT 0xAB in Thumb

    // Throws std::runtime_error naming the folder when the root cannot be opened as one.
    explicit Semihosting(Config config);
    ~Semihosting();
    Semihosting(const Semihosting &) = delete;
    Semihosting &operator=(const Semihosting &) = delete;

    // Serves the call the core stopped at: reads R0 and R1, writes the result to R0. An exit call
    // also ends the core's run (Cpu::exit_program).
    void call(Cpu &cpu, Memory &memory);

    // The status the firmware exited with (SYS_EXIT: 0 for ADP_Stopped_ApplicationExit, else 1;
    // SYS_EXIT_EXTENDED: its code for that reason), and how it said so.
    std::optional<int> exit_status() const {
        return exit_status_;
    }
    const std::string &exit_report() const {
        return exit_report_;
    }

private:
    struct Handle {
        int fd;
        bool console;     // one of this process's standard streams: never closed here
        std::string text; // the features file's bytes (fd -1)
        uint64_t position = 0;
    };
    int32_t serve(uint32_t op, uint32_t arg, Cpu &cpu, Memory &memory);
    int32_t open_file(const std::string &name, uint32_t mode);
    int open_beneath(const std::string &name, int flags, std::string *last, int *parent);
    int32_t fail(int error);
    int32_t add_handle(Handle handle);
    Handle *handle(uint32_t number);

    Config config_;
    int root_fd_ = -1;
    std::map<uint32_t, Handle> handles_;
    uint32_t next_handle_ = 1;
    int errno_ = 0;
    std::optional<int> exit_status_;
    std::string exit_report_;
    std::vector<uint32_t> unknown_;
};

} // namespace f4sim
