// The two DMA controllers of the F40x: eight streams each, every stream picking one of eight request
// channels, moving data between its peripheral port (PAR) and its memory port (M0AR/M1AR) one item per
// request, with the status flags and interrupt line of each stream.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../core/scheduler.hpp"
#include "peripheral.hpp"

namespace f4sim {

// One entry of the request map: which stream and channel of which controller a request signal reaches.
struct DmaRoute {
    int controller; // 1 or 2
    int stream;     // 0..7
    int channel;    // 0..7
};

// Every place the F40x request map connects `signal` ("USART3_TX", "ADC3", "TIM1_UP", "DAC2") to.
std::vector<DmaRoute> dma_routes(const std::string &signal);
// The request signal(s) wired to a stream's channel, "" where the map has none ("TIM2_UP/TIM2_CH3").
std::string dma_request_name(int controller, int stream, int channel);

class Gpio;

// Requests at a steady pace, as a timer's update events come: request k (request 0 is now) at
// clock edge `first + k * period` of a clock of `hz` whose edge 0 is at `base`.
struct RequestPace {
    Picos base;
    uint64_t hz, first, period;
    Picos at(uint64_t k) const {
        return base + cycles_to_picos(first + k * period, hz);
    }
    // How many requests after request 0 come before `t`.
    uint64_t before(Picos t) const;
};

// A peripheral's DMA request signal, wired to every stream/channel the map gives it. A level request
// (a USART's TXE or RXNE) is served while it is high, and the transfer itself lowers it by touching the
// peripheral's data register; an event request (a timer update, a DAC trigger) asks for exactly one
// transfer per pulse.
class DmaRequest {
public:
    DmaRequest(Board &board, const std::string &signal);
    void set(bool high);
    void pulse();
    // An event request some stream has not served yet (the peripheral's request is not acknowledged).
    bool pending() const;
    // For a request that pulses at a steady pace while the CPU executes nothing: how many of the next
    // pulses (at most `most`) are certain to change nothing anyone can see but the stream's own
    // position, and taking `n` such pulses at once (see Dma::quiet_items).
    uint64_t quiet_pulses(uint64_t most) const;
    void skip_pulses(uint64_t n);
    // For such a request, just pulsed, that reaches one running stream: that stream serves it and
    // works out what the pulses coming at `pace` do to its port up to the board's horizon, and the
    // count of pulses that may then pass without an event (Dma::run_ahead). Nothing where it does
    // not apply.
    std::optional<uint64_t> run_ahead(const RequestPace &pace, uint64_t most) const;
    bool high() const {
        return high_;
    }
    const std::string &signal() const {
        return signal_;
    }
    const std::vector<DmaRoute> &routes() const {
        return routes_;
    }

private:
    Board &board_;
    std::string signal_;
    std::vector<DmaRoute> routes_;
    bool high_ = false;
};

class Dma : public Peripheral {
public:
    static constexpr int kStreams = 8;

    // Stream status flags, relative to the stream's six-bit field in LISR/HISR.
    static constexpr uint32_t kFeif = 1u << 0, kDmeif = 1u << 2, kTeif = 1u << 3, kHtif = 1u << 4;
    static constexpr uint32_t kTcif = 1u << 5;

    Dma(Board &board, const chip::Block &block);

    uint32_t read(uint32_t offset, bool &handled) override;
    void write(uint32_t offset, uint32_t value, uint32_t byte_mask, bool &handled) override;
    std::vector<RegisterBlock> register_blocks() const override;
    void reset() override;
    // Every register reads without side effects and changes only by a write or a scheduled event.
    std::optional<Picos> steady_until(uint32_t) const override {
        return kNever;
    }

    int number() const {
        return number_;
    }
    // The request line of (stream, channel): level requests count the signals holding it high.
    void set_request(int stream, int channel, bool high);
    void pulse_request(int stream, int channel);
    bool pulse_pending(int stream, int channel) const {
        return pulsed_[stream][channel];
    }
    uint64_t quiet_items(int stream, int channel, uint64_t most) const;
    void skip_items(int stream, int channel, uint64_t n);
    std::optional<uint64_t> run_ahead(int stream, int channel, const RequestPace &pace, uint64_t most);
    bool any_enabled_except(int stream) const;
    // Whether the stream serves `channel` by copying the peripheral register at `from` into RAM in
    // the plainest way (direct mode, circular, no interrupts, the only stream running on either
    // controller, nothing owed), writing none of [low, high): then nobody but the stream's own
    // registers and that RAM can tell a run of its requests from one served at once (take_items).
    bool copies_quietly(int stream, int channel, uint32_t from, uint32_t low, uint32_t high) const;
    // `n` requests of such a stream served, the last at `last`; `item(k)` is what the k-th of them
    // read (asked only for the ones whose value stays in memory: the last pass).
    void take_items(int stream, int channel, uint64_t n, Picos last,
                    const std::function<uint32_t(uint64_t)> &item);

    // For tests and reports.
    uint32_t flags(int stream) const {
        return streams_[stream].flags;
    }
    uint32_t cr(int stream) const {
        return streams_[stream].cr;
    }
    uint32_t ndtr(int stream) const {
        return streams_[stream].ndtr;
    }
    uint32_t reload(int stream) const { // the count NDTR starts each pass from
        return streams_[stream].reload;
    }
    uint64_t transfers(int stream) const {
        return streams_[stream].transfers;
    }
    static int irq_of(int controller, int stream);

private:
    struct Stream {
        uint32_t cr = 0, ndtr = 0, par = 0, m0ar = 0, m1ar = 0, fcr = 0x21;
        uint32_t flags = 0;
        // Progress of the current pass: items done on the peripheral port, bytes on the memory port,
        // and the count NDTR restarts from.
        uint32_t peripheral_items = 0, memory_bytes = 0, reload = 0;
        std::deque<uint8_t> fifo; // packing between the ports when the FIFO is on
        uint64_t transfers = 0;
    };

    // A table in memory that a stream moves into a port's ODR (feeds_port).
    struct PortFeed {
        const uint8_t *table = nullptr;
        uint32_t step = 0; // bytes from one item to the next (0: a fixed source)
        int port_number = 0;
        Gpio *port = nullptr;
        // Item `index` as ODR keeps it: the low half-word of a word item (little-endian).
        uint32_t item(uint32_t index) const {
            uint16_t value = 0;
            std::memcpy(&value, table + index * step, sizeof value);
            return value;
        }
    };
    bool feeds_port(int s, int channel, PortFeed &feed) const;

    bool enabled(int s) const {
        return streams_[s].cr & 1;
    }
    bool wants_service(int s) const;
    void kick();
    void service();
    void transfer(int s);
    void finish_item(int s);
    void transfer_error(int s, uint32_t address, const std::string &why);
    const char *port_refusal(uint32_t address, unsigned size, bool peripheral_port) const;
    bool port_read(int s, uint32_t address, unsigned size, bool peripheral_port, uint32_t &value);
    bool port_write(int s, uint32_t address, unsigned size, bool peripheral_port, uint32_t value);
    void write_cr(int s, uint32_t value);
    void update_irq(int s);
    std::string stream_name(int s) const;
    std::array<std::string, kStreams> stream_names_; // as the board's messages name the bus master

    int number_;
    std::array<Stream, kStreams> streams_;
    std::array<std::array<uint8_t, 8>, kStreams> level_{}; // signals holding each request line high
    std::array<std::array<bool, 8>, kStreams> pulsed_{};   // event requests not yet served
    Picos busy_until_ = 0;                                 // the controller moves one item at a time
    std::vector<std::pair<uint64_t, uint32_t>> pass_changes_; // run_ahead's: request and value
    Timer service_;
};

} // namespace f4sim
