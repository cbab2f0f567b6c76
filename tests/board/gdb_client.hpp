// The two ends of a debug session for the tests: f4sim run --gdb as a child process, a bare
// protocol client, and Debian's gdb-multiarch in batch mode.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gdb/rsp.hpp"
#include "on_board.hpp"

namespace f4sim::testing {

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
        err_ = err[0];
        if (wait_for_stderr("127.0.0.1:", 20000)) {
            const size_t at = stderr_.find("127.0.0.1:");
            port_ = std::atoi(stderr_.c_str() + at + 10);
        }
        first_lines_ = stderr_;
    }
    ~Simulator() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(err_);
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
    // Waits (up to 20 s) for the process to end; its exit status, -1 if it did not end.
    int wait_exit() {
        for (int i = 0; i < 2000; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    bool running() {
        int status = 0;
        return !exited_ && waitpid(pid_, &status, WNOHANG) == 0;
    }
    // Reads standard error until `text` appears in all of it so far, or `ms` pass: whether it did.
    bool wait_for_stderr(const std::string &text, int ms) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (stderr_.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            pollfd ready{err_, POLLIN, 0};
            if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) <= 0)
                return false;
            char buffer[4096];
            const ssize_t n = read(err_, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            stderr_.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    // Everything it wrote on standard error after the first lines, once it has ended (30 s at most).
    std::string rest_of_stderr() {
        wait_for_stderr(std::string(1, '\0'), 30000); // never appears: reads to the end
        return stderr_.substr(first_lines_.size());
    }
    const std::string &stderr_so_far() const {
        return stderr_;
    }

private:
    pid_t pid_ = -1;
    int err_ = -1;
    int port_ = 0;
    bool exited_ = false;
    std::string stderr_, first_lines_;
};

// A bare protocol client, as GDB is on the wire.
class Client {
public:
    explicit Client(int port, int receive_buffer = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0) // a small window, so that replies back up soon when nothing reads them
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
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
    // Sends what the socket takes at once (a client flooding the server); the bytes sent.
    size_t send_some(const std::string &bytes) {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
    // `count` bytes (fewer if `ms` pass first), then whatever else comes within 200 ms: a reply
    // and anything that follows it where nothing should.
    std::string read_bytes(size_t count, int ms = 20000) {
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
            const std::string more = drain(100);
            bytes += more;
            if (more.find("<closed>") != std::string::npos)
                return bytes;
        }
        return bytes + drain(200);
    }
    // Every byte that arrives until none has for `ms`; "<closed>" once the server closed the
    // connection (after what came before it).
    std::string drain(int ms) {
        std::string bytes;
        for (;;) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, ms) <= 0)
                return bytes;
            char buffer[4096];
            const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return bytes + "<closed>";
            bytes.append(buffer, static_cast<size_t>(n));
        }
    }
    // One reply's payload (acks and console output skipped); "<timeout>" after `ms`.
    std::string receive(int ms = 20000) {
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
    std::string ask(const std::string &payload, int ms = 20000) {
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
            const int c = next(20000);
            if (c < 0)
                return {0, 0};
            if (c != '$')
                continue;
            std::string payload;
            int d;
            while ((d = next(20000)) >= 0 && d != '#')
                payload += static_cast<char>(d);
            next(20000), next(20000);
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

// gdb-multiarch in batch mode on `image`, connected to 127.0.0.1:PORT, running `commands` (one a
// line, from a script file, so that they need no quoting); its whole output.
inline std::string run_gdb(const std::string &image, int port, const std::vector<std::string> &commands,
                           int timeout_s = 60) {
    const std::string script = temp_path("session-" + std::to_string(port) + ".gdb");
    if (FILE *file = std::fopen(script.c_str(), "w")) {
        for (const std::string &command : commands)
            std::fprintf(file, "%s\n", command.c_str());
        std::fclose(file);
    }
    // GDB gives up on a reply after 2 s by default and then reads the late reply as the answer to
    // its next packet ("Invalid remote reply"); a loaded test machine can be that slow.
    const std::string line = "timeout " + std::to_string(timeout_s) +
                             " gdb-multiarch -nx -batch -iex 'set remotetimeout 20' " + image +
                             " -ex 'target remote 127.0.0.1:" + std::to_string(port) + "' -x " + script +
                             " 2>&1";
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

} // namespace f4sim::testing
