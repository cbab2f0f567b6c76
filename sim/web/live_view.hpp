// The board as the page sees it: what the probes observe, gathered between frames (at most about 60
// a second of wall-clock time), and the inputs the page sends, applied between slices of the run
// through the same calls --pin, --send and --analog make. It runs the board itself, paced to the wall
// clock or as fast as the host allows, paused or not, as the page asks.
//
// Every tab drives the same board: a press in one tab is a press for all, and the last input sent
// (from any tab) is the one that holds. Each frame carries the inputs' state, so every tab shows it.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "../board/board.hpp"
#include "../periph/dac.hpp"
#include "../periph/usart.hpp"
#include "../probe/analog_trace.hpp"
#include "server.hpp"

namespace f4sim {

// One thing a tab asks for.
struct WebInput {
    enum class Kind { Button, Reset, Pause, Pace, Send, Analog } kind = Kind::Button;
    bool on = false;   // Button: pressed; Pause: paused; Pace: paced to the wall clock
    int usart = 3;     // Send
    std::string text;  // Send: the bytes, as typed
    PinId pin{};       // Analog
    double volts = 0;  // Analog
};

// A tab's message as an input, or why it is not one. `analog_pins` are the pins with a slider.
std::variant<WebInput, std::string> parse_web_input(const std::string &message,
                                                    const std::vector<PinId> &analog_pins);

class LiveView {
public:
    // `analog_pins`: the pins the page offers sliders for (their sources, if any, already set).
    LiveView(Board &board, std::string image_name, std::vector<PinId> analog_pins);
    LiveView(const LiveView &) = delete;
    LiveView &operator=(const LiveView &) = delete;

    // The server's callback (its thread): queues a valid input, refuses anything else.
    bool accept(const std::string &message, std::string &error);

    // What a tab gets first: the image, the LEDs, the sliders.
    std::string greeting() const;

    // Waits for the first tab, then runs the board until `end` (kNever: for ever) or until `stop`
    // says so, publishing frames to
    // `server`. `between_slices` runs between slices (the serial endpoints' input).
    void run(WebServer &server, Picos end, const std::function<bool()> &stop,
             const std::function<void()> &between_slices);

    static constexpr double kFrameSeconds = 1.0 / 60;
    // A pin's changes sent with one frame; beyond this the frame says only how many there were and
    // the time the pin was high (a 105 kHz PWM is shown as a band, as a scope's persistence would).
    static constexpr size_t kEdgesPerFrame = 64;
    // Scope points (each the lowest and highest value in its slot) per channel and frame, about.
    static constexpr size_t kScopePoints = 240;

private:
    struct PinFrame {
        Level level = Level::Floating, at_start = Level::Floating;
        Picos since = 0;     // the start of the current level (or of the frame)
        Picos high = 0;      // time high in this frame
        size_t changes = 0;  // in this frame
        std::vector<std::pair<Picos, Level>> edges;
    };
    struct ScopeFrame {
        struct Point {
            Picos at;
            double low, high;
        };
        std::vector<Point> points;
        bool on = false;
        double volts = 0;
    };
    struct Console {
        std::string fresh, history; // since the last frame; the last kHistory bytes
        double baud = 0;
        size_t dropped = 0;
        bool used = false;
    };
    static constexpr size_t kHistory = 16 * 1024;

    void pin_change(const PinChange &change);
    void dac_change(const DacOutputChange &change);
    void apply(const WebInput &input);
    std::string frame(double speed, bool full);
    void start_frame();

    Board &board_;
    std::string image_name_;
    std::vector<PinId> analog_pins_;

    std::mutex lock_; // guards inputs_ (the server's thread adds, the run takes)
    std::condition_variable arrived_;
    std::deque<WebInput> inputs_;

    bool paused_ = false, paced_ = true, button_ = false;
    Picos frame_start_ = 0, slot_ = 1'000'000'000 / kScopePoints;
    std::vector<PinFrame> pins_;
    std::vector<bool> moved_;
    std::array<ScopeFrame, 2> dac_;
    AnalogTrace dac_figures_;
    std::array<Console, 7> consoles_;
    size_t warnings_sent_ = 0;
    int resets_ = 0;
};

} // namespace f4sim
