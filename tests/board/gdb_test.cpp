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
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "gdb/rsp.hpp"
#include "gdb/server.hpp"
#include "gdb_client.hpp"
#include "on_board.hpp"
#include "periph/usart.hpp"

namespace f4sim::testing {
namespace {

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

// In the one-cycle model a step's one instruction shows as one cycle more in the stub's count.
TEST(GdbProtocol, EachStepIsOneInstructionAndOneCycle) {
    Simulator sim(firmware_path("pushlight"), {"--cycle-model", "simple"});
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
    // The same image and input without a debugger enters the handler at the same instant. In the M4
    // model the stop, in front of the handler's first instruction, comes after that instruction's
    // fetch: the handler's first flash line, not in the ART yet, LATENCY = 5 wait states.
    const Picos waits = kDefaultCycleModel == CycleModel::M4 ? cycles_to_picos(5, 168'000'000) : 0;
    OnBoard plain(firmware_path("lineecho"));
    Picos entered = -1;
    plain->on_exception = [&](int number) {
        if (number == 16 + 39 && entered < 0)
            entered = plain->now();
    };
    plain->usart(3).send("A", 5 * kMs);
    plain->run_for(6 * kMs);
    const auto [seconds, at] = gdb.monitor_time();
    EXPECT_NEAR(seconds, to_seconds(entered + waits), 1.5e-9);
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

namespace f4sim::testing {
namespace {

// One debugger at a time: a second connection is closed at once (and f4sim says why), the first
// goes on undisturbed; once it goes away the next one is served, the core still halted.
TEST(GdbProtocol, ASecondClientIsRefusedAndTheNextServedOnceTheFirstHasGone) {
    Simulator sim(firmware_path("pushlight"));
    auto first = std::make_unique<Client>(sim.port());
    EXPECT_EQ(first->ask("?"), "T05");
    EXPECT_EQ(first->ask("s"), "T05");
    {
        Client second(sim.port());
        ASSERT_TRUE(second.connected());
        EXPECT_EQ(second.drain(20000), "<closed>") << "the second client got an answer";
    }
    EXPECT_TRUE(sim.wait_for_stderr("refused a second connection", 20000)) << sim.stderr_so_far();
    EXPECT_EQ(first->cycles(), 1u);
    first.reset(); // dropped without a detach
    EXPECT_TRUE(sim.wait_for_stderr("went away", 20000)) << sim.stderr_so_far();
    Client third(sim.port());
    EXPECT_EQ(third.ask("?"), "T05");
    EXPECT_EQ(third.cycles(), 1u) << "the core ran while nobody was attached";
    third.send_raw(rsp::frame("k"));
    EXPECT_EQ(sim.wait_exit(), 0);
}

// '-' asks for the last reply again, once, and only until GDB has acknowledged it: a '-' after
// the '+' (GDB timing out on a reply already on its way) must not make a second copy that would
// answer GDB's next packet.
TEST(GdbProtocol, ANakResendsTheLastReplyOnlyUntilItIsAcknowledged) {
    Simulator sim(firmware_path("pushlight"));
    Client gdb(sim.port());
    const std::string reply = rsp::frame(rsp::hex_le(gdb.reg(13), 4)); // "m8000000,4": the initial SP
    const auto answer = [&](const std::string &expected) { return gdb.read_bytes(expected.size()); };
    gdb.send_raw(rsp::frame("m8000000,4"));
    EXPECT_EQ(answer("+" + reply), "+" + reply);
    gdb.send_raw("-");
    EXPECT_EQ(answer(reply), reply);
    gdb.send_raw("-");
    EXPECT_EQ(answer(reply), reply) << "not acknowledged yet: sent again";
    gdb.send_raw("+-");
    EXPECT_EQ(gdb.drain(300), "") << "resent after its acknowledgement";
    gdb.send_raw(rsp::frame("?"));
    EXPECT_EQ(answer("+" + rsp::frame("T05")), "+" + rsp::frame("T05")) << "replies out of step";
    // Without acknowledgements a '-' means nothing.
    gdb.send_raw("+" + rsp::frame("QStartNoAckMode"));
    EXPECT_EQ(answer("+" + rsp::frame("OK")), "+" + rsp::frame("OK"));
    gdb.send_raw("-" + rsp::frame("?"));
    EXPECT_EQ(answer(rsp::frame("T05")), rsp::frame("T05"));
    gdb.send_raw(rsp::frame("k"));
    EXPECT_EQ(sim.wait_exit(), 0);
}

// A client that sends and never reads: its replies back up until sending would block. The
// server never waits in send() for good: the client is dropped within the bound and the run goes
// on (another debugger can connect), and a stop signal during the flood still ends the run with
// its outputs written and no temporary file left.
void flood(Client &client, int packets) {
    const std::string request = rsp::frame("m20000000,800"); // 4 KiB of hex each
    for (int i = 0; i < packets; ++i)
        client.send_some(request);
}

TEST(GdbProtocol, AClientThatNeverReadsIsDroppedAndTheRunGoesOn) {
    Simulator sim(firmware_path("pushlight"));
    Client flooder(sim.port(), 4096);
    flood(flooder, 4000);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(sim.wait_for_stderr("dropped the client", 60000)) << sim.stderr_so_far();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(GdbServer::kSendBoundMs / 1000 - 1))
        << "dropped before the bound";
    Client next(sim.port());
    EXPECT_EQ(next.ask("?", 20000), "T05");
    next.send_raw(rsp::frame("k"));
    EXPECT_EQ(sim.wait_exit(), 0);
}

TEST(GdbProtocol, AStopSignalDuringAFloodEndsTheRunWithItsOutputs) {
    const std::string folder = temp_path("flood");
    std::filesystem::create_directories(folder);
    const std::string summary = folder + "/run.json", vcd = folder + "/run.vcd";
    Simulator sim(firmware_path("pushlight"), {"--summary", summary, "--vcd", vcd});
    Client flooder(sim.port(), 4096);
    flood(flooder, 4000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the server is stuck on its sends
    sim.signal(SIGINT);
    EXPECT_EQ(sim.wait_exit(), 0);
    EXPECT_TRUE(std::ifstream(summary).good());
    EXPECT_TRUE(std::ifstream(vcd).good());
    int files = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(folder))
        ++files;
    EXPECT_EQ(files, 2) << "temporary files left in " << folder;
}

} // namespace
} // namespace f4sim::testing
