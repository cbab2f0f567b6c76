#include "server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "../core/cpu.hpp"
#include "../core/memory.hpp"
#include "../core/semihosting.hpp"
#include "../core/text.hpp"
#include "rsp.hpp"

namespace f4sim {

namespace {

using Reason = Cpu::DebugControl::Reason;

// The registers in the order GDB numbers them (the regnum of the target description).
struct RegisterInfo {
    std::string name;
    int unicorn;
    unsigned bytes;
    const char *type;
    int feature; // index into kFeatures
};

const char *const kFeatures[] = {"org.gnu.gdb.arm.m-profile", "org.gnu.gdb.arm.vfp",
                                 "org.gnu.gdb.arm.m-system", "org.f4kit.m-masks"};

const std::vector<RegisterInfo> &registers() {
    static const std::vector<RegisterInfo> table = [] {
        std::vector<RegisterInfo> r;
        for (int i = 0; i < 13; ++i)
            r.push_back({"r" + std::to_string(i), UC_ARM_REG_R0 + i, 4, "uint32", 0});
        r.push_back({"sp", UC_ARM_REG_SP, 4, "data_ptr", 0});
        r.push_back({"lr", UC_ARM_REG_LR, 4, "uint32", 0});
        r.push_back({"pc", UC_ARM_REG_PC, 4, "code_ptr", 0});
        r.push_back({"xpsr", UC_ARM_REG_XPSR, 4, "uint32", 0});
        for (int i = 0; i < 16; ++i)
            r.push_back({"d" + std::to_string(i), UC_ARM_REG_D0 + i, 8, "ieee_double", 1});
        r.push_back({"fpscr", UC_ARM_REG_FPSCR, 4, "int", 1});
        r.push_back({"msp", UC_ARM_REG_MSP, 4, "data_ptr", 2});
        r.push_back({"psp", UC_ARM_REG_PSP, 4, "data_ptr", 2});
        for (const auto &[name, id] : {std::pair{"primask", UC_ARM_REG_PRIMASK},
                                       {"basepri", UC_ARM_REG_BASEPRI},
                                       {"faultmask", UC_ARM_REG_FAULTMASK},
                                       {"control", UC_ARM_REG_CONTROL}})
            r.push_back({name, id, 4, "uint32", 3});
        return r;
    }();
    return table;
}

constexpr size_t kMaxBreakpoints = 64, kMaxWatches = 16, kMaxWatchLength = 64;
constexpr Picos kSlice = 1'000'000'000; // 1 ms of simulated time between looks for a Ctrl-C
constexpr int kInterrupt = 0x03;
constexpr int kWaitMs = 100; // how often a wait for GDB looks at stop_requested

std::string error_reply(int code) {
    char text[4];
    std::snprintf(text, sizeof text, "E%02x", code & 0xFF);
    return text;
}

} // namespace

const std::string &GdbServer::target_xml() {
    static const std::string xml = [] {
        std::string text = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
                           "<target version=\"1.0\">\n<architecture>arm</architecture>\n";
        int open = -1;
        for (size_t n = 0; n < registers().size(); ++n) {
            const RegisterInfo &r = registers()[n];
            if (r.feature != open) {
                if (open >= 0)
                    text += "</feature>\n";
                text += std::string("<feature name=\"") + kFeatures[r.feature] + "\">\n";
                open = r.feature;
            }
            text += "  <reg name=\"" + r.name + "\" bitsize=\"" + std::to_string(8 * r.bytes) +
                    "\" regnum=\"" + std::to_string(n) + "\" type=\"" + r.type + "\"" +
                    (r.feature == 1   ? " group=\"float\""
                     : r.feature >= 2 ? " group=\"system\""
                                      : "") +
                    "/>\n";
        }
        return text + "</feature>\n</target>\n";
    }();
    return xml;
}

GdbServer::GdbServer(Board &board) : board_(board) {}

GdbServer::~GdbServer() {
    if (listener_ >= 0)
        close(listener_);
}

int GdbServer::listen(int port) {
    if (port < 0 || port > 65535)
        throw std::runtime_error("GDB port " + std::to_string(port) + " is not a TCP port (0 to 65535)");
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0)
        throw std::runtime_error(std::string("cannot open a socket: ") + std::strerror(errno));
    const int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                                 std::strerror(errno));
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

namespace {

// Keeps simulated time from running ahead of the wall clock while the core runs, as a plain run
// with a person at a serial line does; started again at each resume (a halted core loses no time).
class Pacer {
public:
    explicit Pacer(bool on) : on_(on) {}
    void restart(Picos now) {
        sim_start_ = now;
        wall_start_ = std::chrono::steady_clock::now();
    }
    // How long to wait before simulating on (0 when not ahead).
    int ahead_ms(Picos now) const {
        if (!on_)
            return 0;
        const auto simulated = std::chrono::duration<double>(to_seconds(now - sim_start_));
        const auto wall = std::chrono::steady_clock::now() - wall_start_;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(simulated - wall).count();
        return ms > 0 ? static_cast<int>(std::min<long long>(ms, kWaitMs)) : 0;
    }

private:
    bool on_;
    Picos sim_start_ = 0;
    std::chrono::steady_clock::time_point wall_start_;
};

// A connection that arrives while another debugger is attached: closed at once, and said why.
void refuse(int listener) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    std::fprintf(stderr,
                 "f4sim: GDB: refused a second connection (from port %d): one debugger at a time, and "
                 "one is attached\n",
                 ntohs(peer.sin_port));
    close(fd);
}

const char *fault_words(uint32_t cfsr, uint32_t hfsr, std::string &text) {
    static const struct {
        uint32_t bit;
        const char *word;
    } kCfsr[] = {{1u << 0, "IACCVIOL (instruction fetch from a no-execute region)"},
                 {1u << 1, "DACCVIOL (data access the MPU forbids)"},
                 {1u << 3, "MUNSTKERR (MPU fault unstacking)"},
                 {1u << 4, "MSTKERR (MPU fault stacking)"},
                 {1u << 5, "MLSPERR (MPU fault in lazy FP stacking)"},
                 {1u << 7, "MMARVALID (MMFAR holds the address)"},
                 {1u << 8, "IBUSERR (instruction fetch bus error)"},
                 {1u << 9, "PRECISERR (precise data bus error)"},
                 {1u << 10, "IMPRECISERR (imprecise data bus error)"},
                 {1u << 11, "UNSTKERR (bus fault unstacking)"},
                 {1u << 12, "STKERR (bus fault stacking)"},
                 {1u << 13, "LSPERR (bus fault in lazy FP stacking)"},
                 {1u << 15, "BFARVALID (BFAR holds the address)"},
                 {1u << 16, "UNDEFINSTR (undefined instruction)"},
                 {1u << 17, "INVSTATE (Thumb bit clear)"},
                 {1u << 18, "INVPC (bad EXC_RETURN)"},
                 {1u << 19, "NOCP (coprocessor denied)"},
                 {1u << 24, "UNALIGNED (unaligned access trapped)"},
                 {1u << 25, "DIVBYZERO (division by zero trapped)"}},
      kHfsr[] = {{1u << 1, "VECTTBL (vector table read failed)"},
                 {1u << 30, "FORCED (a configurable fault escalated)"},
                 {1u << 31, "DEBUGEVT (debug event)"}};
    for (const auto &bit : kCfsr)
        if (cfsr & bit.bit)
            text += std::string("  CFSR ") + bit.word + "\n";
    for (const auto &bit : kHfsr)
        if (hfsr & bit.bit)
            text += std::string("  HFSR ") + bit.word + "\n";
    return text.c_str();
}

} // namespace

// One connection: the protocol's framing on the socket, and the commands on the board.
struct GdbServer::Session {
    Session(Board &board, int fd, int listener, Picos end, const std::function<void()> &between_slices,
            const std::function<bool()> &stop, bool paced)
        : board(board), fd(fd), listener(listener), end(end), between_slices(between_slices), stop(stop),
          pacer(paced) {}
    Board &board;
    int fd;
    int listener;
    Picos end;
    const std::function<void()> &between_slices;
    const std::function<bool()> &stop;
    Pacer pacer;
    Cpu::DebugControl control{};
    Cpu *attached = nullptr;
    bool ack = true;
    std::string last_reply;
    bool reply_acked = true; // GDB's '+' for the last reply came: a later '-' is not about it
    std::string input;
    size_t input_at = 0;
    std::optional<End> ended;

    // ---- the wire ------------------------------------------------------------------------------

    // Waits up to `timeout_ms` for bytes from GDB (refusing any other client meanwhile): true when
    // there are some, or the connection has gone (the read then says so).
    bool wait_input(int timeout_ms) {
        pollfd ready[2] = {{fd, POLLIN, 0}, {listener, POLLIN, 0}};
        for (;;) {
            const int got = poll(ready, 2, timeout_ms);
            if (got > 0 && (ready[1].revents & POLLIN)) {
                refuse(listener);
                if (!(ready[0].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
            }
            return got > 0 && (ready[0].revents & (POLLIN | POLLHUP | POLLERR));
        }
    }

    // The next byte from GDB: -1 when none came within `timeout_ms` (negative: wait), -2 when the
    // connection is gone or the run is to stop.
    int read_byte(int timeout_ms) {
        if (input_at == input.size()) {
            bool ready;
            while (!(ready = wait_input(timeout_ms < 0 ? kWaitMs : timeout_ms)) && timeout_ms < 0) {
                if (stop && stop()) {
                    ended = End::Stopped;
                    return -2;
                }
            }
            if (!ready)
                return -1;
            char buffer[4096];
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                return -1;
            if (n <= 0)
                return -2;
            input.assign(buffer, static_cast<size_t>(n));
            input_at = 0;
        }
        return static_cast<uint8_t>(input[input_at++]);
    }

    // Sends without ever blocking for long: a client that takes nothing for kSendBoundMs is dropped
    // (the run goes on), and a stop request is looked at all the while.
    bool write_all(const std::string &bytes) {
        int waited = 0;
        for (size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                waited = 0;
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                ended = End::Disconnected; // the peer is gone
                return false;
            }
            if (stop && stop()) {
                ended = End::Stopped;
                return false;
            }
            if (waited >= kSendBoundMs) {
                std::fprintf(stderr, "f4sim: GDB: dropped the client: it read nothing for %d s\n",
                             kSendBoundMs / 1000);
                ended = End::Disconnected;
                return false;
            }
            pollfd writable{fd, POLLOUT, 0};
            poll(&writable, 1, kWaitMs);
            waited += kWaitMs;
        }
        return true;
    }

    void reply(const std::string &payload) {
        last_reply = rsp::frame(payload);
        reply_acked = !ack;
        write_all(last_reply);
    }

    // Console output GDB prints (while it waits for a stop reply, or for a monitor command's end).
    void say(const std::string &text) {
        constexpr size_t kChunk = rsp::kMaxPacket / 4; // hex doubles it: well inside GDB's packets
        for (size_t at = 0; at < text.size(); at += kChunk)
            write_all(rsp::frame("O" + rsp::hex_bytes(text.substr(at, kChunk))));
    }

    // The next packet's payload; a too long one comes back as nothing with `too_long` set. Acks
    // are consumed here; a '-' resends the last reply if GDB has not acknowledged it yet (a late
    // '-' would make a second copy that GDB takes as the answer to its next packet). Empty
    // optional with `ended` set: gone.
    std::optional<std::string> read_packet(bool &too_long) {
        for (;;) {
            int c = read_byte(-1);
            if (c == -2) {
                ended = ended.value_or(End::Disconnected);
                return std::nullopt;
            }
            if (c == '+')
                reply_acked = true;
            if (c == '-' && ack && !reply_acked && !last_reply.empty())
                write_all(last_reply);
            if (c != '$')
                continue; // acks, a stray Ctrl-C while halted, line noise
            std::string payload;
            too_long = false;
            while ((c = read_byte(-1)) >= 0 && c != '#') {
                if (payload.size() < rsp::kMaxPacket)
                    payload += static_cast<char>(c);
                else
                    too_long = true;
            }
            const int high = c == '#' ? read_byte(-1) : -2;
            const int low = high >= 0 ? read_byte(-1) : -2;
            if (low < 0) {
                ended = ended.value_or(End::Disconnected);
                return std::nullopt;
            }
            const auto sum = rsp::parse_hex(std::string{static_cast<char>(high), static_cast<char>(low)});
            if (ack && !too_long && (!sum || *sum != rsp::checksum(payload))) {
                write_all("-");
                continue;
            }
            if (ack)
                write_all("+");
            return payload;
        }
    }

    // ---- the target --------------------------------------------------------------------------

    Cpu &cpu() {
        return board.cpu();
    }

    // A system reset gives the board a fresh core: the debugger's hook goes onto it.
    void attach(bool may_remove = false) {
        attached = &cpu();
        cpu().attach_debugger(&control, may_remove);
    }

    std::string read_register(size_t n) {
        const RegisterInfo &r = registers()[n];
        return r.bytes == 8 ? rsp::hex_le(cpu().reg64(r.unicorn), 8) : rsp::hex_le(cpu().reg(r.unicorn), 4);
    }

    bool write_register(size_t n, const std::string &hex) {
        const RegisterInfo &r = registers()[n];
        const auto value = rsp::parse_hex_le(hex, r.bytes);
        if (!value)
            return false;
        if (r.bytes == 8)
            cpu().set_reg64(r.unicorn, *value);
        else
            cpu().set_reg(r.unicorn, static_cast<uint32_t>(r.unicorn == UC_ARM_REG_PC ? *value | 1 : *value));
        return true;
    }

    // Memory as the debug port sees it: the memories directly, everything else through the board's
    // debugger path (the bus's side effects, none of the firmware's warnings), nothing elsewhere.
    bool read_memory(uint32_t address, uint32_t length, std::string &hex) {
        std::vector<uint8_t> bytes(length);
        for (uint32_t i = 0; i < length;) {
            const uint32_t at = address + i;
            if (const uint8_t *host = board.memory().host(at, 1)) {
                bytes[i++] = *host;
                continue;
            }
            const bool word = (at & 3) == 0 && length - i >= 4;
            uint32_t value = 0;
            if (at < map::kPeripheralBase || !board.debug_read(at, word ? 4 : 1, value))
                return false;
            for (unsigned k = 0; k < (word ? 4u : 1u); ++k)
                bytes[i++] = static_cast<uint8_t>(value >> (8 * k));
        }
        hex = rsp::hex_bytes(bytes.data(), bytes.size());
        return true;
    }

    bool write_memory(uint32_t address, const std::vector<uint8_t> &bytes) {
        board.end_plans(); // a quiet DMA plan may have read the bytes about to change
        bool code = false, answered = true;
        for (uint32_t i = 0; i < bytes.size() && answered; ++i) {
            const uint32_t at = address + i;
            if (uint8_t *host = board.memory().host(at, 1)) {
                *host = bytes[i];
                code = true; // flash, or RAM that may hold code: translations are redone
            } else {
                answered = at >= map::kPeripheralBase && board.debug_write(at, 1, bytes[i]);
            }
        }
        if (code)
            cpu().code_changed(address, static_cast<uint32_t>(bytes.size()));
        cpu().refresh_watches(); // the debugger's own writes are no watch hits
        return answered;
    }

    static std::string to_hex(uint32_t value) {
        char text[12];
        std::snprintf(text, sizeof text, "%x", value);
        return text;
    }

    // The end of the run as GDB's "exited with code N": the status of a semihosting exit, else 0.
    std::string exit_reply() {
        const Semihosting *host = board.config().semihosting;
        const int status = host && cpu().exited() ? host->exit_status().value_or(0) : 0;
        char text[8];
        std::snprintf(text, sizeof text, "W%02x", status & 0xFF);
        return text;
    }

    // A fault from an undefined instruction or state is SIGILL to GDB, any other SIGSEGV.
    std::string fault_signal() {
        const uint32_t cfsr = cpu().fault_status().cfsr;
        return cfsr & (1u << 16 | 1u << 17 | 1u << 19) ? "04" : "0b";
    }

    std::string stop_reply() {
        using Kind = Cpu::DebugWatch::Kind;
        switch (control.reason) {
        case Reason::Breakpoint:
            return "T05swbreak:;";
        case Reason::Watchpoint:
            return std::string("T05") +
                   (control.hit_kind == Kind::Write  ? "watch"
                    : control.hit_kind == Kind::Read ? "rwatch"
                                                     : "awatch") +
                   ":" + to_hex(control.hit_address) + ";";
        case Reason::Request:
            return "T02";
        case Reason::Fault:
            return "T" + fault_signal();
        case Reason::Lockup:
            return "T0b";
        default:
            return "T05"; // a step, or SIGTRAP from the firmware's own BKPT
        }
    }

    // What GDB's console shows with a stop it could not explain by itself.
    void announce_stop() {
        if (control.reason == Reason::Watchpoint && !control.hit_by_core)
            say("f4sim: " + hex32(control.hit_address) +
                " was written by a DMA stream (or an exception entry's stacking), not by an instruction\n");
        if (control.reason == Reason::Fault || control.reason == Reason::Lockup)
            say(std::string("f4sim: ") +
                (control.reason == Reason::Lockup ? "the core locked up: " : "the core faulted: ") +
                cpu().fault_report() + " (monitor fault decodes the fault registers)\n");
    }

    // The core stopped by itself in a way only the board sees: locked up, or parked in a fault
    // handler (a handler that is an endless loop).
    void halt_if_stuck() {
        if (cpu().debug_halted())
            return;
        const Cpu::State state = cpu().state();
        if (state == Cpu::State::Locked)
            cpu().debug_halt(Reason::Lockup);
        else if (state == Cpu::State::Faulted && cpu().parked())
            cpu().debug_halt(Reason::Fault);
    }

    // Runs the board until the core halts (a breakpoint, a watch, the step's end, a fault, GDB's
    // Ctrl-C) or the run's end; returns the stop reply, nothing when the session ended.
    std::optional<std::string> resume(bool step, uint32_t range_start = 0, uint32_t range_end = 0) {
        control.stepping = step;
        control.range_start = range_start;
        control.range_end = range_end;
        attach(!step); // a continue without breakpoints or watches runs at full speed
        const bool stuck = cpu().state() == Cpu::State::Locked;
        cpu().debug_resume();
        if (stuck)
            cpu().debug_halt(Reason::Lockup); // nothing runs on a locked-up core
        pacer.restart(board.now());
        while (!cpu().debug_halted()) {
            if (board.now() >= end || cpu().exited()) { // exited: the firmware's semihosting exit
                ended = End::RunEnded;
                return exit_reply();
            }
            board.run_until(std::min(end, board.now() + kSlice));
            if (attached != &cpu()) // the firmware reset the system: the hook goes on the new core
                attach(!step);
            if (between_slices)
                between_slices();
            if (stop && stop()) {
                ended = End::Stopped;
                return std::nullopt;
            }
            halt_if_stuck();
            const int c = read_byte(pacer.ahead_ms(board.now()));
            if (c == -2) {
                ended = ended.value_or(End::Disconnected);
                return std::nullopt;
            }
            if (c == kInterrupt)
                cpu().debug_halt(Reason::Request);
        }
        // The hook stays until the next continue: adding or removing it retranslates all code,
        // which would make every step take tens of milliseconds.
        control.stepping = false;
        control.range_start = control.range_end = 0;
        announce_stop();
        return stop_reply();
    }

    // Breakpoints and watches are lists the hook looks at: inserting or removing one touches no
    // translation (the hook itself comes or goes at the next resume), so it takes microseconds
    // whatever unicorn has translated.
    std::string set_point(bool insert, const std::string &args) {
        // "TYPE,ADDR,KIND"
        if (args.size() < 2 || args[1] != ',')
            return error_reply(1);
        const char type = args[0];
        const size_t comma = args.find(',', 2);
        const auto range = rsp::parse_range(args.substr(2));
        if (!range || comma == std::string::npos)
            return error_reply(1);
        const uint32_t address = range->first, kind = range->second;
        if (type == '0' || type == '1') {
            auto &points = control.breakpoints;
            const auto found = std::find(points.begin(), points.end(), address & ~1u);
            if (insert && found == points.end()) {
                if (points.size() >= kMaxBreakpoints)
                    return error_reply(0x1c);
                points.push_back(address & ~1u);
            } else if (!insert && found != points.end()) {
                points.erase(found);
            }
            return "OK";
        }
        if (type < '2' || type > '4')
            return ""; // not offered
        using Kind = Cpu::DebugWatch::Kind;
        const Kind watch_kind = type == '2' ? Kind::Write : type == '3' ? Kind::Read : Kind::Access;
        auto &watches = control.watches;
        const auto found = std::find_if(watches.begin(), watches.end(), [&](const Cpu::DebugWatch &w) {
            return w.address == address && w.length == kind && w.kind == watch_kind;
        });
        if (insert) {
            const uint8_t *host = board.memory().host(address, kind);
            if (kind == 0 || kind > kMaxWatchLength || !board.memory().is_ram(address, kind))
                return error_reply(0x16); // RAM only: GDB then watches by stepping
            if (watches.size() >= kMaxWatches)
                return error_reply(0x1c);
            if (found == watches.end())
                watches.push_back({address, kind, watch_kind, std::vector<uint8_t>(host, host + kind)});
        } else if (found != watches.end()) {
            watches.erase(found);
        }
        return "OK";
    }

    std::string monitor(const std::string &hex) {
        const auto bytes = rsp::parse_hex_bytes(hex);
        if (!bytes)
            return error_reply(1);
        const std::string command(bytes->begin(), bytes->end());
        if (command == "reset" || command == "reset halt") {
            board.reset();
            attach();
            cpu().debug_halt(Reason::Request);
            say("f4sim: system reset; the core is halted at the reset vector. GDB still shows the "
                "registers it read before: `maintenance flush register-cache` reads them again\n");
        } else if (command == "time") {
            say("f4sim: " + format_time(board.now()) + " s simulated, " + std::to_string(cpu().cycles()) +
                " cycles, " + std::to_string(cpu().instructions()) + " instructions\n");
        } else if (command == "fault") {
            say(fault_text());
        } else if (command == "peripheral" || command.rfind("peripheral ", 0) == 0) {
            const std::string name = command.size() > 11 ? command.substr(11) : "";
            if (const auto report = board.peripheral_report(name)) {
                say(*report);
            } else {
                std::string names;
                for (const std::string &known : board.peripheral_names())
                    names += " " + known;
                say((name.empty() ? "f4sim: monitor peripheral NAME, NAME one of:"
                                  : "f4sim: no peripheral \"" + name + "\"; the board has:") +
                    names + "\n");
            }
        } else if (command == "help") {
            say("monitor reset   reset the whole board and halt at the reset vector\n"
                "monitor time    simulated time and the core's cycle count\n"
                "monitor fault   the core's state and its fault registers (CFSR, HFSR, MMFAR, BFAR) in words\n"
                "monitor peripheral NAME\n"
                "                a peripheral's registers with their fields (TIM2, USART3, RCC, ...), read\n"
                "                without side effects\n");
        } else {
            say("f4sim: unknown monitor command \"" + command + "\" (try monitor help)\n");
        }
        return "OK";
    }

    std::string fault_text() {
        const FaultStatus &status = cpu().fault_status();
        const Cpu::State state = cpu().state();
        std::string text = std::string("f4sim: the core is ") +
                           (state == Cpu::State::Locked    ? "locked up"
                            : state == Cpu::State::Faulted ? "in a fault handler"
                                                           : "not faulted") +
                           "\n";
        if (!cpu().fault_report().empty())
            text += "  first fault: " + cpu().fault_report() + "\n";
        text += "  CFSR " + hex32(status.cfsr) + "  HFSR " + hex32(status.hfsr) + "  MMFAR " +
                hex32(status.mmfar) + "  BFAR " + hex32(status.bfar) + "\n";
        fault_words(status.cfsr, status.hfsr, text);
        return text;
    }

    std::string read_features(const std::string &args) {
        // "target.xml:OFFSET,LENGTH"
        const std::string prefix = "target.xml:";
        if (args.compare(0, prefix.size(), prefix) != 0)
            return "E00";
        const auto range = rsp::parse_range(args.substr(prefix.size()));
        if (!range)
            return error_reply(1);
        const std::string &xml = target_xml();
        if (range->first >= xml.size())
            return "l";
        const std::string part =
            xml.substr(range->first, std::min<size_t>(range->second, rsp::kMaxPacket - 1));
        return (range->first + part.size() >= xml.size() ? "l" : "m") + part;
    }

    std::string query(const std::string &packet) {
        if (packet.rfind("qSupported", 0) == 0)
            return "PacketSize=" + to_hex(rsp::kMaxPacket) +
                   ";qXfer:features:read+;swbreak+;hwbreak+;QStartNoAckMode+;vContSupported+";
        if (packet.rfind("qXfer:features:read:", 0) == 0)
            return read_features(packet.substr(20));
        if (packet == "qAttached")
            return "1";
        if (packet == "qC")
            return "QC1";
        if (packet == "qfThreadInfo")
            return "m1";
        if (packet == "qsThreadInfo")
            return "l";
        if (packet == "qSymbol::")
            return "OK";
        if (packet.rfind("qRcmd,", 0) == 0)
            return monitor(packet.substr(6));
        return "";
    }

    // "vCont;ACTION[:THREAD][;ACTION...]": one thread, so the first action is the core's.
    std::optional<std::string> vcont(const std::string &args) {
        if (args == "?")
            return "vCont;c;C;s;S;t;r";
        if (args.empty() || args[0] != ';')
            return error_reply(1);
        std::string action = args.substr(1, args.find(';', 1) - 1);
        action = action.substr(0, action.find(':'));
        if (action.empty())
            return error_reply(1);
        switch (action[0]) {
        case 'c':
        case 'C':
            return resume(false);
        case 's':
        case 'S':
            return resume(true);
        case 't':
            cpu().debug_halt(Reason::Request);
            return "T02";
        case 'r': {
            const auto range = rsp::parse_range(action.substr(1));
            if (!range)
                return error_reply(1);
            return resume(true, range->first, range->second);
        }
        default:
            return error_reply(1);
        }
    }

    // The reply to one packet; nothing for a kill or when the session ended.
    std::optional<std::string> handle(const std::string &packet) {
        if (packet.empty())
            return "";
        const std::string args = packet.substr(1);
        switch (packet[0]) {
        case '?':
            return stop_reply();
        case 'g': {
            std::string all;
            for (size_t n = 0; n < registers().size(); ++n)
                all += read_register(n);
            return all;
        }
        case 'G': {
            size_t at = 0;
            for (size_t n = 0; n < registers().size(); ++n) {
                const size_t width = 2 * registers()[n].bytes;
                if (at + width > args.size() ||
                    !rsp::parse_hex_le(args.substr(at, width), registers()[n].bytes))
                    return error_reply(1);
                at += width;
            }
            at = 0;
            for (size_t n = 0; n < registers().size(); at += 2 * registers()[n].bytes, ++n)
                write_register(n, args.substr(at, 2 * registers()[n].bytes));
            return "OK";
        }
        case 'p': {
            const auto n = rsp::parse_hex(args);
            if (!n || *n >= registers().size())
                return error_reply(0);
            return read_register(*n);
        }
        case 'P': {
            const size_t equals = args.find('=');
            const auto n = rsp::parse_hex(args.substr(0, equals));
            if (equals == std::string::npos || !n || *n >= registers().size() ||
                !write_register(*n, args.substr(equals + 1)))
                return error_reply(1);
            return "OK";
        }
        case 'm': {
            const auto range = rsp::parse_range(args);
            if (!range || range->second > rsp::kMaxPacket / 2)
                return error_reply(1);
            std::string hex;
            return read_memory(range->first, range->second, hex) ? hex : error_reply(0x0e);
        }
        case 'M':
        case 'X': {
            const size_t colon = args.find(':');
            const auto range = rsp::parse_range(args.substr(0, colon));
            if (colon == std::string::npos || !range)
                return error_reply(1);
            std::optional<std::vector<uint8_t>> bytes;
            if (packet[0] == 'M') {
                bytes = rsp::parse_hex_bytes(args.substr(colon + 1));
            } else if (auto raw = rsp::unescape_binary(args.substr(colon + 1))) {
                bytes.emplace(raw->begin(), raw->end());
            }
            if (!bytes || bytes->size() != range->second)
                return error_reply(1);
            return write_memory(range->first, *bytes) ? "OK" : error_reply(0x0e);
        }
        case 'c':
        case 's':
            if (!args.empty()) { // resume at an address
                const auto address = rsp::parse_hex(args);
                if (!address || *address > 0xFFFFFFFFu)
                    return error_reply(1);
                cpu().set_reg(UC_ARM_REG_PC, static_cast<uint32_t>(*address) | 1);
            }
            return resume(packet[0] == 's');
        case 'v':
            if (packet.rfind("vCont", 0) == 0)
                return vcont(packet.substr(5));
            return "";
        case 'Z':
        case 'z':
            return set_point(packet[0] == 'Z', args);
        case 'H':
        case 'T':
            return "OK";
        case 'D':
            ended = End::Detached;
            return "OK";
        case 'k':
            ended = End::Killed;
            return std::nullopt;
        case 'q':
            return query(packet);
        case 'Q':
            if (packet == "QStartNoAckMode") {
                reply("OK");
                ack = false;
                return std::nullopt;
            }
            return "";
        default:
            return ""; // not supported: GDB then does without it
        }
    }

    End run() {
        while (!ended) {
            bool too_long = false;
            const auto packet = read_packet(too_long);
            if (!packet)
                break;
            const std::optional<std::string> answer =
                too_long ? std::optional<std::string>(error_reply(1)) : handle(*packet);
            if (answer)
                reply(*answer);
        }
        return ended.value_or(End::Disconnected);
    }
};

// With the firmware running, the server waits for GDB between slices of the run, and GDB's
// connection halts the core where it is, as a probe attaching to a running board does.
GdbServer::End GdbServer::serve(bool start_running, Picos end, std::function<void()> between_slices,
                                bool paced) {
    bool running = start_running;
    Pacer pacer(paced);
    for (;;) {
        pacer.restart(board_.now());
        pollfd waiting{listener_, POLLIN, 0};
        int wait_ms = running ? 0 : kWaitMs;
        while (poll(&waiting, 1, wait_ms) <= 0) {
            if (stop_requested && stop_requested())
                return End::Stopped;
            if (!running)
                continue;
            if (board_.now() >= end || board_.cpu().exited())
                return End::RunEnded;
            board_.run_until(std::min(end, board_.now() + kSlice));
            if (between_slices)
                between_slices();
            wait_ms = pacer.ahead_ms(board_.now());
        }
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue; // the client went again before it was taken
        const int yes = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        Session session(board_, fd, listener_, end, between_slices, stop_requested, paced);
        session.attach(true);
        session.cpu().debug_halt(running ? Reason::Request : Reason::None);
        const End ended = session.run();
        board_.cpu().attach_debugger(nullptr);
        board_.cpu().debug_resume();
        close(fd);
        switch (ended) {
        case End::Detached:
            running = true; // as a board runs on when the probe lets go
            break;
        case End::Disconnected:
            running = start_running;
            break;
        default:
            return ended;
        }
        std::fprintf(stderr, "f4sim: GDB %s; the firmware %s, and another debugger may connect\n",
                     ended == End::Detached ? "detached" : "went away",
                     running ? "runs on" : "waits halted");
    }
}

} // namespace f4sim
