#include "gdb_points.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "board/board.hpp"
#include "core/elf_image.hpp"
#include "gdb/rsp.hpp"
#include "gdb/server.hpp"

namespace {

// A protocol client without acknowledgements, as GDB is once it has switched them off.
class Wire {
public:
    explicit Wire(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to the GDB server");
        const int yes = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    }
    ~Wire() {
        close(fd_);
    }
    void tell(const std::string &payload) {
        const std::string framed = f4sim::rsp::frame(payload);
        send(fd_, framed.data(), framed.size(), MSG_NOSIGNAL);
    }
    std::string ask(const std::string &payload) {
        tell(payload);
        std::string reply;
        for (;;) {
            char c;
            if (recv(fd_, &c, 1, 0) != 1)
                throw std::runtime_error("the GDB server went away");
            if (c == '+' || (reply.empty() && c != '$'))
                continue;
            reply += c;
            if (reply.size() >= 3 && reply[reply.size() - 3] == '#')
                return reply.substr(1, reply.size() - 4);
        }
    }

private:
    int fd_ = -1;
};

} // namespace

int gdb_points(const std::string &image) {
    using namespace f4sim;
    try {
        const ElfImage elf = ElfImage::load_file(image);
        Board board(elf);
        board.run_for(2 * kPicosPerSecond); // a translation cache full of the image's code
        GdbServer server(board);
        const int port = server.listen(0);
        std::atomic<bool> give_up{false};
        server.stop_requested = [&give_up] { return give_up.load(); };
        std::thread serving([&] { server.serve(false, kNever); });
        double pairs_per_s[2] = {0, 0};
        double step_ms = 0;
        try {
            Wire gdb(port);
            gdb.ask("QStartNoAckMode");
            char code[40], data[40];
            std::snprintf(code, sizeof code, "0,%x,2", elf.symbol("main")->address & ~1u);
            std::snprintf(data, sizeof data, "2,%x,4", map::kSramBase + 0x100);
            const char *points[] = {code, data};
            constexpr int kPairs = 20000;
            for (int kind = 0; kind < 2; ++kind) {
                const auto start = std::chrono::steady_clock::now();
                for (int i = 0; i < kPairs; ++i)
                    if (gdb.ask(std::string("Z") + points[kind]) != "OK" || gdb.ask(std::string("z") + points[kind]) != "OK")
                        throw std::runtime_error("a breakpoint or watchpoint was refused");
                pairs_per_s[kind] =
                    kPairs / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
            gdb.ask(std::string("Z") + code);
            const auto start = std::chrono::steady_clock::now();
            gdb.ask("vCont;s"); // the first with the hook: the image's code is translated again
            step_ms = 1e3 * std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            gdb.tell("k");
        } catch (...) {
            give_up = true;
            serving.join();
            throw;
        }
        serving.join();
        std::printf("gdb       breakpoint insert+remove %8.0f pairs/s, watchpoint %8.0f pairs/s (over the "
                    "protocol, after 2 s of %s); first step after them %.2f ms\n",
                    pairs_per_s[0], pairs_per_s[1], image.substr(image.find_last_of('/') + 1).c_str(), step_ms);
        return 0;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench: gdb: %s\n", error.what());
        return 1;
    }
}
