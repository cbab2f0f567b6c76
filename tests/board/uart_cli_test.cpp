// The serial console of the f4sim command: --send and a file endpoint for scripts, the user's own
// terminal (raw while the board runs, back to normal after Ctrl-C) and a pseudo-terminal for picocom.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "command.hpp"
#include "on_board.hpp"

namespace f4sim::testing {
namespace {

std::string temp(const std::string &name) {
    return temp_path(name);
}

struct Result {
    int status;
    std::string err;
};

Result f4sim(const std::string &args) {
    const std::string err = temp("err");
    const int raw =
        std::system((std::string(F4SIM_COMMAND) + " " + args + " </dev/null >/dev/null 2>" + err).c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(err)};
}

// Reads from `fd` until `wanted` shows up or `seconds` pass; returns everything read.
std::string read_until(int fd, const std::string &wanted, double seconds) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (text.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char chunk[256];
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

// Waits for a child, killing it if it outlives `seconds` (a run that would never end).
int wait_for(pid_t pid, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(UartCli, BadSerialArgumentsGetOneLineAndStatusTwo) {
    const std::string image = firmware_path("lineecho");
    const struct {
        std::string args, expect;
    } cases[] = {
        {"--uart3 bogus:/x", "bad endpoint 'bogus:/x' for --uart3"},
        {"--send 9=x", "bad --send '9=x': no USART9"},
        {"--send '3=\\xZZ'", "bad --send '3=\\xZZ': \\x needs two hex digits"},
        {"--uart3 /nonexistent/dir/out.txt", "--uart3: /nonexistent/dir/out.txt: cannot write"},
    };
    for (const auto &c : cases) {
        const Result result = f4sim("run " + image + " " + c.args);
        EXPECT_EQ(result.status, 2) << c.args;
        const std::string first_line = result.err.substr(0, result.err.find('\n'));
        EXPECT_NE(first_line.find(c.expect), std::string::npos) << c.args << " said: " << first_line;
    }
}

TEST(UartCli, SendPutsTextOnTheLineAndAFileAndTheSummaryGetWhatWasSent) {
    const std::string out = temp("echo.txt"), summary = temp("summary.json");
    Result result = f4sim("run " + firmware_path("lineecho") +
                          " --for 40ms --send '3=hello\\r@5ms' --uart3 " + out + " --summary " + summary);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(slurp(out), "hello");
    const nlohmann::json usart3 = nlohmann::json::parse(slurp(summary))["uart"]["USART3"];
    EXPECT_EQ(usart3["tx"], "hello");
    EXPECT_EQ(usart3["tx_bytes"], 5);
    EXPECT_EQ(usart3["baud"], 19204.4);
    EXPECT_EQ(usart3["rx_bytes"], 6);
    EXPECT_EQ(usart3["rx_framing_errors"], 0);
    EXPECT_EQ(usart3["rx_overruns"], 0);

    result = f4sim("run " + firmware_path("greeter") + " --for 20ms --quiet --summary " + summary);
    ASSERT_EQ(result.status, 0) << result.err;
    const nlohmann::json greeting = nlohmann::json::parse(slurp(summary))["uart"]["USART3"];
    EXPECT_EQ(greeting["tx"], "Hello DMA!!");
    EXPECT_EQ(greeting["tx_bytes"], 11);

    // Bytes above 0x7F stand for the characters of their value, so none is lost in the JSON.
    result = f4sim("run " + firmware_path("lineecho") +
                   " --for 20ms --quiet --send '3=\\xe9\\x80\\r@5ms' --summary " + summary);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(nlohmann::json::parse(slurp(summary))["uart"]["USART3"]["tx"], "\u00e9\u0080");
}

TEST(UartCli, ATerminalGetsTheConsoleRawUntilCtrlCAndIsRestoredAfter) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // No --uart3 and no --for: a terminal on both ends means USART3 on it until Ctrl-C.
        const std::string image = firmware_path("lineecho");
        execl(F4SIM_COMMAND, "f4sim", "run", image.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);

    // The command makes the terminal raw (no echo of its own) once the board is up.
    termios during{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (tcgetattr(slave, &during) == 0 && (during.c_lflag & ICANON) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u) << "raw while the board runs";
    EXPECT_NE(during.c_lflag & ISIG, 0u) << "Ctrl-C still stops the run";

    // A line says where the console is and how to leave.
    EXPECT_EQ(read_until(master, "\n", 5), "f4sim: USART3 on this terminal (19200 8N1); Ctrl-C ends\r\n");
    // Keys typed at once wait until the firmware's receiver runs, then go at 19200 baud; what comes
    // back is the firmware's echo, the terminal echoes nothing now.
    const std::string typed = "typed\r";
    ASSERT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    EXPECT_EQ(read_until(master, "typed", 5), "typed");

    ASSERT_EQ(write(master, "\x03", 1), 1);
    const std::string report = read_until(master, "f4sim: cpu", 5);
    EXPECT_NE(report.find("f4sim: lineecho.elf ran"), std::string::npos) << report;
    EXPECT_EQ(wait_for(pid, 5), 0);
    termios after{};
    tcgetattr(slave, &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    close(slave);
    close(master);
}

TEST(UartCli, AnExplicitForBoundsATerminalRun) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string image = firmware_path("lineecho");
        execl(F4SIM_COMMAND, "f4sim", "run", image.c_str(), "--for", "200ms", static_cast<char *>(nullptr));
        _exit(127);
    }
    const std::string output = read_until(master, "f4sim: cpu", 5);
    EXPECT_EQ(wait_for(pid, 5), 0) << output;
    EXPECT_NE(output.find("ran 0.200"), std::string::npos) << output;
    close(master);
}

TEST(UartCli, PipedInputEndsTheRunOnceItsEchoIsBack) {
    // No --for: the run lasts until the piped line has gone in and the line has been quiet.
    const std::string out = temp("piped.txt");
    const std::string command = "printf 'piped\\r' | " + std::string(F4SIM_COMMAND) + " run " +
                                firmware_path("lineecho") + " --uart3 stdio >" + out + " 2>" +
                                temp("piped.err");
    const auto start = std::chrono::steady_clock::now();
    const int raw = std::system(command.c_str());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 0) << slurp(temp("piped.err"));
    EXPECT_EQ(slurp(out), "piped");
    EXPECT_LT(wall, 3.0);
}

TEST(UartCli, PtyGivesAPseudoTerminalThatATerminalProgramCanOpen) {
    int err_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err_pipe[1], 2);
        const std::string image = firmware_path("lineecho");
        execl(F4SIM_COMMAND, "f4sim", "run", image.c_str(), "--uart3", "pty", "--for", "10s",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(err_pipe[1]);
    const std::string banner = read_until(err_pipe[0], "\n", 5);
    const std::string prefix = "f4sim: USART3 on ";
    ASSERT_EQ(banner.rfind(prefix, 0), 0u) << banner;
    const std::string path = banner.substr(prefix.size(), banner.find('\n') - prefix.size());
    EXPECT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;

    // What picocom does: open the line, make it raw, type, read.
    const int line = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(line, 0) << path;
    termios raw{};
    tcgetattr(line, &raw);
    cfmakeraw(&raw);
    tcsetattr(line, TCSANOW, &raw);
    ASSERT_EQ(write(line, "pty\r", 4), 4);
    EXPECT_EQ(read_until(line, "pty", 5), "pty");

    kill(pid, SIGINT);
    EXPECT_EQ(wait_for(pid, 5), 0);
    EXPECT_NE(read_until(err_pipe[0], "f4sim: cpu", 2).find("lineecho.elf ran"), std::string::npos);
    close(line);
    close(err_pipe[0]);
}

} // namespace
} // namespace f4sim::testing
