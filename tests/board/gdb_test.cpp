// f4sim run --gdb: the remote protocol on the wire (registers, memory, stepping, breakpoints,
// Ctrl-C, hostile packets), and Debian's gdb-multiarch in batch mode against lineecho and pushlight.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "gdb/rsp.hpp"
#include "gdb/server.hpp"
#include "on_board.hpp"
#include "periph/usart.hpp"

namespace f4sim::testing {
namespace {

// f4sim run IMAGE --gdb 0 ARGS... as a child process; the port comes from its first line.
class Simulator {
public:
    explicit Simulator(const std::string &image, std::vector<std::string> args = {}) {
        int err[2];
        if (pipe(err) != 0)
            std::abort();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(err[1], STDERR_FILENO);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            close(err[0]);
            std::vector<std::string> all = {F4SIM_COMMAND, "run", image, "--gdb", "0", "--uart3", "none"};
            all.insert(all.end(), args.begin(), args.end());
            std::vector<char *> argv;
            for (auto &arg : all)
                argv.push_back(arg.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(err[1]);
        err_ = fdopen(err[0], "r");
        char line[512];
        while (port_ == 0 && std::fgets(line, sizeof line, err_)) {
            first_lines_ += line;
            if (const char *at = std::strstr(line, "127.0.0.1:"))
                port_ = std::atoi(at + 10);
        }
    }
    ~Simulator() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (err_)
            std::fclose(err_);
    }
    int port() const {
        return port_;
    }
    void signal(int number) {
        kill(pid_, number);
    }
    const std::string &first_lines() const {
        return first_lines_;
    }
    // Waits (up to 10 s) for the process to end; its exit status, -1 if it did not end.
    int wait_exit() {
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    std::string rest_of_stderr() {
        std::string text;
        char line[512];
        while (std::fgets(line, sizeof line, err_))
            text += line;
        return text;
    }

private:
    pid_t pid_ = -1;
    FILE *err_ = nullptr;
    int port_ = 0;
    bool exited_ = false;
    std::string first_lines_;
};

// A bare protocol client, as GDB is on the wire.
class Client {
public:
    explicit Client(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        const int yes = 1; // as GDB does: an ack and the next packet go out without waiting
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    }
    ~Client() {
        close(fd_);
    }
    bool connected() const {
        return connected_;
    }
    void send_raw(const std::string &bytes) {
        ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // One reply's payload (acks and console output skipped); "<timeout>" after `ms`.
    std::string receive(int ms = 5000) {
        std::string payload;
        for (;;) {
            const int c = next(ms);
            if (c < 0)
                return "<timeout>";
            if (c == '-')
                return "<nak>";
            if (c != '$')
                continue;
            payload.clear();
            int d;
            while ((d = next(ms)) >= 0 && d != '#')
                payload += static_cast<char>(d);
            next(ms);
            next(ms);
            send_raw("+");
            if (payload.size() > 1 && payload[0] == 'O' && payload != "OK")
                continue; // monitor output
            return payload;
        }
    }
    std::string ask(const std::string &payload, int ms = 5000) {
        send_raw(rsp::frame(payload));
        return receive(ms);
    }
    uint32_t reg(int n) {
        char packet[16];
        std::snprintf(packet, sizeof packet, "p%x", n);
        return static_cast<uint32_t>(rsp::parse_hex_le(ask(packet), 4).value_or(0xBAD0BAD0));
    }
    uint64_t cycles() {
        return monitor_time().second;
    }
    // Simulated seconds and core cycles, from "monitor time".
    std::pair<double, uint64_t> monitor_time() {
        send_raw(rsp::frame("qRcmd," + rsp::hex_bytes("time")));
        std::string text;
        for (;;) {
            const int c = next(5000);
            if (c < 0)
                return {0, 0};
            if (c != '$')
                continue;
            std::string payload;
            int d;
            while ((d = next(5000)) >= 0 && d != '#')
                payload += static_cast<char>(d);
            next(5000), next(5000);
            send_raw("+");
            if (payload == "OK")
                break;
            const auto bytes = rsp::parse_hex_bytes(payload.substr(1));
            text.assign(bytes->begin(), bytes->end());
        }
        const size_t at = text.find(" s simulated, ");
        if (at == std::string::npos)
            return {0, 0};
        return {std::stod(text.substr(7, at - 7)), std::stoull(text.substr(at + 14))};
    }

private:
    int next(int ms) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, ms) <= 0)
            return -1;
        char c;
        return recv(fd_, &c, 1, 0) == 1 ? static_cast<uint8_t>(c) : -1;
    }
    int fd_ = -1;
    bool connected_ = false;
};

constexpr int kPc = 15, kXpsr = 16, kD0 = 17, kFpscr = 33, kMsp = 34;

TEST(GdbProtocol, ListensOnLoopbackAndHaltsAtTheResetVector) {
    Simulator sim(firmware_path("pushlight"));
    ASSERT_GT(sim.port(), 0) << sim.first_lines();
    Client gdb(sim.port());
    ASSERT_TRUE(gdb.connected());
    EXPECT_NE(gdb.ask("qSupported:multiprocess+;swbreak+").find("qXfer:features:read+"), std::string::npos);
    EXPECT_EQ(gdb.ask("?"), "T05");

    const ElfImage image = ElfImage::load_file(firmware_path("pushlight"));
    const auto reset = image.symbol("Default_Reset_Handler");
    ASSERT_TRUE(reset);
    EXPECT_EQ(gdb.reg(kPc), reset->address & ~1u);
    EXPECT_EQ(gdb.reg(kXpsr), 1u << 24); // Thumb state
    EXPECT_EQ(gdb.ask("g").size(), 2u * (17 * 4 + 16 * 8 + 4 + 6 * 4));
    EXPECT_EQ(gdb.cycles(), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(gdb.cycles(), 0u) << "time moved while halted";

    // Core and FPU registers written and read back.
    EXPECT_EQ(gdb.ask("P0=78563412"), "OK");
    EXPECT_EQ(gdb.reg(0), 0x12345678u);
    EXPECT_EQ(gdb.ask("P11=0000000000c05e40"), "OK"); // d0 = 123.0
    EXPECT_EQ(gdb.ask("p11"), "0000000000c05e40");
    EXPECT_EQ(gdb.reg(kMsp), gdb.reg(13));
    EXPECT_EQ(gdb.reg(kFpscr), 0u);

    // The description names the M-profile core, the VFP registers and the stack pointers.
    const std::string xml = gdb.ask("qXfer:features:read:target.xml:0,fff");
    EXPECT_EQ(xml.substr(0, 1), "l");
    for (const char *part : {"org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.vfp", "name=\"d15\"",
                             "name=\"fpscr\"", "name=\"xpsr\"", "name=\"msp\""})
        EXPECT_NE(xml.find(part), std::string::npos) << part;
    gdb.send_raw(rsp::frame("k"));
    EXPECT_EQ(sim.wait_exit(), 0);
}

TEST(GdbProtocol, MemoryReadsAndWritesWhereTheBusHasSomething) {
    Simulator sim(firmware_path("pushlight"));
    Client gdb(sim.port());
    const ElfImage image = ElfImage::load_file(firmware_path("pushlight"));
    // The vector table's first word is the initial stack pointer.
    EXPECT_EQ(rsp::parse_hex_le(gdb.ask("m8000000,4"), 4), gdb.reg(13));
    EXPECT_EQ(gdb.ask("M20000100,4:deadbeef"), "OK");
    EXPECT_EQ(gdb.ask("m20000100,4"), "deadbeef");
    EXPECT_EQ(gdb.ask("X20000104,2:\x7d\x03\x7d\x5d"), "OK"); // escaped '#' and '}'
    EXPECT_EQ(gdb.ask("m20000104,2"), "237d");
    EXPECT_EQ(gdb.ask("m40023830,4").size(), 8u); // RCC AHB1ENR, through the bus
    EXPECT_EQ(gdb.ask("m60000000,4")[0], 'E');    // nothing there
    EXPECT_EQ(gdb.ask("m2001fffe,4")[0], 'E');    // runs off the end of SRAM
    gdb.send_raw(rsp::frame("k"));
    EXPECT_EQ(sim.wait_exit(), 0);
}

TEST(GdbProtocol, HostilePacketsGetErrorsAndTheServerCarriesOn) {
    Simulator sim(firmware_path("pushlight"));
    Client gdb(sim.port());
    gdb.send_raw("$?#00"); // wrong checksum
    EXPECT_EQ(gdb.receive(), "<nak>");
    gdb.send_raw("$" + std::string(10000, 'm') + "#00");
    EXPECT_EQ(gdb.receive(), "E01");
    const struct {
        std::string packet, reply_starts;
    } cases[] = {
        {"mzz,4", "E"},
        {"m20000000", "E"},
        {"m20000000,100000", "E"},
        {"m1ffffffff,4", "E"},
        {"M20000000,4:12", "E"},
        {"M20000000,2:1234zz", "E"},
        {"X20000000,4:}", "E"},
        {"p", "E"},
        {"pfff", "E"},
        {"P0=12", "E"},
        {"Pzz=00000000", "E"},
        {"G1234", "E"},
        {"Z0,8000000", "E"},
        {"Z2,8000000,4", "E"},
        {"Z2,20000000,0", "E"},
        {"Z9,20000000,4", ""},
        {"vMustReplyEmpty", ""},
        {"qRcmd,zz", "E"},
        {"qXfer:features:read:target.xml:ffffff,10", "l"},
        {"qXfer:features:read:other.xml:0,10", "E"},
        {"czz", "E"},
    };
    for (const auto &c : cases) {
        const std::string answer = gdb.ask(c.packet);
        if (c.reply_starts.empty())
            EXPECT_EQ(answer, "") << c.packet;
        else
            EXPECT_EQ(answer.substr(0, c.reply_starts.size()), c.reply_starts)
                << c.packet << " -> " << answer;
    }
    // Line noise: random bytes with frame characters among them, then a frame end to resynchronise.
    std::mt19937 random(11);
    const std::string alphabet = std::string("$#}+-\x03") + "abc0123456789,:;mMgGpPZzqvX";
    std::string noise;
    for (int i = 0; i < 200000; ++i)
        noise += alphabet[random() % alphabet.size()];
    gdb.send_raw(noise + "#00");
    std::string answer;
    for (int i = 0; i < 100000 && answer != "<timeout>"; ++i)
        answer = gdb.receive(200); // whatever the noise got: naks, errors, empty replies
    EXPECT_EQ(gdb.cycles(), 0u) << "a bad packet ran the core";
    EXPECT_EQ(gdb.ask("?"), "T05");
    gdb.send_raw(rsp::frame("k"));
    EXPECT_EQ(sim.wait_exit(), 0);
}

TEST(GdbProtocol, EachStepIsOneInstructionAndOneCycle) {
    Simulator sim(firmware_path("pushlight"));
    Client gdb(sim.port());
    uint32_t previous = gdb.reg(kPc);
    for (int step = 1; step <= 40; ++step) {
        ASSERT_EQ(gdb.ask("s"), "T05");
        const uint32_t pc = gdb.reg(kPc);
        EXPECT_NE(pc, previous) << "step " << step;
        previous = pc;
        ASSERT_EQ(gdb.cycles(), static_cast<uint64_t>(step)) << "step " << step;
    }
    // monitor reset: the whole board starts over and the core waits at the reset vector again.
    const ElfImage image = ElfImage::load_file(firmware_path("pushlight"));
    gdb.send_raw(rsp::frame("qRcmd," + rsp::hex_bytes("reset")));
    EXPECT_EQ(gdb.receive(), "OK");
    EXPECT_EQ(gdb.reg(kPc), image.symbol("Default_Reset_Handler")->address & ~1u);
    EXPECT_EQ(gdb.reg(13), *rsp::parse_hex_le(gdb.ask("m8000000,4"), 4)) << "SP from the vector table";
    EXPECT_EQ(gdb.ask("?"), "T02");
    EXPECT_EQ(gdb.ask("s"), "T05");
    gdb.send_raw(rsp::frame("k"));
    EXPECT_EQ(sim.wait_exit(), 0);
}

TEST(GdbProtocol, BreakpointStopsInFrontOfTheInstructionAtItsCycle) {
    const ElfImage image = ElfImage::load_file(firmware_path("lineecho"));
    const uint32_t handler = image.symbol("USART3_IRQHandler")->address & ~1u;
    Simulator sim(firmware_path("lineecho"), {"--send", "3=A@5ms"});
    Client gdb(sim.port());
    char packet[32];
    std::snprintf(packet, sizeof packet, "Z0,%x,2", handler);
    ASSERT_EQ(gdb.ask(packet), "OK");
    EXPECT_EQ(gdb.ask("c"), "T05swbreak:;");
    EXPECT_EQ(gdb.reg(kPc), handler);
    EXPECT_EQ(gdb.reg(kXpsr) & 0x1FF, 16u + 39); // in USART3's exception
    // The same image and input without a debugger enters the handler at the same instant.
    OnBoard plain(firmware_path("lineecho"));
    Picos entered = -1;
    plain->on_exception = [&](int number) {
        if (number == 16 + 39 && entered < 0)
            entered = plain->now();
    };
    plain->usart(3).send("A", 5 * kMs);
    plain->run_for(6 * kMs);
    const auto [seconds, at] = gdb.monitor_time();
    EXPECT_NEAR(seconds, to_seconds(entered), 1.5e-9);
    // Continuing steps over the breakpoint; without another byte the core then runs until Ctrl-C.
    gdb.send_raw(rsp::frame("c"));
    EXPECT_EQ(gdb.receive(200), "<timeout>");
    gdb.send_raw("\x03");
    EXPECT_EQ(gdb.receive(), "T02");
    EXPECT_GT(gdb.cycles(), at);
    std::snprintf(packet, sizeof packet, "z0,%x,2", handler);
    EXPECT_EQ(gdb.ask(packet), "OK");
    EXPECT_EQ(gdb.ask("D"), "OK");
    // Detached, the firmware runs on (without --for, until Ctrl-C); the next debugger halts it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Client next(sim.port());
    EXPECT_EQ(next.ask("?"), "T02");
    EXPECT_GT(next.cycles(), gdb.cycles());
    next.send_raw(rsp::frame("k"));
    EXPECT_EQ(sim.wait_exit(), 0);
}

// A handler that is an endless branch to itself is never executed (the core parks in front of it):
// a breakpoint on it still stops there, as on the chip.
TEST(GdbProtocol, BreakpointOnAnEndlessLoopStopsTheParkedCore) {
    const ElfImage image = ElfImage::load_file(fixture_path("bus_fault"));
    const uint32_t handler = image.symbol("hard_fault")->address & ~1u;
    Simulator sim(fixture_path("bus_fault"));
    Client gdb(sim.port());
    char packet[32];
    std::snprintf(packet, sizeof packet, "Z0,%x,2", handler);
    ASSERT_EQ(gdb.ask(packet), "OK");
    EXPECT_EQ(gdb.ask("c"), "T05swbreak:;");
    EXPECT_EQ(gdb.reg(kPc), handler);
    EXPECT_EQ(gdb.reg(kXpsr) & 0x1FF, 3u); // in HardFault, escalated from the bus fault
    gdb.send_raw(rsp::frame("k"));
    EXPECT_EQ(sim.wait_exit(), 3); // the run ended with the core faulted
}

// The firmware's own BKPT halts the core in front of it and reports SIGTRAP, as a probe does;
// without a debugger the same instruction escalates to HardFault (fault_checks_board checks that).
TEST(GdbProtocol, BkptHaltsTheCoreAtItsAddressWithSigtrap) {
    const ElfImage image = ElfImage::load_file(fixture_path("fault_checks_board"));
    const uint32_t bkpt = (image.symbol("after_bkpt")->address & ~1u) - 2;
    Simulator sim(fixture_path("fault_checks_board"));
    Client gdb(sim.port());
    EXPECT_EQ(gdb.ask("c"), "T05");
    EXPECT_EQ(gdb.reg(kPc), bkpt);
    EXPECT_EQ(gdb.reg(kXpsr) & 0x1FF, 0u); // still in thread mode: no HardFault
    // Continuing runs the BKPT again, which halts again.
    EXPECT_EQ(gdb.ask("c"), "T05");
    EXPECT_EQ(gdb.reg(kPc), bkpt);
    // Moved past it, the firmware steps on.
    char packet[32];
    std::snprintf(packet, sizeof packet, "Pf=%s", rsp::hex_le(bkpt + 2, 4).c_str());
    ASSERT_EQ(gdb.ask(packet), "OK");
    EXPECT_EQ(gdb.ask("s"), "T05");
    const uint32_t pc = gdb.reg(kPc); // past the first instruction after it (2 or 4 bytes)
    EXPECT_TRUE(pc == bkpt + 4 || pc == bkpt + 6) << std::hex << pc;
    EXPECT_EQ(gdb.reg(kXpsr) & 0x1FF, 0u);
    gdb.send_raw(rsp::frame("k"));
    EXPECT_EQ(sim.wait_exit(), 0);
}

TEST(GdbProtocol, WithGdbContinueTheFirmwareRunsUntilTheConnectionHaltsIt) {
    Simulator sim(firmware_path("pushlight"), {"--gdb-continue"});
    ASSERT_GT(sim.port(), 0) << sim.first_lines();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Client gdb(sim.port());
    EXPECT_EQ(gdb.ask("?"), "T02");
    const auto [seconds, cycles] = gdb.monitor_time();
    EXPECT_GT(seconds, 1e-3) << "the core did not run before GDB came";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(gdb.cycles(), cycles) << "time moved while halted";
    gdb.send_raw(rsp::frame("k"));
    EXPECT_EQ(sim.wait_exit(), 0);
}

TEST(GdbProtocol, APortInUseIsAOneLineErrorWithStatusTwo) {
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t length = sizeof address;
    getsockname(taken, reinterpret_cast<sockaddr *>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));
    Simulator sim(firmware_path("pushlight"), {"--gdb", port}); // the later --gdb wins
    EXPECT_EQ(sim.wait_exit(), 2);
    EXPECT_NE(sim.first_lines().find("cannot listen on 127.0.0.1:" + port), std::string::npos)
        << sim.first_lines();
    close(taken);
}

// SIGTERM (or Ctrl-C in f4sim's terminal) ends a debug run as it ends any other: outputs written,
// the closing report printed, whether GDB is yet to come or the core is running under it.
TEST(GdbProtocol, AStopSignalEndsTheSessionWithTheOutputsWritten) {
    for (bool connected : {false, true}) {
        const std::string summary = temp_path(connected ? "connected.json" : "waiting.json");
        Simulator sim(firmware_path("pushlight"), {"--summary", summary});
        std::unique_ptr<Client> gdb;
        if (connected) {
            gdb = std::make_unique<Client>(sim.port());
            gdb->send_raw(rsp::frame("c"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sim.signal(SIGTERM);
        EXPECT_EQ(sim.wait_exit(), 0) << (connected ? "running under GDB" : "waiting for GDB");
        EXPECT_NE(sim.rest_of_stderr().find("pushlight.elf ran"), std::string::npos);
        EXPECT_TRUE(std::ifstream(summary).good()) << summary;
    }
}

// ---- gdb-multiarch ---------------------------------------------------------------------------

std::string run_gdb(const std::string &image, int port, const std::vector<std::string> &commands) {
    // GDB gives up on a reply after 2 s by default and then reads the late reply as the answer to
    // its next packet ("Invalid remote reply"); a loaded test machine can be that slow.
    std::string line = "timeout 40 gdb-multiarch -nx -batch -iex 'set remotetimeout 20' " + image +
                       " -ex 'target remote 127.0.0.1:" + std::to_string(port) + "'";
    for (const std::string &command : commands)
        line += " -ex '" + command + "'";
    line += " 2>&1";
    std::string out;
    if (FILE *pipe = popen(line.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

TEST(GdbMultiarch, WatchpointOnTheLineFlagHitsWhenALineIsTyped) {
    Simulator sim(firmware_path("lineecho"), {"--send", "3=hi\\r@5ms"});
    const std::string out = run_gdb(
        firmware_path("lineecho"), sim.port(),
        {"break main", "continue", "watch string_complete", "continue", "print read_buffer", "bt", "kill"});
    EXPECT_NE(out.find("Hardware watchpoint 2: string_complete"), std::string::npos) << out;
    EXPECT_NE(out.find("Old value = 0 '\\000'"), std::string::npos) << out;
    EXPECT_NE(out.find("New value = 1 '\\001'"), std::string::npos) << out;
    EXPECT_NE(out.find("in USART3_IRQHandler"), std::string::npos) << out;
    EXPECT_NE(out.find("= \"hi\""), std::string::npos) << out;
    EXPECT_NE(out.find("<signal handler called>"), std::string::npos)
        << "unwinding through the exception frame\n"
        << out;
    EXPECT_EQ(sim.wait_exit(), 0);
}

// blinker's TIM2 interrupt comes every 100 ms; each hit sees the count its handler left before.
TEST(GdbMultiarch, BreakInTheTimerInterruptAndReadTheTickCount) {
    Simulator sim(firmware_path("blinker"));
    const std::string out = run_gdb(firmware_path("blinker"), sim.port(),
                                    {"break TIM2_IRQHandler", "continue", "print timer_tick", "continue",
                                     "print timer_tick", "monitor time", "kill"});
    EXPECT_NE(out.find("Breakpoint 1, TIM2_IRQHandler ()"), std::string::npos) << out;
    EXPECT_NE(out.find("$1 = 0"), std::string::npos) << out;
    EXPECT_NE(out.find("$2 = 1"), std::string::npos) << out;
    // The second hit is one timer period (100 ms) after the first, which came as the timer started.
    const size_t at = out.find("f4sim: ");
    ASSERT_NE(at, std::string::npos) << out;
    const double seconds = std::stod(out.substr(at + 7));
    EXPECT_GT(seconds, 0.1);
    EXPECT_LT(seconds, 0.101);
    EXPECT_EQ(sim.wait_exit(), 0);
}

TEST(GdbMultiarch, BreakOnAFunctionThenStepAndReadTheFpuRegisters) {
    Simulator sim(firmware_path("pushlight"), {"--pin", "PA0=1@1ms"});
    const std::string out = run_gdb(firmware_path("pushlight"), sim.port(),
                                    {"load", "break GPIO_WriteBit", "continue", "bt", "stepi",
                                     "info registers pc xpsr", "info registers s0 d15 fpscr msp psp control",
                                     "set var $d1 = 2.5", "print $d1", "monitor reset", "kill"});
    EXPECT_NE(out.find("Start address 0x"), std::string::npos) << "load wrote the image again\n" << out;
    EXPECT_NE(out.find("Breakpoint 1, "), std::string::npos) << out;
    EXPECT_NE(out.find("GPIO_WriteBit"), std::string::npos) << out;
    EXPECT_NE(out.find("in main ()"), std::string::npos) << out;
    for (const char *reg : {"\nfpscr ", "\ns0 ", "\nd15 ", "\nmsp ", "\npsp ", "\ncontrol "})
        EXPECT_NE(out.find(reg), std::string::npos) << reg << "\n" << out;
    EXPECT_NE(out.find("$1 = 2.5"), std::string::npos) << out;
    EXPECT_NE(out.find("system reset"), std::string::npos) << out;
    EXPECT_EQ(out.find("Remote 'g' packet reply is too long"), std::string::npos) << out;
    EXPECT_EQ(sim.wait_exit(), 0);
}

} // namespace
} // namespace f4sim::testing
