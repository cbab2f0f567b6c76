#include "qemu_peer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "core/elf_image.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// One QEMU, paused at reset, with its human monitor on a socket of a directory of its own.
class Qemu {
public:
    Qemu(const std::string &elf, bool icount) {
        char pattern[] = "/tmp/f4sim_qemu_XXXXXX";
        if (!mkdtemp(pattern))
            return;
        dir_ = pattern;
        const std::string socket_path = dir_ + "/monitor";
        const std::string monitor = "unix:" + socket_path + ",server=on,wait=off";
        pid_ = fork();
        if (pid_ == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0), dup2(null, 1), dup2(null, 2);
            // -icount shift=0: one instruction per nanosecond of QEMU's virtual clock, counted
            // exactly (its deterministic mode, the peer of the board's counting).
            if (icount)
                execlp("qemu-system-arm", "qemu-system-arm", "-M", "netduinoplus2", "-kernel", elf.c_str(),
                       "-display", "none", "-serial", "null", "-monitor", monitor.c_str(), "-S", "-icount",
                       "shift=0", nullptr);
            else
                execlp("qemu-system-arm", "qemu-system-arm", "-M", "netduinoplus2", "-kernel", elf.c_str(),
                       "-display", "none", "-serial", "null", "-monitor", monitor.c_str(), "-S", nullptr);
            _exit(127);
        }
        for (int attempt = 0; pid_ > 0 && attempt < 200 && fd_ < 0; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
            if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
                fd_ = fd;
            else
                close(fd);
        }
        if (fd_ >= 0)
            reply(); // the banner
    }
    ~Qemu() {
        if (fd_ >= 0)
            close(fd_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) {
            unlink((dir_ + "/monitor").c_str());
            rmdir(dir_.c_str());
        }
    }
    Qemu(const Qemu &) = delete;
    Qemu &operator=(const Qemu &) = delete;

    bool ready() const {
        return fd_ >= 0;
    }
    // CPU time of all of QEMU's threads so far (their scheduler statistics, in nanoseconds).
    double cpu_seconds() const {
        double total = 0;
        const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        if (DIR *dir = opendir(tasks.c_str())) {
            while (const dirent *entry = readdir(dir)) {
                if (entry->d_name[0] == '.')
                    continue;
                if (FILE *file = std::fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r")) {
                    unsigned long long ns = 0;
                    if (std::fscanf(file, "%llu", &ns) == 1)
                        total += static_cast<double>(ns) / 1e9;
                    std::fclose(file);
                }
            }
            closedir(dir);
        }
        return total;
    }
    std::string command(const std::string &line) {
        const std::string text = line + "\n";
        if (write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return {};
        return reply();
    }

private:
    std::string reply() {
        std::string text;
        char buffer[4096];
        while (text.find("(qemu) ") == std::string::npos) {
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, static_cast<size_t>(n));
        }
        return text;
    }
    std::string dir_;
    pid_t pid_ = -1;
    int fd_ = -1;
};

std::optional<uint32_t> hex_after(const std::string &text, const std::string &key) {
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return std::nullopt;
    return static_cast<uint32_t>(std::strtoul(text.c_str() + at + key.size(), nullptr, 16));
}

std::optional<uint32_t> word_at(Qemu &qemu, uint32_t address) {
    char line[64];
    std::snprintf(line, sizeof line, "xp /1wx 0x%08x", address);
    return hex_after(qemu.command(line), ": ");
}

// Loop passes per wall second and per CPU second of QEMU's threads, from a counter that steps by
// one each pass: the best of three windows of 0.4 s, as the board's figures are the best of three
// runs.
struct Rate {
    double wall = 0, cpu = 0;
};
std::optional<Rate> passes_per_second(const std::string &elf, bool icount,
                                      const std::function<std::optional<uint32_t>(Qemu &)> &counter) {
    Qemu qemu(elf, icount);
    if (!qemu.ready())
        return std::nullopt;
    qemu.command("cont");
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // past the clock set-up
    std::optional<Rate> best;
    auto first = counter(qemu);
    auto t1 = Clock::now();
    double cpu1 = qemu.cpu_seconds();
    for (int window = 0; window < 3 && first; ++window) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const auto second = counter(qemu);
        const auto t2 = Clock::now();
        const double cpu2 = qemu.cpu_seconds();
        if (!second)
            return std::nullopt;
        const auto passes = static_cast<double>(static_cast<uint32_t>(*second - *first));
        const Rate rate{passes / std::chrono::duration<double>(t2 - t1).count(),
                        cpu2 > cpu1 ? passes / (cpu2 - cpu1) : 0};
        if (!best)
            best = rate;
        best->wall = std::max(best->wall, rate.wall);
        best->cpu = std::max(best->cpu, rate.cpu);
        first = second, t1 = t2, cpu1 = cpu2;
    }
    return best;
}

// Wall time from the start of `elf` until the word at `counter` reads 0xFFFFFFFF.
std::optional<double> delay_wall_seconds(const std::string &elf, bool icount, uint32_t counter) {
    Qemu qemu(elf, icount);
    if (!qemu.ready())
        return std::nullopt;
    const auto start = Clock::now();
    qemu.command("cont");
    for (;;) {
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        if (word_at(qemu, counter) == 0xFFFFFFFFu)
            return wall;
        if (wall > 60)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool installed() {
    return std::system("command -v qemu-system-arm >/dev/null 2>&1") == 0;
}

} // namespace

struct QemuWindows::State {
    std::unique_ptr<Qemu> qemu;
    std::function<std::optional<uint32_t>(Qemu &)> counter;
};

QemuWindows::QemuWindows(const std::string &firmware_dir, bool store_loop, bool icount) : state_(new State) {
    if (!installed())
        return;
    try {
        const std::string elf = firmware_dir + (store_loop ? "/tests/busyloop.elf" : "/tests/spinloop.elf");
        if (store_loop) {
            const auto passes = f4sim::ElfImage::load_file(elf).symbol("busyloop_passes");
            if (!passes)
                return; // not the busyloop this bench knows: no QEMU figures
            state_->counter = [address = passes->address](Qemu &q) { return word_at(q, address); };
        } else {
            state_->counter = [](Qemu &q) { return hex_after(q.command("info registers"), "R00="); };
        }
        state_->qemu = std::make_unique<Qemu>(elf, icount);
        if (!state_->qemu->ready()) {
            state_->qemu.reset();
            return;
        }
        // Past the clock set-up, then held until the first window.
        state_->qemu->command("cont");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        state_->qemu->command("stop");
    } catch (const std::exception &) {
        state_->qemu.reset();
    }
}

QemuWindows::~QemuWindows() {
    delete state_;
}

std::optional<double> QemuWindows::next() {
    if (!state_->qemu)
        return std::nullopt;
    Qemu &qemu = *state_->qemu;
    const auto first = state_->counter(qemu);
    const double cpu1 = qemu.cpu_seconds();
    qemu.command("cont");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    qemu.command("stop");
    const double cpu2 = qemu.cpu_seconds();
    const auto second = state_->counter(qemu);
    if (!first || !second || cpu2 <= cpu1)
        return std::nullopt;
    return 4.0 * static_cast<uint32_t>(*second - *first) / (cpu2 - cpu1); // four instructions a pass
}

QemuFigures qemu_peer(const std::string &firmware_dir, const std::string &fixture_dir) {
    QemuFigures figures;
    if (!installed()) {
        std::printf("qemu      qemu-system-arm is not installed: no peer figures\n");
        return figures;
    }
    const char *board = "QEMU 7.2 netduinoplus2";
    const char *modes[] = {"plain", "-icount shift=0"};
    // Instructions per wall second and per CPU second: the board counts the same instructions of
    // the same loops.
    auto report = [&](const char *label, std::optional<Rate> passes, bool icount, int per_pass,
                      std::optional<double> &cpu_rate) {
        std::optional<double> rate;
        if (passes) {
            rate = passes->wall * per_pass;
            cpu_rate = passes->cpu * per_pass;
            std::printf("qemu      %-26s on %s, %-15s: %7.0f M instructions/s (%6.2fx real time at 168 MHz, "
                        "one cycle each), %7.0f M per CPU second\n",
                        label, board, modes[icount], *rate / 1e6, *rate / 168e6, *cpu_rate / 1e6);
        } else {
            std::printf("qemu      %-26s on %s, %-15s: no figure (QEMU did not answer)\n", label, board,
                        modes[icount]);
        }
        return rate;
    };
    try {
        const std::string busyloop = firmware_dir + "/tests/busyloop.elf";
        const auto image = f4sim::ElfImage::load_file(busyloop);
        const uint32_t passes = image.symbol("busyloop_passes").value().address;
        for (bool icount : {false, true}) {
            // ldr, adds, str, b per pass; spinloop: adds, eors, adds, b with the pass count in r0.
            figures.store[icount] =
                report("store loop (busyloop)",
                       passes_per_second(busyloop, icount, [&](Qemu &q) { return word_at(q, passes); }),
                       icount, 4, figures.store_cpu[icount]);
            figures.registers[icount] = report(
                "register loop (spinloop)",
                passes_per_second(firmware_dir + "/tests/spinloop.elf", icount,
                                  [](Qemu &q) { return hex_after(q.command("info registers"), "R00="); }),
                icount, 4, figures.registers_cpu[icount]);
        }
        // Delay's count is the word at SP + 4 (the stack starts at 0x20002000, 8 bytes reserved); it
        // reads 0xFFFFFFFF once the loop has ended.
        for (bool icount : {false, true}) {
            if (const auto wall = delay_wall_seconds(fixture_dir + "/delay_1e8.elf", icount, 0x20001FFC))
                std::printf("qemu      Delay(100000000) on %s, %-15s: %.1f ms wall\n", board, modes[icount],
                            *wall * 1e3);
            else
                std::printf("qemu      Delay(100000000) on %s, %-15s: no figure (QEMU did not answer)\n",
                            board, modes[icount]);
        }
        std::printf("qemu      pushlight, lineecho, dualvolt and pulsebank do not run on %s (no RCC, GPIO, "
                    "ADC or DMA model there)\n",
                    board);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "bench: %s\n", error.what());
        figures.failed = true;
    }
    return figures;
}
