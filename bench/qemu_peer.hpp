// The same loops on QEMU 7.2's netduinoplus2 (an STM32F405 board), Debian's qemu-system-arm, for
// a peer figure beside the virtual board's, plain and with -icount shift=0 (QEMU's exact
// instruction counting). QEMU keeps no cycle count, so the rate is read from the loop's own
// counter through QEMU's monitor over three windows of 0.4 s, the best kept (the board's figures
// are the best of three runs too): instructions per wall second and per CPU second, the measures
// that compare with the board whatever cycle model the board uses.
#pragma once

#include <optional>
#include <string>

// Instructions per wall second of each loop, and per CPU second of QEMU's threads (which a busy
// machine disturbs less), [0] plain, [1] with -icount shift=0; none where QEMU is not installed or
// did not answer.
struct QemuFigures {
    std::optional<double> store[2], registers[2];
    std::optional<double> store_cpu[2], registers_cpu[2];
    bool failed = false; // an image could not be read
};

// A raw loop on QEMU kept between measurements, for figures taken in turn with the board's: each
// call lets it run one window of 0.4 s and gives its instructions per CPU second (none where QEMU
// is not installed or does not answer). `store_loop`: busyloop, else spinloop.
class QemuWindows {
public:
    QemuWindows(const std::string &firmware_dir, bool store_loop, bool icount);
    ~QemuWindows();
    QemuWindows(const QemuWindows &) = delete;
    QemuWindows &operator=(const QemuWindows &) = delete;
    std::optional<double> next();

private:
    struct State;
    State *state_;
};

// Prints the peer figures (says so when qemu-system-arm is not installed) and returns them.
QemuFigures qemu_peer(const std::string &firmware_dir, const std::string &fixture_dir);
