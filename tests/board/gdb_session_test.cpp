// gdb-multiarch sessions as a firmware developer runs them, on blinker, lineecho and hand-written
// fixtures (nested exceptions, a fault, a lock-up). Where QEMU is installed, the same script also
// runs against QEMU's own GDB stub, and the two transcripts' stops and registers must agree.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "gdb_client.hpp"

namespace f4sim::testing {
namespace {

bool has(const std::string &out, const std::string &text) {
    return out.find(text) != std::string::npos;
}

// What two implementations of the same core must agree on in a transcript: each stop's address
// and function, the values watches report, and the registers printed (name and hex value).
std::vector<std::string> stops(const std::string &out) {
    static const std::regex stop("(0x[0-9a-f]{8}) in ([A-Za-z_0-9]+) \\("), value("^(Old value|New value|Value) = (.*)$"),
        reg("^(pc|sp|lr|xpsr) +(0x[0-9a-f]+)");
    std::vector<std::string> found;
    std::istringstream lines(out);
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_search(line, match, stop))
            found.push_back(match[1].str() + " " + match[2].str());
        else if (std::regex_search(line, match, value) || std::regex_search(line, match, reg))
            found.push_back(match[1].str() + " " + match[2].str());
    }
    return found;
}

// The same script against QEMU's netduinoplus2 (an STM32F405) with its GDB stub; empty without QEMU.
std::string run_gdb_on_qemu(const std::string &image, const std::vector<std::string> &commands) {
    if (std::string(F4KIT_QEMU).empty())
        return {};
    const int probe = socket(AF_INET, SOCK_STREAM, 0); // a free port for QEMU's stub
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(probe, reinterpret_cast<sockaddr *>(&address), &length);
    const int port = ntohs(address.sin_port);
    close(probe);
    const pid_t qemu = fork();
    if (qemu == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO), dup2(null, STDOUT_FILENO), dup2(null, STDERR_FILENO);
        const std::string gdb = "tcp:127.0.0.1:" + std::to_string(port);
        // -icount: QEMU's clocks follow the instructions it executes, not the host's time, so a busy
        // host does not bring its interrupts sooner.
        execl(F4KIT_QEMU, F4KIT_QEMU, "-M", "netduinoplus2", "-nographic", "-monitor", "none", "-serial", "null",
              "-icount", "shift=0,sleep=off", "-S", "-gdb", gdb.c_str(), "-kernel", image.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    std::string out;
    for (int attempt = 0; attempt < 100; ++attempt) { // until the stub listens
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const bool up = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        close(fd);
        if (up)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the probe's connection is over
    out = run_gdb(image, port, commands);
    kill(qemu, SIGKILL);
    waitpid(qemu, nullptr, 0);
    return out;
}

// Where a script's part that must agree with QEMU ends: what follows depends on when interrupts
// come, which differs between the two (QEMU's clocks are its own).
const char *const kApart = "echo -- timing apart --\\n";

// The script on f4sim; with QEMU, on QEMU too: the stops and registers before kApart must agree,
// and `check` must hold for each transcript (told which is QEMU's). f4sim counts one cycle per
// instruction here, as QEMU's -icount shift=0 does, so both see their timers at the same instructions.
void run_both(const std::string &image, const std::vector<std::string> &commands,
              const std::function<void(const std::string &, bool qemu)> &check) {
    Simulator sim(image, {"--for", "10s", "--cycle-model", "simple"});
    const std::string out = run_gdb(image, sim.port(), commands);
    EXPECT_FALSE(stops(out).empty()) << out;
    {
        SCOPED_TRACE("f4sim");
        check(out, false);
    }
    const std::string qemu = run_gdb_on_qemu(image, commands);
    if (qemu.empty())
        return;
    SCOPED_TRACE("QEMU");
    auto common = [](const std::string &transcript) { return stops(transcript.substr(0, transcript.find("-- timing apart --"))); };
    EXPECT_EQ(common(out), common(qemu)) << "f4sim:\n" << out << "\nQEMU:\n" << qemu;
    check(qemu, true);
}

// The number GDB printed after `name` ("pc   0x800028e ..." gives 0x800028e) after `from`; 0 if none.
uint32_t printed(const std::string &out, const std::string &name, size_t from = 0) {
    const std::regex number("\n" + name + " +0x([0-9a-f]+)");
    std::smatch match;
    const std::string rest = out.substr(std::min(from, out.size()));
    return std::regex_search(rest, match, number) ? static_cast<uint32_t>(std::stoul(match[1].str(), nullptr, 16)) : 0;
}

// A step over an exception return: before it the script prints the frame's return address as
// "$N = 0x..."; the step must land there, with IPSR as `ipsr` (or, where another exception was
// pending, tail-chained into `chained`'s first instruction, when that is not 0).
void expect_returned(const std::string &out, const std::string &marker, uint32_t ipsr, uint32_t chained = 0) {
    const size_t at = out.find(marker);
    ASSERT_NE(at, std::string::npos) << out;
    const std::regex frame_pc("\\$[0-9]+ = 0x([0-9a-f]+)");
    std::smatch match;
    const std::string rest = out.substr(at);
    ASSERT_TRUE(std::regex_search(rest, match, frame_pc)) << out;
    const uint32_t pc = printed(rest, "pc"), xpsr = printed(rest, "xpsr");
    if (chained && pc == chained)
        return;
    EXPECT_EQ(pc, std::stoul(match[1].str(), nullptr, 16)) << rest;
    EXPECT_EQ(xpsr & 0x1FF, ipsr) << rest;
}

// blinker's TIM2 handler counts in timer_tick; its last store before the exception return is the
// one a watch must see (GDB then stops on the handler's BX LR), and the BX LR itself, stepped,
// lands on the thread instruction the frame returns to, in thread mode.
TEST(GdbSession, WatchInTheTimerHandlerAndStepOverItsExceptionReturn) {
    const uint32_t handler = ElfImage::load_file(firmware_path("blinker")).symbol("TIM2_IRQHandler")->address & ~1u;
    run_both(firmware_path("blinker"),
             {"break main", "continue", "watch timer_tick", "continue", "info registers pc", "continue", "delete",
              kApart, "break *TIM2_IRQHandler+18", "continue", "print/x *(unsigned *)($sp + 24)", "stepi",
              "info registers pc xpsr", "kill"},
             [handler](const std::string &out, bool qemu) {
                 EXPECT_TRUE(has(out, "Old value = 0\nNew value = 1\n0x0800028e in TIM2_IRQHandler ()")) << out;
                 EXPECT_TRUE(has(out, "Old value = 1\nNew value = 2\n")) << out;
                 EXPECT_FALSE(has(out, "exited normally")) << out;
                 expect_returned(out, "Breakpoint 3, ", 0, qemu ? handler : 0); // QEMU's timer may be due again
             });
}

// Nested exceptions: SysTick pends PendSV, which pre-empts it. Watches see PendSV's STM and STRD
// and SysTick's last store before its BX LR; a read watch sees a load; stepping the POP {.., PC}
// that returns from PendSV lands back in SysTick, and stepping SysTick's BX LR in thread mode.
TEST(GdbSession, WatchesAndStepsThroughNestedExceptions) {
    const uint32_t systick = ElfImage::load_file(fixture_path("nested_irq")).symbol("systick")->address & ~1u;
    run_both(fixture_path("nested_irq"),
             {"break *spin", "continue", "delete", "watch *(unsigned *)&tick_done", "continue",
              "info registers pc xpsr", "delete", "watch *(unsigned *)((char *)&pair + 4)", "continue",
              "info registers pc xpsr", "delete", "watch *(unsigned *)((char *)&pend_words + 8)", "continue",
              "delete", "rwatch *(unsigned *)&ticks", "continue", "delete", kApart, "break *pendsv_return",
              "continue", "print/x *(unsigned *)($sp + 12 + 24)", "stepi", "info registers pc xpsr", "delete",
              "break *systick_return", "continue", "print/x *(unsigned *)($sp + 24)", "stepi",
              "info registers pc xpsr", "kill"},
             [systick](const std::string &out, bool qemu) {
                 EXPECT_TRUE(has(out, "Old value = 0\nNew value = 1\n0x")) << out;
                 EXPECT_TRUE(has(out, "in systick_return ()")) << "the last store before BX LR\n" << out;
                 EXPECT_TRUE(has(out, "Old value = 2\nNew value = 3\n0x0800009e in pendsv_return ()"))
                     << "the STRD (ticks + 1 of the second tick)\n" << out;
                 EXPECT_TRUE(has(out, "Old value = 3\nNew value = 4\n0x08000098 in pendsv ()")) << "the STM\n" << out;
                 EXPECT_TRUE(has(out, "Value = ")) << "the read watch\n" << out;
                 expect_returned(out, "Breakpoint 6, ", 15);
                 expect_returned(out, "Breakpoint 7, ", 0, qemu ? systick : 0);
             });
}

// A PUSH writes the word a location watch covers: the interrupted thread's count, a new one each
// time (QEMU reaches PendSV at other thread instants, so this is f4sim's alone).
TEST(GdbSession, AWatchSeesAPushOntoTheStack) {
    Simulator sim(fixture_path("nested_irq"), {"--for", "10s"});
    const std::string out = run_gdb(fixture_path("nested_irq"), sim.port(),
                                    {"break *pendsv", "continue", "watch -l *(unsigned *)($sp - 12)", "continue",
                                     "print $r4", "kill"});
    EXPECT_TRUE(has(out, "Hardware watchpoint 2: -location")) << out;
    EXPECT_TRUE(has(out, "New value = ")) << out;
    EXPECT_TRUE(has(out, "in pendsv ()")) << out;
}

// dualvolt's results reach RAM only by DMA: a watch on one stops the run when the stream writes it,
// and GDB's console says it was a DMA write.
TEST(GdbSession, AWatchSeesADmaWriteAndSaysSo) {
    Simulator sim(firmware_path("dualvolt"), {"--analog", "PA1=1V", "--analog", "PA2=2V"});
    const std::string out = run_gdb(firmware_path("dualvolt"), sim.port(),
                                    {"break main", "continue", "watch ADC3ConvertedValue[1]", "continue", "kill"});
    EXPECT_TRUE(has(out, "was written by a DMA stream")) << out;
    const std::regex value("Old value = 0\nNew value = ([0-9]+)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(out, match, value)) << out;
    EXPECT_NEAR(std::stod(match[1].str()), 2.0 / 3.0 * 4095, 2) << out; // PA2: 2 V of the 3.0 V reference
}

// A firmware that ends itself by semihosting ends the debug session with its status.
TEST(GdbSession, ASemihostingExitIsTheProgramsExitCode) {
    Simulator sim(firmware_path("tests/semihost"), {"--semihosting"});
    const std::string out = run_gdb(firmware_path("tests/semihost"), sim.port(), {"continue"});
    EXPECT_TRUE(has(out, "exited with code 03")) << out;
    EXPECT_EQ(sim.wait_exit(), 3);
}

// A fault that parks the core in its handler, and a lock-up (a fault inside HardFault), halt the
// run with SIGSEGV at once, and `monitor fault` says what happened in words.
TEST(GdbSession, AFaultAndALockUpStopTheRunWithSigsegv) {
    const struct {
        const char *fixture, *where, *state;
    } cases[] = {{"bus_fault", "in hard_fault ()", "in a fault handler"}, {"lock_up", "in hard_fault ()", "locked up"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fixture);
        Simulator sim(fixture_path(c.fixture)); // no --for: without the stop this runs for ever
        const std::string out =
            run_gdb(fixture_path(c.fixture), sim.port(), {"continue", "monitor fault", "monitor time", "kill"});
        EXPECT_TRUE(has(out, "Program received signal SIGSEGV")) << out;
        EXPECT_TRUE(has(out, c.where)) << out;
        EXPECT_TRUE(has(out, std::string("f4sim: the core is ") + c.state)) << out;
        EXPECT_TRUE(has(out, "read of unmapped address 0x60000000")) << out;
        EXPECT_TRUE(has(out, "PRECISERR")) << out;
        EXPECT_TRUE(has(out, "BFARVALID")) << out;
        EXPECT_TRUE(has(out, "BFAR 0x60000000")) << out;
        EXPECT_TRUE(has(out, "FORCED")) << out;
        const size_t time = out.rfind(" s simulated");
        ASSERT_NE(time, std::string::npos) << out;
        EXPECT_LT(std::stod(out.substr(out.rfind("f4sim: ", time) + 7)), 0.01) << "simulated time ran on\n" << out;
        EXPECT_EQ(sim.wait_exit(), 3); // the run ended with the core faulted
    }
}

// GDB's reads are the debugger's: a peripheral with its clock off reads 0 without a warning in
// the firmware's name, and the firmware's own later access is still the one reported.
TEST(GdbSession, DebuggerReadsAreNotTakenForTheFirmwares) {
    Simulator sim(fixture_path("clock_off"));
    const std::string out = run_gdb(fixture_path("clock_off"), sim.port(),
                                    {"x/4wx 0x40020c00", "break *read_gpiod+2", "continue", "kill"});
    EXPECT_TRUE(has(out, "0x40020c00:\t0x00000000\t0x00000000\t0x00000000\t0x00000000")) << out;
    EXPECT_EQ(sim.wait_exit(), 0);
    const std::string report = sim.rest_of_stderr();
    EXPECT_TRUE(has(report, "GPIOD accessed while its clock is off in RCC at read_gpiod")) << report;
    EXPECT_EQ(report.find("clock is off"), report.rfind("clock is off")) << "warned twice\n" << report;
}

// A read with a side effect has it as through a probe: reading USART3's DR clears RXNE, as the
// firmware's own read would; `monitor peripheral` shows the registers by field without any.
TEST(GdbSession, ReadsWithSideEffectsActAsThroughAProbeAndMonitorPeripheralHasNone) {
    Simulator sim(firmware_path("lineecho"), {"--send", "3=A@5ms"});
    const std::string out = run_gdb(firmware_path("lineecho"), sim.port(),
                                    {"break USART3_IRQHandler", "continue", "monitor peripheral USART3",
                                     "monitor peripheral USART3", "x/wx 0x40004800", "x/wx 0x40004804",
                                     "x/wx 0x40004800", "monitor peripheral nothing", "kill"});
    const size_t report = out.find("USART3 at 0x40004800");
    ASSERT_NE(report, std::string::npos) << out;
    EXPECT_NE(out.find("RXNE=1", report), std::string::npos) << out;
    EXPECT_NE(out.find("RXNE=1", out.find("USART3 at 0x40004800", report + 1)), std::string::npos)
        << "the report cleared RXNE\n" << out;
    const std::regex reads("0x40004800:\t0x([0-9a-f]+)\n0x40004804:\t0x([0-9a-f]+)\n0x40004800:\t0x([0-9a-f]+)");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(out, match, reads)) << out;
    EXPECT_TRUE(std::stoul(match[1].str(), nullptr, 16) & 0x20) << "RXNE before\n" << out;
    EXPECT_EQ(std::stoul(match[2].str(), nullptr, 16), 0x41u) << out;
    EXPECT_FALSE(std::stoul(match[3].str(), nullptr, 16) & 0x20) << "RXNE after the DR read\n" << out;
    EXPECT_TRUE(has(out, "no peripheral \"nothing\"; the board has: ")) << out;
}

// Breakpoints inserted and removed again and again after the firmware has run a while (unicorn's
// translation cache full of it): every reply answers its own packet, so each stop shows the count
// one timer period on from the last.
TEST(GdbSession, BreakpointsComeAndGoInStepAfterALongRun) {
    Simulator sim(firmware_path("blinker"), {"--gdb-continue"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<std::string> commands;
    for (int i = 0; i < 8; ++i)
        for (const char *command : {"break TIM2_IRQHandler", "continue", "print timer_tick", "delete"})
            commands.push_back(command);
    commands.push_back("kill");
    const std::string out = run_gdb(firmware_path("blinker"), sim.port(), commands);
    for (const char *error : {"Ignoring packet error", "Invalid remote reply", "Timed out", "Remote failure"})
        EXPECT_FALSE(has(out, error)) << out;
    const std::regex value("\\$([0-9]+) = ([0-9]+)");
    std::vector<unsigned long> ticks;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), value); it != std::sregex_iterator(); ++it)
        ticks.push_back(std::stoul((*it)[2].str()));
    ASSERT_EQ(ticks.size(), 8u) << out;
    for (size_t i = 1; i < ticks.size(); ++i)
        EXPECT_EQ(ticks[i], (ticks[i - 1] + 1) % 5) << out; // main starts counting again after 5
}

// After `monitor reset` a stepi is one instruction of the reset handler (the core steps itself;
// GDB's cached PC from before plays no part), and flushing GDB's register cache shows the reset
// state at once.
TEST(GdbSession, MonitorResetThenStepiRunsOneInstruction) {
    const ElfImage image = ElfImage::load_file(firmware_path("blinker"));
    const uint32_t reset = image.symbol("Default_Reset_Handler")->address & ~1u;
    Simulator sim(firmware_path("blinker"));
    const std::string out = run_gdb(firmware_path("blinker"), sim.port(),
                                    {"break main", "continue", "monitor reset", "maintenance flush register-cache",
                                     "info registers pc", "stepi", "info registers pc", "monitor help", "kill"});
    const size_t flushed = out.find("system reset");
    ASSERT_NE(flushed, std::string::npos) << out;
    EXPECT_EQ(printed(out, "pc", flushed), reset) << out;
    const uint32_t stepped = printed(out, "pc", out.find("\npc", flushed) + 3);
    EXPECT_TRUE(stepped == reset + 2 || stepped == reset + 4) << std::hex << stepped << "\n" << out;
    for (const char *command : {"monitor reset", "monitor time", "monitor fault"})
        EXPECT_TRUE(has(out, command)) << out;
}

// Stepping over a line while an interrupt comes stays on the line: `next` over blinker's wait for
// five timer ticks ends on the next line with the handler run five times, never stopping in it.
TEST(GdbSession, NextOverALineThatInterruptsArriveInStaysOnTheLine) {
    Simulator sim(firmware_path("blinker"));
    const std::string out = run_gdb(firmware_path("blinker"), sim.port(),
                                    {"tbreak main.cpp:92", "continue", "next", "print timer_tick", "kill"});
    EXPECT_TRUE(has(out, "\n94\t")) << out;
    EXPECT_TRUE(has(out, "$1 = 5")) << out;
    EXPECT_FALSE(has(out, "TIM2_IRQHandler")) << out;
}

// After a detach (without --for) the firmware runs on as a board does, until Ctrl-C; a later
// debugger attaches to it; with a USART on a pseudo-terminal simulated time goes no faster than
// the wall clock while GDB lets the core run.
TEST(GdbSession, DetachedTheFirmwareRunsOnAndAPersonsTerminalPacesIt) {
    const std::string summary = temp_path("paced.json");
    Simulator sim(firmware_path("lineecho"), {"--uart3", "pty", "--summary", summary});
    const std::string first = run_gdb(firmware_path("lineecho"), sim.port(), {"break main", "continue", "detach"});
    EXPECT_TRUE(has(first, "Breakpoint 1, main")) << first;
    EXPECT_TRUE(sim.wait_for_stderr("GDB detached", 20000)) << sim.stderr_so_far();
    EXPECT_TRUE(sim.running());
    Client gdb(sim.port());
    const double attached = gdb.monitor_time().first;
    const auto wall_start = std::chrono::steady_clock::now();
    gdb.send_raw(rsp::frame("c"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    gdb.send_raw("\x03");
    EXPECT_EQ(gdb.receive(20000), "T02");
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    const double simulated = gdb.monitor_time().first - attached;
    EXPECT_GT(simulated, 0.1);
    EXPECT_LE(simulated, wall + 0.05) << "ran ahead of the wall clock";
    gdb.send_raw(rsp::frame("D"));
    EXPECT_EQ(gdb.receive(), "OK");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(sim.running()) << "the run ended with the detach";
    sim.signal(SIGINT);
    EXPECT_EQ(sim.wait_exit(), 0);
    EXPECT_TRUE(std::ifstream(summary).good());
}

} // namespace
} // namespace f4sim::testing
