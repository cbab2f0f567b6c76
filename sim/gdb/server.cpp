#include "server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "../core/cpu.hpp"
#include "../core/memory.hpp"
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

// One connection: the protocol's framing on the socket, and the commands on the board.
struct GdbServer::Session {
    Board &board;
    int fd;
    Picos end;
    std::function<void()> between_slices;
    std::function<bool()> stop;
    Cpu::DebugControl control;
    Cpu *attached = nullptr;
    bool ack = true;
    std::string last_reply;
    std::string input;
    size_t input_at = 0;
    std::optional<End> ended;

    // ---- the wire ------------------------------------------------------------------------------

    // The next byte from GDB: -1 when none came within `timeout_ms` (negative: wait), -2 when the
    // connection is gone.
    int read_byte(int timeout_ms) {
        if (input_at == input.size()) {
            pollfd ready{fd, POLLIN, 0};
            int got;
            while ((got = poll(&ready, 1, timeout_ms < 0 ? kWaitMs : timeout_ms)) <= 0 && timeout_ms < 0) {
                if (stop && stop()) {
                    ended = End::Stopped;
                    return -2;
                }
            }
            if (got == 0)
                return -1;
            char buffer[4096];
            const ssize_t n = got < 0 ? -1 : recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return -2;
            input.assign(buffer, static_cast<size_t>(n));
            input_at = 0;
        }
        return static_cast<uint8_t>(input[input_at++]);
    }

    void write_all(const std::string &bytes) {
        for (size_t sent = 0; sent < bytes.size();) {
            const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return; // the peer is gone; the next read says so
            sent += static_cast<size_t>(n);
        }
    }

    void reply(const std::string &payload) {
        last_reply = rsp::frame(payload);
        write_all(last_reply);
    }

    // The next packet's payload; a too long one comes back as nothing with `too_long` set. Acks
    // are consumed here; a '-' resends the last reply. Empty optional with `ended` set: gone.
    std::optional<std::string> read_packet(bool &too_long) {
        for (;;) {
            int c = read_byte(-1);
            if (c == -2) {
                ended = ended.value_or(End::Disconnected);
                return std::nullopt;
            }
            if (c == '-' && !last_reply.empty())
                write_all(last_reply);
            if (c != '$')
                continue; // '+', a stray Ctrl-C while halted, line noise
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
                ended = End::Disconnected;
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

    // Memory as the debug port sees it: the memories directly, the peripherals and the core's
    // registers through the bus (with the side effects a read has there), nothing elsewhere.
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
            if (at >= map::kSystemControlBase && at < map::kSystemControlBase + map::kSystemControlSize)
                value = board.cpu_read(at, word ? 4 : 1);
            else if (at < map::kPeripheralBase || !board.bus_read(at, word ? 4 : 1, value))
                return false;
            for (unsigned k = 0; k < (word ? 4u : 1u); ++k)
                bytes[i++] = static_cast<uint8_t>(value >> (8 * k));
        }
        hex = rsp::hex_bytes(bytes.data(), bytes.size());
        return true;
    }

    bool write_memory(uint32_t address, const std::vector<uint8_t> &bytes) {
        bool code = false;
        for (uint32_t i = 0; i < bytes.size(); ++i) {
            const uint32_t at = address + i;
            if (uint8_t *host = board.memory().host(at, 1)) {
                *host = bytes[i];
                code = true; // flash, or RAM that may hold code: translations are redone
            } else if (at >= map::kSystemControlBase &&
                       at < map::kSystemControlBase + map::kSystemControlSize) {
                board.cpu_write(at, 1, bytes[i]);
            } else if (at < map::kPeripheralBase || !board.bus_write(at, 1, bytes[i])) {
                return false;
            }
        }
        if (code)
            cpu().code_changed(address, static_cast<uint32_t>(bytes.size()));
        return true;
    }

    std::string stop_reply() {
        switch (control.reason) {
        case Reason::Breakpoint:
            return "T05swbreak:;";
        case Reason::Watchpoint:
            return "T05watch:" + to_hex(control.hit_address) + ";";
        case Reason::Request:
            return "T02";
        case Reason::Trap:
            return "T05"; // SIGTRAP from the firmware's own BKPT, not one of GDB's breakpoints
        default:
            return "T05";
        }
    }

    static std::string to_hex(uint32_t value) {
        char text[12];
        std::snprintf(text, sizeof text, "%x", value);
        return text;
    }

    // Runs the board until the core halts, GDB interrupts, or the run's end; returns the stop reply.
    std::string resume(bool step) {
        attach(!step); // a continue without breakpoints or watches runs at full speed
        if (step)
            control.stop_at_cycle = cpu().cycles() + 1;
        cpu().debug_resume();
        if (step) {
            board.run_until(board.now() + cycles_to_picos(1, cpu().clock_hz()));
        } else {
            while (!cpu().debug_halted()) {
                if (board.now() >= end) {
                    ended = End::RunEnded;
                    return "W00";
                }
                board.run_until(std::min(end, board.now() + kSlice));
                if (attached != &cpu()) // the firmware reset the system: breakpoints go on the new core
                    attach();
                if (between_slices)
                    between_slices();
                if (stop && stop()) {
                    ended = End::Stopped;
                    return {};
                }
                const int c = read_byte(0);
                if (c == -2) {
                    ended = ended.value_or(End::Disconnected);
                    return {};
                }
                if (c == kInterrupt)
                    cpu().debug_halt(Reason::Request);
            }
        }
        if (!cpu().debug_halted())
            cpu().debug_halt(Reason::Step);
        // The hook stays until the next continue: adding or removing it retranslates all code,
        // which would make every step take tens of milliseconds.
        control.stop_at_cycle = UINT64_MAX;
        return stop_reply();
    }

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
        } else if (type == '2') {
            auto &watches = control.watches;
            const auto found = std::find_if(watches.begin(), watches.end(), [&](const Cpu::DebugWatch &w) {
                return w.address == address && w.length == kind;
            });
            if (insert) {
                const uint8_t *host = board.memory().host(address, kind);
                if (kind == 0 || kind > kMaxWatchLength || !board.memory().is_ram(address, kind))
                    return error_reply(0x16); // RAM only: GDB then watches by stepping
                if (watches.size() >= kMaxWatches)
                    return error_reply(0x1c);
                if (found == watches.end())
                    watches.push_back({address, kind, std::vector<uint8_t>(host, host + kind)});
            } else if (found != watches.end()) {
                watches.erase(found);
            }
        } else {
            return ""; // read and access watchpoints: not offered
        }
        attach();
        return "OK";
    }

    std::string monitor(const std::string &hex) {
        const auto bytes = rsp::parse_hex_bytes(hex);
        if (!bytes)
            return error_reply(1);
        const std::string command(bytes->begin(), bytes->end());
        auto say = [&](const std::string &text) { reply("O" + rsp::hex_bytes(text)); };
        if (command == "reset" || command == "reset halt") {
            board.reset();
            attach();
            cpu().debug_halt(Reason::Request);
            say("f4sim: system reset; the core is halted at the reset vector\n");
        } else if (command == "time") {
            say("f4sim: " + format_time(board.now()) + " s simulated, " + std::to_string(cpu().cycles()) +
                " cycles, " + std::to_string(cpu().instructions()) + " instructions\n");
        } else if (command == "help") {
            say("monitor reset   reset the whole board and halt at the reset vector\n"
                "monitor time    simulated time and the core's cycle count\n");
        } else {
            say("f4sim: unknown monitor command \"" + command + "\" (try monitor help)\n");
        }
        return "OK";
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
                   ";qXfer:features:read+;swbreak+;hwbreak+;QStartNoAckMode+";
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

    // The reply to one packet; nothing for a kill.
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
};

// With `start_running` the firmware runs while the server waits, and GDB's connection halts it
// where it is, as a probe attaching to a running board does.
GdbServer::End GdbServer::serve(bool start_running, Picos end, std::function<void()> between_slices) {
    pollfd waiting{listener_, POLLIN, 0};
    while (poll(&waiting, 1, start_running ? 0 : kWaitMs) <= 0) {
        if (stop_requested && stop_requested())
            return End::Stopped;
        if (!start_running)
            continue;
        if (board_.now() >= end)
            return End::RunEnded;
        board_.run_until(std::min(end, board_.now() + kSlice));
        if (between_slices)
            between_slices();
    }
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(std::string("no connection from GDB: ") + std::strerror(errno));
    const int yes = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    Session session{board_, fd, end, std::move(between_slices), stop_requested, {}, nullptr, true, {},
                    {},     0,  {}};
    session.attach();
    session.cpu().debug_halt(start_running ? Reason::Request : Reason::None);
    while (!session.ended) {
        bool too_long = false;
        const auto packet = session.read_packet(too_long);
        if (!packet)
            break;
        const std::optional<std::string> answer =
            too_long ? std::optional<std::string>(error_reply(1)) : session.handle(*packet);
        if (answer)
            session.reply(*answer);
    }
    board_.cpu().attach_debugger(nullptr);
    board_.cpu().debug_resume();
    close(fd);
    return session.ended.value_or(End::Disconnected);
}

} // namespace f4sim
