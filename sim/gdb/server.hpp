// A GDB remote-protocol server for the virtual board: gdb-multiarch connects with
// `target remote :PORT` and sees the core as through a board's debug probe. While the core is
// halted nothing on the board moves; it runs only on GDB's continue or step.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "../board/board.hpp"

namespace f4sim {

class GdbServer {
public:
    enum class End { Killed, Detached, Disconnected, RunEnded, Stopped };

    explicit GdbServer(Board &board);
    ~GdbServer();
    GdbServer(const GdbServer &) = delete;
    GdbServer &operator=(const GdbServer &) = delete;

    // Listens on 127.0.0.1 only (the protocol has no authentication); port 0 picks a free one.
    // Returns the port; throws std::runtime_error saying why it could not.
    int listen(int port);

    // Serves one debugger at a time until one kills the run, simulated time reaches `end`, or
    // stop_requested. With `start_running` the core runs until GDB connects (which halts it);
    // after a detach it runs on, after a dropped connection it runs or waits as `start_running`
    // says, and another debugger may connect. A second connection while one is served is refused.
    // `between_slices` runs between the slices of a run (the UART endpoints' input); `paced`
    // keeps simulated time from running ahead of the wall clock (a person at a serial line).
    End serve(bool start_running, Picos end, std::function<void()> between_slices = {}, bool paced = false);

    // A client that reads nothing of a reply for this long is dropped.
    static constexpr int kSendBoundMs = 10'000;

    // Looked at while waiting and between slices of a run: true ends the session (End::Stopped),
    // as a SIGINT to f4sim does, so that its outputs are still written.
    std::function<bool()> stop_requested;

    // The target description GDB reads (a Cortex-M4 with its FPU).
    static const std::string &target_xml();

private:
    struct Session;
    Board &board_;
    int listener_ = -1;
};

} // namespace f4sim
