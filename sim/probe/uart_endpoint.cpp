#include "uart_endpoint.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

#include "../board/board.hpp"
#include "../periph/usart.hpp"
#include "output_file.hpp"

namespace f4sim {

namespace {

// The terminal's settings before stdio went raw, for restore_terminal().
// Standard input's file status flags too: the descriptor is shared with the shell, which must not
// get it back non-blocking.
struct termios saved_terminal;
volatile sig_atomic_t terminal_saved = 0;
int saved_stdin_flags = -1;

int set_nonblocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    return flags;
}

// Reads whatever `fd` has; false at end of input (or when the other side has gone for good).
bool drain(int fd, std::string &bytes) {
    char chunk[256];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            bytes.append(chunk, static_cast<size_t>(n));
            continue;
        }
        if (n == 0)
            return false;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == EIO;
    }
}

// Writes one byte. A reader that does not keep up (a full pseudo-terminal, a terminal that is
// non-blocking with standard input) loses it, as on a wire; any other failure is its errno.
int write_byte(int fd, const uint8_t byte) {
    for (;;) {
        if (::write(fd, &byte, 1) == 1)
            return 0;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EIO ? 0 : errno;
    }
}

class NoEndpoint : public UartEndpoint {
public:
    explicit NoEndpoint(Usart &usart) : UartEndpoint(usart) {}
    bool read_available(std::string &) override {
        return false;
    }
};

// The user's terminal: typed bytes go to the board, the board's bytes to the screen. A terminal
// goes raw (no line editing, no echo) but keeps Ctrl-C as the way to stop the run; piped input
// is read as it is.
class StdioEndpoint : public UartEndpoint {
public:
    explicit StdioEndpoint(Usart &usart) : UartEndpoint(usart) {
        if (isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved_terminal) == 0) {
            terminal_saved = 1;
            terminal_ = true;
            std::fprintf(stderr, "f4sim: %s on this terminal%s; Ctrl-C ends\n", usart.name().c_str(),
                         usart.number() == 3 ? " (19200 8N1)" : "");
            struct termios raw = saved_terminal;
            raw.c_iflag &=
                ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
            raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
            raw.c_cflag = (raw.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8;
            raw.c_cc[VMIN] = 1;
            raw.c_cc[VTIME] = 0;
            tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        }
        saved_stdin_flags = set_nonblocking(STDIN_FILENO);
        std::atexit(restore_terminal);
        usart.on_transmit.push_back([](const UartByte &byte) {
            if (byte.framing_error || stdout_error())
                return;
            // What --watch printed is buffered on stdout: it goes first, so the lines keep their order.
            if (std::fflush(stdout) != 0)
                note_stdout_error(errno);
            else if (const int error = write_byte(STDOUT_FILENO, static_cast<uint8_t>(byte.value)))
                note_stdout_error(error);
        });
    }
    ~StdioEndpoint() override {
        restore_terminal();
    }
    int fd() const override {
        return STDIN_FILENO;
    }
    bool input_can_end() const override {
        return !terminal_;
    }
    // A terminal never ends (Ctrl-D is a byte like any other here; a hang-up stops the run).
    bool read_available(std::string &bytes) override {
        return drain(STDIN_FILENO, bytes) || terminal_;
    }

private:
    bool terminal_ = false;
};

// A pseudo-terminal: its slave side (/dev/pts/N) is what picocom or screen opens. The board keeps
// the slave open itself, in raw mode, so the line exists (and does not echo) before anyone connects.
class PtyEndpoint : public UartEndpoint {
public:
    explicit PtyEndpoint(Usart &usart) : UartEndpoint(usart) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            throw std::runtime_error(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
        const char *name = ptsname(master_);
        if (!name)
            throw std::runtime_error(std::string("cannot name the pseudo-terminal: ") + std::strerror(errno));
        path_ = name;
        slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY);
        if (slave_ < 0)
            throw std::runtime_error(path_ + ": " + std::strerror(errno));
        struct termios raw;
        if (tcgetattr(slave_, &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(slave_, TCSANOW, &raw);
        }
        set_nonblocking(master_);
        std::fprintf(stderr, "f4sim: %s on %s\n", usart.name().c_str(), path_.c_str());
        usart.on_transmit.push_back([this](const UartByte &byte) {
            if (!byte.framing_error)
                write_byte(master_, static_cast<uint8_t>(byte.value)); // with nobody connected, lost
        });
    }
    ~PtyEndpoint() override {
        if (slave_ >= 0)
            ::close(slave_);
        if (master_ >= 0)
            ::close(master_);
    }
    int fd() const override {
        return master_;
    }
    bool read_available(std::string &bytes) override {
        drain(master_, bytes);
        return true; // a client may connect (again) at any time
    }

private:
    int master_ = -1, slave_ = -1;
    std::string path_;
};

// Everything the USART transmits, byte for byte, into a file.
class FileEndpoint : public UartEndpoint {
public:
    FileEndpoint(Usart &usart, const std::string &path) : UartEndpoint(usart), file_(path) {
        usart.on_transmit.push_back([this](const UartByte &byte) {
            if (!byte.framing_error)
                file_.put(static_cast<char>(byte.value & 0xFF));
        });
    }
    bool read_available(std::string &) override {
        return false;
    }
    void finish() override {
        file_.commit();
    }

private:
    OutputFile file_;
};

} // namespace

void restore_terminal() {
    if (terminal_saved)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    if (saved_stdin_flags >= 0)
        fcntl(STDIN_FILENO, F_SETFL, saved_stdin_flags);
}

std::optional<UartEndpointConfig> parse_uart_endpoint(const std::string &text) {
    using Kind = UartEndpointConfig::Kind;
    if (text == "stdio")
        return UartEndpointConfig{Kind::Stdio, ""};
    if (text == "pty")
        return UartEndpointConfig{Kind::Pty, ""};
    if (text == "none")
        return UartEndpointConfig{Kind::None, ""};
    if (text.rfind("file:", 0) == 0)
        return text.size() > 5 ? std::optional<UartEndpointConfig>({Kind::File, text.substr(5)})
                               : std::nullopt;
    // Anything else is a file name, unless it looks like "kind:argument" with a kind we do not know.
    const size_t colon = text.find(':');
    if (text.empty() || (colon != std::string::npos && text.find('/') > colon))
        return std::nullopt;
    return UartEndpointConfig{Kind::File, text};
}

std::unique_ptr<UartEndpoint> UartEndpoint::open(const UartEndpointConfig &config, Usart &usart) {
    using Kind = UartEndpointConfig::Kind;
    std::unique_ptr<UartEndpoint> endpoint;
    switch (config.kind) {
    case Kind::Stdio:
        endpoint = std::make_unique<StdioEndpoint>(usart);
        break;
    case Kind::Pty:
        endpoint = std::make_unique<PtyEndpoint>(usart);
        break;
    case Kind::File:
        endpoint = std::make_unique<FileEndpoint>(usart, config.path);
        break;
    default:
        endpoint = std::make_unique<NoEndpoint>(usart);
        break;
    }
    if (config.live())
        usart.connect_line();
    return endpoint;
}

UartEndpoint::UartEndpoint(Usart &usart) : usart_(usart) {
    usart.on_transmit.push_back([this](const UartByte &byte) { last_traffic_ = byte.end; });
    usart.on_receive.push_back([this](const UartByte &byte) { last_traffic_ = byte.end; });
}

bool UartEndpoint::input_done(Picos now) const {
    return input_can_end() && !input_open_ && held_.empty() && usart_.line_backlog() == 0 &&
           now - last_traffic_ >= kQuietAfterInput;
}

void UartEndpoint::poll_input() {
    if (input_open_)
        input_open_ = read_available(held_);
    if (held_.empty() || !usart_.receiver_on())
        return;
    usart_.send(held_, usart_.board().now());
    held_.clear();
}

} // namespace f4sim
