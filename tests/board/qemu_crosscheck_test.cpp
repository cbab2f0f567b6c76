// The self-checking images on QEMU's netduinoplus2 (an STM32F405 with a Cortex-M4 core model that
// follows the architecture): the checks pass there too, so they test the architecture and not the
// board's reading of it. USART3 is that machine's third serial port. Skipped without QEMU.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "on_board.hpp"

namespace f4sim::testing {
namespace {

// Runs `fixture` on QEMU until it prints "done" (the image then parks) or 5 seconds pass, and
// returns what it printed on USART3.
std::string run_on_qemu(const std::string &fixture) {
    int out[2];
    if (pipe(out) != 0)
        return "cannot make a pipe";
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        const std::string kernel = fixture_path(fixture);
        execl(F4KIT_QEMU, F4KIT_QEMU, "-M", "netduinoplus2", "-nographic", "-monitor", "none", "-serial",
              "null", "-serial", "null", "-serial", "stdio", "-kernel", kernel.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (text.find("done\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{out[0], POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0)
            continue;
        char buffer[256];
        const ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return text;
}

TEST(QemuCrossCheck, SelfCheckingImagesPassOnQemu) {
    if (std::string(F4KIT_QEMU).empty())
        GTEST_SKIP() << "qemu-system-arm is not installed";
    for (const char *fixture : {"exception_checks", "fault_checks", "masking_checks", "fp_convert_checks"}) {
        SCOPED_TRACE(fixture);
        EXPECT_EQ(run_on_qemu(fixture), "done\n");
    }
}

} // namespace
} // namespace f4sim::testing
