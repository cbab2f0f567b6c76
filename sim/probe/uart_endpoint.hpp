// The far end of a USART's serial line on the command line: the user's terminal (stdio), a
// pseudo-terminal for picocom or screen (pty), a file that collects what the board sends, or nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "../core/time.hpp"

namespace f4sim {

class Usart;

struct UartEndpointConfig {
    enum class Kind { None, Stdio, Pty, File } kind = Kind::None;
    std::string path; // File only
    bool live() const {
        return kind == Kind::Stdio || kind == Kind::Pty;
    }
};

// "stdio", "pty", "none", "file:PATH" or a plain file name. Empty on anything else ("bogus:/x").
std::optional<UartEndpointConfig> parse_uart_endpoint(const std::string &text);

class UartEndpoint {
public:
    // Opens the endpoint and attaches it to `usart`: transmitted bytes go out to it, and bytes read
    // from it go onto the USART's RX line. Throws std::runtime_error with a one-line reason.
    static std::unique_ptr<UartEndpoint> open(const UartEndpointConfig &config, Usart &usart);
    virtual ~UartEndpoint() = default;

    // Descriptor to wait on for input, or -1 (also once the input has ended).
    int input_fd() const {
        return input_open_ ? fd() : -1;
    }
    // Moves what has arrived on the input onto the RX line, starting now. Bytes typed before the
    // USART's receiver runs are held until it does (nobody can type that fast on a real board).
    void poll_input();
    // Input that can end (a pipe or file on standard input) has ended, every byte of it is on the
    // line, and the line has been quiet both ways for kQuietAfterInput since: the run is over.
    bool input_done(Picos now) const;
    static constexpr Picos kQuietAfterInput = 100'000'000'000; // 100 ms
    // Completes the output (a file is put in place); throws std::runtime_error on a write error.
    virtual void finish() {}

protected:
    explicit UartEndpoint(Usart &usart);
    // Standard input that is not a terminal ends; a terminal or a pseudo-terminal never does.
    virtual bool input_can_end() const {
        return false;
    }
    virtual int fd() const {
        return -1;
    }
    // Reads what is available without blocking; false once the input has ended.
    virtual bool read_available(std::string &bytes) = 0;
    Usart &usart_;

private:
    std::string held_;
    bool input_open_ = true;
    Picos last_traffic_ = 0; // the end of the last frame either way
};

// Puts the terminal back as it was (from a signal handler too: async-signal-safe).
void restore_terminal();

} // namespace f4sim
