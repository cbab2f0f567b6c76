#include "live_view.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <nlohmann/json.hpp>

#include "../core/cpu.hpp"
#include "../probe/summary.hpp"

namespace f4sim {

using json = nlohmann::json;

namespace {

constexpr Picos kSlice = 1'000'000'000; // 1 ms of simulated time between looks at the page's inputs
constexpr int kLeds[] = {12, 13, 14, 15}; // PD12..PD15: green, orange, red, blue
constexpr PinId kButton{0, 0};          // PA0

const char *level_text(Level level) {
    return level == Level::High ? "1" : level == Level::Low ? "0" : "z";
}

json optional_number(const std::optional<double> &value) {
    return value ? json(*value) : json(nullptr);
}

} // namespace

std::variant<WebInput, std::string> parse_web_input(const std::string &message,
                                                    const std::vector<PinId> &analog_pins) {
    const json parsed = json::parse(message, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::string("a message that is not a JSON object");
    if (parsed.size() != 1)
        return std::string("a message with other than one input");
    // Keep the iterator alive: a binding to `*parsed.items().begin()` would outlive the proxy it
    // refers to.
    const auto only = parsed.begin();
    const std::string key = only.key();
    const json &value = only.value();
    auto flag = [&](WebInput::Kind kind) -> std::variant<WebInput, std::string> {
        if (!value.is_boolean())
            return "\"" + key + "\" without true or false";
        WebInput input;
        input.kind = kind;
        input.on = value.get<bool>();
        return input;
    };
    if (key == "button")
        return flag(WebInput::Kind::Button);
    if (key == "pause")
        return flag(WebInput::Kind::Pause);
    if (key == "reset")
        return flag(WebInput::Kind::Reset);
    if (key == "pace") {
        if (value != "wall" && value != "fast")
            return std::string("\"pace\" other than \"wall\" or \"fast\"");
        WebInput input;
        input.kind = WebInput::Kind::Pace;
        input.on = value == "wall";
        return input;
    }
    if (key == "send") {
        if (!value.is_object() || !value.contains("usart") || !value.contains("text") ||
            !value["usart"].is_number_integer() || !value["text"].is_string())
            return std::string("\"send\" without a USART number and a text");
        WebInput input;
        input.kind = WebInput::Kind::Send;
        input.usart = value["usart"].get<int>();
        if (input.usart < 1 || input.usart > 6)
            return "\"send\" to USART" + std::to_string(input.usart) + " (1 to 6)";
        input.text = value["text"].get<std::string>();
        return input;
    }
    if (key == "analog") {
        if (!value.is_object() || !value.contains("pin") || !value.contains("volts") || !value["pin"].is_string() ||
            !value["volts"].is_number())
            return std::string("\"analog\" without a pin and volts");
        WebInput input;
        input.kind = WebInput::Kind::Analog;
        const auto pin = parse_pin(value["pin"].get<std::string>());
        if (!pin || std::find(analog_pins.begin(), analog_pins.end(), *pin) == analog_pins.end())
            return "\"analog\" on " + value["pin"].get<std::string>() + ", which has no slider";
        input.pin = *pin;
        input.volts = value["volts"].get<double>();
        if (!(input.volts >= 0 && input.volts <= kVref))
            return std::string("\"analog\" outside 0 to 3.0 V");
        return input;
    }
    return "an unknown input \"" + key + "\"";
}

LiveView::LiveView(Board &board, std::string image_name, std::vector<PinId> analog_pins)
    : board_(board), image_name_(std::move(image_name)), analog_pins_(std::move(analog_pins)),
      pins_(kPinCount), moved_(kPinCount, false), dac_figures_(board.dac()) {
    for (auto &pin : pins_)
        pin.edges.reserve(kEdgesPerFrame);
    for (auto &channel : dac_)
        channel.points.reserve(2 * kScopePoints);
    board_.trace().listeners.push_back([this](const PinChange &change) { pin_change(change); });
    board_.dac().listeners.push_back([this](const DacOutputChange &change) { dac_change(change); });
    for (int number = 1; number <= 6; ++number)
        board_.usart(number).on_transmit.push_back([this, number](const UartByte &byte) {
            Console &console = consoles_[number];
            console.used = true;
            console.baud = byte.baud;
            if (byte.framing_error)
                return; // a break carries no character
            if (console.fresh.size() < kHistory)
                console.fresh += static_cast<char>(byte.value);
            else
                ++console.dropped;
            console.history += static_cast<char>(byte.value);
            if (console.history.size() > 2 * kHistory)
                console.history.erase(0, console.history.size() - kHistory);
        });
    start_frame();
}

bool LiveView::accept(const std::string &message, std::string &error) {
    auto parsed = parse_web_input(message, analog_pins_);
    if (auto *why = std::get_if<std::string>(&parsed)) {
        error = *why;
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (inputs_.size() >= 1024) {
            error = "inputs faster than the board takes them";
            return false;
        }
        inputs_.push_back(std::get<WebInput>(std::move(parsed)));
    }
    arrived_.notify_one();
    return true;
}

std::string LiveView::greeting() const {
    json sliders = json::array();
    for (PinId pin : analog_pins_) {
        const AnalogSource *source = board_.analog_source(pin);
        sliders.push_back({{"pin", pin_name(pin)},
                           {"volts", source ? source->volts_at(board_.now()) : 0.0},
                           {"source", source ? describe(*source) : std::string("none")}});
    }
    return json{{"hello", image_name_}, {"vref", kVref}, {"sliders", sliders},
                {"frame", kFrameSeconds}, {"drivers", "every tab drives the same board; the last input holds"}}
        .dump();
}

void LiveView::start_frame() {
    frame_start_ = board_.now();
    for (int index = 0; index < kPinCount; ++index) {
        PinFrame &pin = pins_[index];
        pin.level = pin.at_start = board_.trace().level(PinId::from_index(index));
        pin.since = frame_start_;
        pin.high = 0;
        pin.changes = 0;
        pin.edges.clear();
    }
    for (int channel = 0; channel < 2; ++channel) {
        dac_[channel].points.clear();
        dac_[channel].on = board_.dac().enabled(channel + 1);
        dac_[channel].volts = board_.dac().volts(channel + 1);
    }
    for (Console &console : consoles_) {
        console.fresh.clear();
        console.dropped = 0;
    }
}

void LiveView::pin_change(const PinChange &change) {
    PinFrame &pin = pins_[change.pin.index()];
    if (pin.level == Level::High)
        pin.high += change.time - std::max(pin.since, frame_start_);
    pin.level = change.level;
    pin.since = change.time;
    moved_[change.pin.index()] = true;
    if (++pin.changes <= kEdgesPerFrame)
        pin.edges.emplace_back(change.time, change.level);
}

void LiveView::dac_change(const DacOutputChange &change) {
    ScopeFrame &channel = dac_[change.channel - 1];
    channel.on = change.enabled;
    channel.volts = change.volts;
    const double volts = change.enabled ? change.volts : 0;
    auto &points = channel.points;
    // One point per slot of the frame: a wave faster than the slots shows as the band it spans.
    // The slots are sized from the frame before; a longer frame may use up to twice as many.
    if (!points.empty() && (change.time - points.back().at < slot_ || points.size() >= 2 * kScopePoints)) {
        points.back().low = std::min(points.back().low, volts);
        points.back().high = std::max(points.back().high, volts);
        return;
    }
    points.push_back({change.time, volts, volts});
}

void LiveView::apply(const WebInput &input) {
    switch (input.kind) {
    case WebInput::Kind::Button:
        // The board's button pulls PA0 up to 3 V while pressed; its resistor holds it low otherwise.
        button_ = input.on;
        board_.drive(kButton, input.on ? Level::High : Level::Low);
        break;
    case WebInput::Kind::Reset:
        if (input.on) {
            board_.reset();
            ++resets_;
        }
        break;
    case WebInput::Kind::Pause:
        paused_ = input.on;
        break;
    case WebInput::Kind::Pace:
        paced_ = input.on;
        break;
    case WebInput::Kind::Send:
        board_.usart(input.usart).send(input.text, board_.now());
        break;
    case WebInput::Kind::Analog:
        board_.set_analog(input.pin, AnalogSource{AnalogSource::Kind::Volts, input.volts, input.volts});
        break;
    }
}

std::string LiveView::frame(double speed, bool full) {
    const Picos now = board_.now();
    const Picos span = std::max<Picos>(now - frame_start_, 1);
    const Cpu &cpu = board_.cpu();
    json out;
    out["t"] = to_seconds(now);
    out["from"] = to_seconds(frame_start_);
    out["speed"] = speed;
    out["state"] = state_name(cpu.state());
    if (cpu.state() == Cpu::State::Faulted || cpu.state() == Cpu::State::Locked)
        out["fault"] = cpu.fault_report();
    out["paused"] = paused_;
    out["pace"] = paced_ ? "wall" : "fast";
    out["resets"] = resets_;

    json inputs = {{"button", button_}};
    for (PinId pin : analog_pins_)
        if (const AnalogSource *source = board_.analog_source(pin))
            inputs["analog"][pin_name(pin)] = source->volts_at(now);
    out["inputs"] = inputs;

    // The pins: the LEDs always, every pin that ever moved with its changes in this frame.
    json pins = json::object();
    for (int index = 0; index < kPinCount; ++index) {
        const PinId id = PinId::from_index(index);
        const bool led = id.port == 3 && id.pin >= 12;
        if (!led && !moved_[index])
            continue;
        PinFrame &pin = pins_[index];
        const Picos high = pin.high + (pin.level == Level::High ? now - std::max(pin.since, frame_start_) : 0);
        json entry = {{"l", level_text(pin.level)},
                      {"l0", level_text(pin.at_start)},
                      {"on", static_cast<double>(high) / static_cast<double>(span)}};
        if (pin.changes > kEdgesPerFrame)
            entry["dense"] = pin.changes;
        else if (pin.changes) {
            json edges = json::array();
            for (const auto &[at, level] : pin.edges)
                edges.push_back({to_seconds(at), level_text(level)});
            entry["edges"] = edges;
        }
        const PinMeasurement measured = board_.trace().measure(id);
        entry["hz"] = optional_number(measured.frequency_hz);
        entry["duty"] = optional_number(measured.duty);
        pins[pin_name(id)] = entry;
    }
    out["pins"] = pins;

    json scope = json::object();
    for (int channel = 0; channel < 2; ++channel) {
        const ScopeFrame &frame = dac_[channel];
        if (!frame.on && frame.points.empty() && !board_.dac().enabled(channel + 1))
            continue;
        json points = json::array();
        for (const auto &point : frame.points)
            points.push_back({to_seconds(point.at), point.low, point.high});
        scope["DAC_OUT" + std::to_string(channel + 1)] = {
            {"v", frame.on ? frame.volts : 0.0},
            {"pts", points},
            {"hz", optional_number(dac_figures_.measure(channel + 1).frequency_hz)}};
    }
    for (PinId pin : analog_pins_) {
        const AnalogSource *source = board_.analog_source(pin);
        if (!source)
            continue;
        json points = json::array();
        if (source->kind == AnalogSource::Kind::Ramp || source->kind == AnalogSource::Kind::Sine)
            for (size_t n = 0; n < kScopePoints; ++n) {
                const Picos at = frame_start_ + static_cast<Picos>(span * n / kScopePoints);
                const double volts = source->volts_at(at);
                points.push_back({to_seconds(at), volts, volts});
            }
        json entry = {{"v", source->volts_at(now)}, {"pts", points}};
        if (!points.empty())
            entry["hz"] = static_cast<double>(kPicosPerSecond) / static_cast<double>(source->period);
        scope[pin_name(pin)] = entry;
    }
    out["scope"] = scope;

    json serial = json::object();
    for (int number = 1; number <= 6; ++number) {
        Console &console = consoles_[number];
        Usart &usart = board_.usart(number);
        if (number != 3 && !console.used && !usart.transmitter_on() && !usart.receiver_on())
            continue;
        const auto clock = usart.bit_clock();
        json entry = {{"text", full ? console.history.substr(console.history.size() -
                                                              std::min(console.history.size(), kHistory))
                                    : console.fresh},
                      {"baud", console.baud}, {"set", clock ? clock->baud() : 0.0}};
        if (console.dropped)
            entry["dropped"] = console.dropped;
        serial[usart.name()] = entry;
    }
    out["serial"] = serial;
    out["full"] = full;

    const auto &warnings = board_.warnings();
    if (warnings_sent_ < warnings.size() || full) {
        json fresh = json::array();
        for (size_t n = full ? 0 : warnings_sent_; n < warnings.size(); ++n)
            fresh.push_back(warnings[n]);
        out["warnings"] = fresh;
        warnings_sent_ = warnings.size();
    }
    // Scope slots follow the frames' length, so a frame holds about kScopePoints of them.
    slot_ = std::max<Picos>(span / static_cast<Picos>(kScopePoints), 1);
    return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

void LiveView::run(WebServer &server, Picos end, const std::function<bool()> &stop,
                   const std::function<void()> &between_slices) {
    using clock = std::chrono::steady_clock;
    const auto frame_every = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(kFrameSeconds));
    auto last_frame = clock::now();
    // Pacing: simulated time since `sim_base` should equal wall time since `wall_base`.
    auto wall_base = last_frame;
    Picos sim_base = board_.now();
    // The speed shown: simulated over wall time, over the last half second or so.
    auto speed_wall = last_frame;
    Picos speed_sim = board_.now();
    double speed = 0;
    int seen_opened = -1;
    std::vector<WebInput> taken;

    auto publish = [&](bool last) {
        const auto wall = clock::now();
        const double wall_s = std::chrono::duration<double>(wall - speed_wall).count();
        if (wall_s >= 0.5 || last) {
            speed = wall_s > 0 ? to_seconds(board_.now() - speed_sim) / wall_s : 0;
            speed_wall = wall;
            speed_sim = board_.now();
        }
        const bool full = server.opened() != seen_opened;
        seen_opened = server.opened();
        if (server.viewers() > 0 || last)
            server.publish(frame(paused_ ? 0 : speed, full));
        start_frame();
        last_frame = wall;
    };

    // The board starts when the first tab opens, so the page sees it from reset.
    while (!stop() && server.opened() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    wall_base = speed_wall = last_frame = clock::now();
    while (!stop() && board_.now() < end) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            taken.assign(inputs_.begin(), inputs_.end());
            inputs_.clear();
        }
        const bool was_paused = paused_, was_paced = paced_;
        for (const WebInput &input : taken)
            apply(input);
        if (was_paused != paused_ || was_paced != paced_) {
            wall_base = clock::now(); // no catching up on the time spent paused
            sim_base = board_.now();
        }
        if (between_slices)
            between_slices();
        if (clock::now() - last_frame >= frame_every)
            publish(false);
        if (paused_) {
            std::unique_lock<std::mutex> hold(lock_);
            arrived_.wait_for(hold, frame_every, [this] { return !inputs_.empty(); });
            continue;
        }
        if (paced_) {
            const auto wall = clock::now();
            const auto simulated = std::chrono::duration_cast<clock::duration>(
                std::chrono::duration<double>(to_seconds(board_.now() - sim_base)));
            const auto ahead = simulated - (wall - wall_base);
            if (ahead < -std::chrono::milliseconds(250)) {
                wall_base = wall; // a host slower than the board: run on at its pace, no burst later
                sim_base = board_.now();
            } else if (ahead > clock::duration::zero()) {
                const auto until_frame = frame_every - (wall - last_frame);
                std::unique_lock<std::mutex> hold(lock_);
                arrived_.wait_for(hold, std::max(clock::duration::zero(), std::min(ahead, until_frame)),
                                  [this] { return !inputs_.empty(); });
                continue;
            }
        }
        board_.run_until(std::min(end, board_.now() + kSlice));
    }
    publish(true);
}

} // namespace f4sim
