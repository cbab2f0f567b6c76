// The HTTP and WebSocket server behind `f4sim run --web`: it serves the page built into the program
// and carries frames from the board to every open tab and the tabs' inputs back. Its network work
// runs on a thread of its own, so the simulation never waits on a socket; the two meet only in
// publish() (a frame out) and the `accept` callback (a message in).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace f4sim {

// One file of the page, compiled into the program (page_files.cpp is generated from sim/web/page/).
struct PageFile {
    std::string_view path; // "/index.html"
    std::string_view type; // its Content-Type
    std::string_view body;
};
// The page's files; the list ends at an entry with an empty path.
extern const PageFile kPageFiles[];

class WebServer {
public:
    // Called on the server's thread with each text message a tab sends; false (with `error` saying
    // why) closes that tab's connection as one that sent a bad message.
    using Accept = std::function<bool(const std::string &message, std::string &error)>;

    explicit WebServer(Accept accept);
    ~WebServer();
    WebServer(const WebServer &) = delete;
    WebServer &operator=(const WebServer &) = delete;

    // Listens on 127.0.0.1:port (0 picks a free one) and starts serving; returns the port. Throws
    // std::runtime_error saying why it could not.
    int listen(int port);

    // Sends `frame` to every open WebSocket. `first` goes to each new one before anything else.
    void publish(std::string frame);
    void set_greeting(std::string first);
    // Open WebSockets, and how many have opened since the start.
    int viewers() const {
        return viewers_;
    }
    int opened() const {
        return opened_;
    }

    // The largest message a tab may send; a longer one closes its connection.
    static constexpr size_t kMessageLimit = 64 * 1024;
    // Frames queued for one tab that does not read them; beyond this its connection is closed
    // (a tab that stopped reading would otherwise grow the server's memory without end).
    static constexpr size_t kQueueLimit = 256;

    struct Impl;

private:
    // Before impl_: the sessions the server's shutdown ends still count themselves out.
    std::atomic<int> viewers_{0}, opened_{0};
    std::unique_ptr<Impl> impl_;
};

} // namespace f4sim
