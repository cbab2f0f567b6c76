#include "dma.hpp"

#include <cstring>

#include "../board/board.hpp"
#include "../core/text.hpp"
#include "gpio.hpp"
#include "rcc.hpp"

namespace f4sim {

namespace {

// Stream registers: CR, NDTR, PAR, M0AR, M1AR, FCR from 0x10, 0x18 bytes per stream.
constexpr uint32_t kLisr = 0x00, kHisr = 0x04, kLifcr = 0x08, kHifcr = 0x0C;
constexpr uint32_t kStreamBase = 0x10, kStreamStride = 0x18;
constexpr uint32_t kCr = 0x0, kNdtr = 0x4, kPar = 0x8, kM0ar = 0xC, kM1ar = 0x10, kFcr = 0x14;

constexpr uint32_t kEn = 1u << 0, kDmeie = 1u << 1, kTeie = 1u << 2, kHtie = 1u << 3, kTcie = 1u << 4;
constexpr uint32_t kPfctrl = 1u << 5, kCirc = 1u << 8, kPinc = 1u << 9, kMinc = 1u << 10, kPincos = 1u << 15;
constexpr uint32_t kDbm = 1u << 18, kCt = 1u << 19;
constexpr uint32_t kInterruptEnables = kDmeie | kTeie | kHtie | kTcie;
constexpr uint32_t kCrWritable = 0x0FEFFFFF; // bit 20 and 31:28 reserved
constexpr unsigned kDirShift = 6, kPsizeShift = 11, kMsizeShift = 13, kPlShift = 16, kChselShift = 25;
constexpr uint32_t kDirPeripheralToMemory = 0, kDirMemoryToPeripheral = 1, kDirMemoryToMemory = 2;

constexpr uint32_t kFth = 3u << 0, kDmdis = 1u << 2, kFeie = 1u << 7;
constexpr size_t kFifoBytes = 16;

// Where each stream's six flags sit in LISR/HISR (and LIFCR/HIFCR).
constexpr unsigned kFlagShift[4] = {0, 6, 16, 22};
constexpr uint32_t kFlagBits = 0x3D; // FEIF, DMEIF, TEIF, HTIF, TCIF (bit 1 reserved)

// A single transfer costs a few AHB cycles: arbitration, the read on one port, the write on the other.
// The controller serves one item at a time, so a request that stays high is served at this pace.
constexpr uint64_t kHclkCyclesPerItem = 4;

bool slot_has(const char *slot, const std::string &signal) {
    const std::string text = slot;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('/', start);
        if (text.compare(start, end == std::string::npos ? std::string::npos : end - start, signal) == 0)
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

bool in_ccm(uint32_t address) {
    return address >= map::kCcmBase && address - map::kCcmBase < map::kCcmSize;
}

// DMA1's peripheral port is wired to the APB1 bus alone; DMA2's goes through the bus matrix.
bool on_apb1(uint32_t address) {
    return address >= 0x40000000 && address < 0x40008000;
}

} // namespace

std::vector<DmaRoute> dma_routes(const std::string &signal) {
    std::vector<DmaRoute> routes;
    for (int controller = 1; controller <= 2; ++controller)
        for (int stream = 0; stream < 8; ++stream)
            for (int channel = 0; channel < 8; ++channel)
                if (slot_has(chip::kDmaRequests[controller - 1][stream][channel], signal))
                    routes.push_back({controller, stream, channel});
    return routes;
}

std::string dma_request_name(int controller, int stream, int channel) {
    return chip::kDmaRequests[controller == 1 ? 0 : 1][stream & 7][channel & 7];
}

// ---- request signals -------------------------------------------------------------------------

DmaRequest::DmaRequest(Board &board, const std::string &signal)
    : board_(board), signal_(signal), routes_(dma_routes(signal)) {}

void DmaRequest::set(bool high) {
    if (high == high_)
        return;
    high_ = high;
    for (const DmaRoute &route : routes_)
        board_.dma(route.controller).set_request(route.stream, route.channel, high);
}

void DmaRequest::pulse() {
    for (const DmaRoute &route : routes_)
        board_.dma(route.controller).pulse_request(route.stream, route.channel);
}

bool DmaRequest::pending() const {
    for (const DmaRoute &route : routes_)
        if (board_.dma(route.controller).pulse_pending(route.stream, route.channel))
            return true;
    return false;
}

uint64_t DmaRequest::quiet_pulses(uint64_t most) const {
    for (const DmaRoute &route : routes_)
        most = std::min(most, board_.dma(route.controller).quiet_items(route.stream, route.channel, most));
    return most;
}

std::optional<uint64_t> DmaRequest::run_ahead(const RequestPace &pace, uint64_t most) const {
    const DmaRoute *serving = nullptr;
    for (const DmaRoute &route : routes_) {
        const Dma &dma = board_.dma(route.controller);
        const uint32_t cr = dma.cr(route.stream);
        if (!(cr & kEn) || (cr >> kChselShift & 7) != static_cast<uint32_t>(route.channel))
            continue; // a stream not listening only latches the request
        if (serving)
            return std::nullopt;
        serving = &route;
    }
    if (!serving)
        return std::nullopt;
    return board_.dma(serving->controller).run_ahead(serving->stream, serving->channel, pace, most);
}

void DmaRequest::skip_pulses(uint64_t n) {
    for (const DmaRoute &route : routes_)
        board_.dma(route.controller).skip_items(route.stream, route.channel, n);
}

// ---- the controller --------------------------------------------------------------------------

Dma::Dma(Board &board, const chip::Block &block)
    : Peripheral(board, block), number_(block.unit), service_([this] { service(); }) {
    for (int s = 0; s < kStreams; ++s)
        stream_names_[s] = stream_name(s);
    reset();
}

int Dma::irq_of(int controller, int stream) {
    return chip::block(controller == 1 ? "DMA1" : "DMA2").irqs[static_cast<size_t>(stream & 7)];
}

std::string Dma::stream_name(int s) const {
    return name() + " stream " + std::to_string(s);
}

void Dma::reset() {
    board_.scheduler().cancel(service_);
    for (int s = 0; s < kStreams; ++s) {
        streams_[s] = Stream{};
        board_.exceptions().set_irq_line(block_.irqs[static_cast<size_t>(s)], false);
    }
    // The request lines belong to the peripherals, which lower them in their own reset.
    for (auto &slot : pulsed_)
        slot.fill(false);
    busy_until_ = 0;
}

inline bool Dma::wants_service(int s) const {
    const Stream &stream = streams_[s];
    if (!(stream.cr & kEn) || stream.ndtr == 0)
        return false;
    if ((stream.cr >> kDirShift & 3) == kDirMemoryToMemory)
        return true; // no request: the stream runs flat out
    const uint32_t channel = stream.cr >> kChselShift & 7;
    return level_[s][channel] > 0 || pulsed_[s][channel];
}

void Dma::set_request(int stream, int channel, bool high) {
    uint8_t &count = level_[stream][channel];
    if (high)
        ++count;
    else if (count > 0)
        --count;
    if (high && wants_service(stream))
        kick();
}

void Dma::pulse_request(int stream, int channel) {
    pulsed_[stream][channel] = true;
    if (wants_service(stream))
        kick();
}

bool Dma::any_enabled_except(int stream) const {
    for (int s = 0; s < kStreams; ++s)
        if (s != stream && enabled(s))
            return true;
    return false;
}

// A stream that moves a table in memory into a port's output register the plainest way (direct
// mode, circular or not, no interrupts, the only stream running on either controller, a half-word
// or word item of which ODR keeps the low half): with the CPU idle nothing else writes that memory
// or that register, so what its coming requests do can be read off the table now.
bool Dma::feeds_port(int s, int channel, PortFeed &feed) const {
    const Stream &stream = streams_[s];
    const uint32_t psize_code = stream.cr >> kPsizeShift & 3;
    const bool plain =
        clocked() && (stream.cr >> kDirShift & 3) == kDirMemoryToPeripheral &&
        !(stream.fcr & (kDmdis | kFeie)) && !(stream.cr & (kInterruptEnables | kDbm | kPinc | kPfctrl)) &&
        (psize_code == 1 || psize_code == 2) && level_[s][channel] == 0 && stream.ndtr > 0 &&
        stream.reload > 0 && !any_enabled_except(s) && !board_.dma(3 - number_).any_enabled_except(-1);
    const unsigned size = 1u << psize_code;
    const uint32_t odr_offset = stream.par - 0x40020014;
    // The peripheral port must reach the port (DMA1's reaches APB1 only: its transfer fails).
    if (!plain || stream.par < 0x40020014 || odr_offset % 0x400 != 0 || odr_offset / 0x400 >= kPortCount ||
        port_refusal(stream.par, size, true))
        return false;
    feed.port_number = static_cast<int>(odr_offset / 0x400);
    feed.port = &board_.gpio(feed.port_number);
    if (!feed.port->clocked())
        return false;
    // The whole table as host memory (RAM or flash, not the core-coupled RAM the DMA cannot reach).
    const bool increments = stream.cr & kMinc;
    const uint32_t span = increments ? stream.reload * size : size;
    feed.table = board_.memory().host(stream.m0ar, span);
    feed.step = increments ? size : 0;
    return feed.table && !in_ccm(stream.m0ar) && stream.m0ar % size == 0;
}

// A request paced by a timer into a port's output register, from a table in memory, changes nothing
// while the item it moves equals what the register already holds: the count of such coming items
// is how many requests may pass without an event.
uint64_t Dma::quiet_items(int s, int channel, uint64_t most) const {
    const Stream &stream = streams_[s];
    if (!(stream.cr & kEn) || (stream.cr >> kChselShift & 7) != static_cast<uint32_t>(channel))
        return most; // the request only latches (see skip_items)
    PortFeed feed;
    if (!feeds_port(s, channel, feed))
        return 0;
    const uint32_t step = feed.step;
    // The first of items [from, to) that differs from `reference`, or `to`.
    auto first_change = [&](uint32_t from, uint32_t to, uint32_t reference) {
        if (step == 0)
            return from < to && feed.item(0) != reference ? from : to;
        const uint8_t *at = feed.table + from * step;
        for (uint32_t index = from; index < to; ++index, at += step) {
            uint16_t value;
            std::memcpy(&value, at, sizeof value);
            if (value != reference)
                return index;
        }
        return to;
    };
    uint32_t next = stream.reload - stream.ndtr, remaining = stream.ndtr, reference = feed.port->odr();
    if (pulsed_[s][channel]) {
        // The request of this very instant is about to be served: compare with what it will write.
        if (!service_.armed() || service_.when() != board_.now())
            return 0;
        reference = feed.item(next);
        next = (next + 1) % stream.reload;
        --remaining;
    }
    if (!(stream.cr & kCirc))
        most = std::min<uint64_t>(most, remaining > 0 ? remaining - 1 : 0); // the last item ends the stream
    // Items from `next` to the end of the table, then from its start: once a whole pass matched, so
    // will every later one.
    const uint64_t looked = std::min<uint64_t>(most, stream.reload);
    const uint32_t tail = static_cast<uint32_t>(std::min<uint64_t>(looked, stream.reload - next));
    const uint32_t in_tail = first_change(next, next + tail, reference) - next;
    if (in_tail < tail)
        return in_tail;
    const auto head = static_cast<uint32_t>(looked - tail);
    const uint32_t in_head = first_change(0, head, reference);
    return in_head < head ? tail + in_head : most;
}

uint64_t RequestPace::before(Picos t) const {
    if (t <= at(1))
        return 0;
    // The last clock edge before `t`, as Tim::edges_by counts them.
    const auto span = static_cast<uint64_t>(t - 1 - base);
    uint64_t edge = mul_div(span, hz, kPicosPerSecond).quotient;
    if (cycles_to_picos(edge + 1, hz) <= static_cast<Picos>(span))
        ++edge;
    return (edge - first) / period;
}

// The request of this instant pending on a circular stream that feeds a port (feeds_port): it is
// served now, and the port's changes by the requests after it are worked out up to the board's
// horizon (Board::run_ahead_horizon) in one go, each written at the instant its request comes, as
// serving them one by one would. The stream's own position, flags and counts move only when the
// timer passes those requests (skip_items), which it does whenever anything looks. Returns how many
// requests after this one may pass without an event (the next to change the port comes after
// them), or nothing where this shortcut does not apply and the request is left pending.
std::optional<uint64_t> Dma::run_ahead(int s, int channel, const RequestPace &pace, uint64_t most) {
    Stream &stream = streams_[s];
    const Picos now = board_.now();
    const Picos item_time = cycles_to_picos(kHclkCyclesPerItem, board_.clocks().hclk);
    PortFeed feed;
    // Each request must find the controller free, as the ones served one by one do.
    if (!(stream.cr & kEn) || (stream.cr >> kChselShift & 7) != static_cast<uint32_t>(channel) ||
        !(stream.cr & kCirc) || !pulsed_[s][channel] || !service_.armed() || service_.when() != now ||
        busy_until_ > now || pace.at(0) != now || pace.at(1) - now <= item_time || !feeds_port(s, channel, feed))
        return std::nullopt;
    const Picos horizon = board_.run_ahead_horizon(service_);
    if (horizon <= now)
        return std::nullopt;
    const uint32_t reload = stream.reload;
    uint32_t moving = feed.port->odr() ^ feed.item(0); // the pins the table can move
    for (uint32_t index = 1; feed.step != 0 && index < reload; ++index)
        moving |= feed.item(index) ^ feed.item(0);
    if (!board_.pins_unwatched(feed.port_number, moving))
        return std::nullopt;

    // This instant's request, as the controller's own service would take it.
    board_.scheduler().cancel(service_);
    service();
    if (!(stream.cr & kEn) || service_.armed())
        return std::nullopt;

    const uint64_t n = pace.before(horizon); // requests 1..n come before the horizon
    uint32_t index = reload - stream.ndtr;   // the item request 1 moves
    uint32_t value = feed.port->odr();
    Picos last_change = now;
    // The requests of one pass of the table, one by one: those that change the port.
    pass_changes_.clear();
    uint64_t k = 1;
    for (; k <= reload && k <= n; ++k) {
        const uint32_t item = feed.item(index);
        index = index + 1 == reload ? 0 : index + 1;
        if (item == value)
            continue;
        value = item;
        pass_changes_.push_back({k, item});
        last_change = pace.at(k);
        feed.port->write_odr_at(item, last_change);
    }
    uint64_t next_change = 0; // the first request after n that changes the port (0: none ever)
    if (k > reload) {
        // A whole pass seen: every later pass changes the port at the same requests, to the same values.
        for (uint64_t pass_start = reload; next_change == 0 && !pass_changes_.empty(); pass_start += reload)
            for (const auto &[offset, item] : pass_changes_) {
                const uint64_t request = pass_start + offset;
                if (request > n) {
                    next_change = request;
                    break;
                }
                last_change = pace.at(request);
                feed.port->write_odr_at(item, last_change);
            }
    } else {
        // The horizon comes inside the first pass: look on through it, then into the next.
        for (; k <= reload && next_change == 0; ++k) {
            const uint32_t item = feed.item(index);
            index = index + 1 == reload ? 0 : index + 1;
            if (item != value)
                next_change = k;
        }
        if (next_change == 0 && !pass_changes_.empty())
            next_change = reload + pass_changes_.front().first;
    }
    if (last_change != now)
        busy_until_ = last_change + item_time; // after the last transfer that was not a no-op
    return next_change == 0 ? std::max(n, most) : next_change - 1;
}

bool Dma::copies_quietly(int s, int channel, uint32_t from, uint32_t low, uint32_t high) const {
    const Stream &stream = streams_[s];
    const uint32_t psize_code = stream.cr >> kPsizeShift & 3;
    if (!clocked() || !(stream.cr & kEn) ||
        (stream.cr >> kChselShift & 7) != static_cast<uint32_t>(channel) ||
        (stream.cr >> kDirShift & 3) != kDirPeripheralToMemory || !(stream.cr & kCirc) ||
        (stream.cr & (kInterruptEnables | kDbm | kPinc | kPfctrl)) || (stream.fcr & (kDmdis | kFeie)) ||
        psize_code == 3 || stream.par != from || stream.ndtr == 0 || stream.reload == 0 ||
        pulsed_[s][channel] || level_[s][channel] != 0 || service_.armed() || any_enabled_except(s) ||
        board_.dma(3 - number_).any_enabled_except(-1))
        return false;
    const unsigned size = 1u << psize_code;
    const uint32_t span = (stream.cr & kMinc) ? stream.reload * size : size;
    const uint32_t end = stream.m0ar + span;
    return stream.m0ar % size == 0 && end > stream.m0ar && !in_ccm(stream.m0ar) &&
           const_cast<Board &>(board_).memory().is_ram(stream.m0ar, span) &&
           (end <= low || high <= stream.m0ar);
}

void Dma::take_items(int s, int channel, uint64_t n, Picos last,
                     const std::function<uint32_t(uint64_t)> &item) {
    Stream &stream = streams_[s];
    if (n == 0)
        return;
    const unsigned size = 1u << (stream.cr >> kPsizeShift & 3);
    const uint64_t reload = stream.reload, done = reload - stream.ndtr;
    for (uint64_t k = n > reload ? n - reload : 0; k < n; ++k) {
        const uint64_t index = (stream.cr & kMinc) ? (done + k) % reload : 0;
        port_write(s, stream.m0ar + static_cast<uint32_t>(index * size), size, false, item(k));
    }
    skip_items(s, channel, n);
    busy_until_ = last + cycles_to_picos(kHclkCyclesPerItem, board_.clocks().hclk);
}

// `n` requests that quiet_items counted: the stream moves on as if it had made the transfers.
void Dma::skip_items(int s, int channel, uint64_t n) {
    Stream &stream = streams_[s];
    if (n == 0)
        return;
    if (!(stream.cr & kEn) || (stream.cr >> kChselShift & 7) != static_cast<uint32_t>(channel) ||
        stream.ndtr == 0) {
        pulsed_[s][channel] = true;
        return;
    }
    const uint64_t reload = stream.reload, done = reload - stream.ndtr, total = done + n;
    // Half and complete marks passed: item `half` and item `reload` of every pass.
    const uint64_t half = reload - reload / 2;
    const uint64_t next_half = done < half ? half : half + ((done - half) / reload + 1) * reload;
    if (next_half <= total)
        stream.flags |= kHtif;
    if (total >= reload)
        stream.flags |= kTcif;
    const auto position = static_cast<uint32_t>(total % reload);
    const unsigned size = 1u << (stream.cr >> kPsizeShift & 3);
    stream.peripheral_items = position;
    stream.memory_bytes = position * size;
    stream.ndtr = static_cast<uint32_t>(reload - position);
    stream.transfers += n;
}

void Dma::kick() {
    if (service_.armed() || !clocked())
        return;
    board_.schedule(service_, std::max(board_.now(), busy_until_));
}

// One item for the most urgent stream that has work: the highest priority level, then the lowest
// stream number, as the controller's arbiter decides.
void Dma::service() {
    if (!clocked())
        return;
    int best = -1;
    for (int s = 0; s < kStreams; ++s) {
        if (!wants_service(s))
            continue;
        if (best < 0 || (streams_[s].cr >> kPlShift & 3) > (streams_[best].cr >> kPlShift & 3))
            best = s;
    }
    if (best < 0)
        return;
    transfer(best);
    busy_until_ = board_.now() + cycles_to_picos(kHclkCyclesPerItem, board_.clocks().hclk);
    for (int s = 0; s < kStreams; ++s)
        if (wants_service(s)) {
            board_.schedule(service_, busy_until_);
            break;
        }
}

void Dma::transfer_error(int s, uint32_t address, const std::string &why) {
    Stream &stream = streams_[s];
    stream.flags |= kTeif;
    stream.cr &= ~kEn;
    board_.warn(stream_name(s) + ": transfer error at " + hex32(address) + " (" + why +
                "); the stream is disabled");
    update_irq(s);
}

// Why an access of a stream's port cannot happen on the bus matrix, or null if it can.
const char *Dma::port_refusal(uint32_t address, unsigned size, bool peripheral_port) const {
    if (address % size != 0)
        return "address not aligned to the data size";
    if (in_ccm(address))
        return "the core-coupled RAM is not on the DMA's bus";
    if (peripheral_port && number_ == 1 && !on_apb1(address))
        return "DMA1's peripheral port reaches APB1 only";
    return nullptr;
}

bool Dma::port_read(int s, uint32_t address, unsigned size, bool peripheral_port, uint32_t &value) {
    const char *why = port_refusal(address, size, peripheral_port);
    if (!why && !board_.bus_read(address, size, value, &stream_names_[s]))
        why = "nothing answers at this address";
    if (why)
        transfer_error(s, address, why);
    return !why;
}

bool Dma::port_write(int s, uint32_t address, unsigned size, bool peripheral_port, uint32_t value) {
    const char *why = port_refusal(address, size, peripheral_port);
    if (!why && !board_.bus_write(address, size, value, &stream_names_[s]))
        why = "nothing answers at this address";
    if (why)
        transfer_error(s, address, why);
    return !why;
}

// One item on the peripheral side (the side NDTR counts), with whatever memory-side accesses it takes.
void Dma::transfer(int s) {
    Stream &stream = streams_[s];
    const uint32_t dir = stream.cr >> kDirShift & 3;
    // Size code 11 is reserved; the model moves words for it.
    const unsigned psize = 1u << std::min<uint32_t>(stream.cr >> kPsizeShift & 3, 2);
    const unsigned msize = 1u << std::min<uint32_t>(stream.cr >> kMsizeShift & 3, 2);
    const bool fifo = (stream.fcr & kDmdis) != 0;
    const uint32_t peripheral_step = (stream.cr & kPincos) ? 4 : psize;
    const uint32_t paddress =
        stream.par + ((stream.cr & kPinc) ? peripheral_step * stream.peripheral_items : 0);
    const uint32_t memory_base = (stream.cr & kCt) ? stream.m1ar : stream.m0ar;
    auto memory_address = [&] { return memory_base + ((stream.cr & kMinc) ? stream.memory_bytes : 0); };
    const uint32_t channel = stream.cr >> kChselShift & 7;
    pulsed_[s][channel] = false;
    ++stream.transfers;

    // Memory to memory reads through the peripheral port: PAR is the source, M0AR the destination.
    const bool from_peripheral_port = dir != kDirMemoryToPeripheral;
    if (!fifo) {
        // Direct mode: one item of PSIZE straight from one port to the other.
        uint32_t value = 0;
        if (from_peripheral_port) {
            if (!port_read(s, paddress, psize, true, value) ||
                !port_write(s, memory_address(), psize, false, value))
                return;
        } else {
            if (!port_read(s, memory_address(), psize, false, value) ||
                !port_write(s, paddress, psize, true, value))
                return;
        }
        stream.memory_bytes += psize;
        finish_item(s);
        return;
    }

    // FIFO mode: the peripheral side moves PSIZE items, the memory side MSIZE items, the FIFO packs
    // and unpacks between them (a pass that ends with less than a memory item left writes bytes).
    if (from_peripheral_port) {
        uint32_t value = 0;
        if (!port_read(s, paddress, psize, true, value))
            return;
        for (unsigned i = 0; i < psize; ++i)
            stream.fifo.push_back(static_cast<uint8_t>(value >> (8 * i)));
        const bool last = stream.ndtr == 1;
        while (stream.fifo.size() >= msize || (last && !stream.fifo.empty())) {
            const unsigned size = stream.fifo.size() >= msize ? msize : 1;
            uint32_t word = 0;
            for (unsigned i = 0; i < size; ++i) {
                word |= uint32_t{stream.fifo.front()} << (8 * i);
                stream.fifo.pop_front();
            }
            if (!port_write(s, memory_address(), size, false, word))
                return;
            stream.memory_bytes += size;
        }
    } else {
        while (stream.fifo.size() < psize) {
            uint32_t word = 0;
            if (!port_read(s, memory_address(), msize, false, word))
                return;
            for (unsigned i = 0; i < msize; ++i)
                stream.fifo.push_back(static_cast<uint8_t>(word >> (8 * i)));
            stream.memory_bytes += msize;
        }
        uint32_t value = 0;
        for (unsigned i = 0; i < psize; ++i) {
            value |= uint32_t{stream.fifo.front()} << (8 * i);
            stream.fifo.pop_front();
        }
        if (!port_write(s, paddress, psize, true, value))
            return;
    }
    finish_item(s);
}

void Dma::finish_item(int s) {
    Stream &stream = streams_[s];
    if (!(stream.cr & kEn))
        return; // the item's own access disabled the stream
    ++stream.peripheral_items;
    --stream.ndtr;
    if (stream.ndtr == stream.reload / 2)
        stream.flags |= kHtif; // half of the pass is done
    if (stream.ndtr == 0) {
        stream.flags |= kTcif;
        const bool memory_to_memory = (stream.cr >> kDirShift & 3) == kDirMemoryToMemory;
        if ((stream.cr & (kCirc | kDbm)) && !memory_to_memory) {
            // Circular and double-buffer streams start the next pass by themselves; double-buffer
            // streams switch to the other memory.
            stream.ndtr = stream.reload;
            stream.peripheral_items = stream.memory_bytes = 0;
            if (stream.cr & kDbm)
                stream.cr ^= kCt;
        } else {
            stream.cr &= ~kEn;
        }
    }
    update_irq(s);
}

void Dma::update_irq(int s) {
    const Stream &stream = streams_[s];
    const bool high =
        ((stream.flags & kTcif) && (stream.cr & kTcie)) || ((stream.flags & kHtif) && (stream.cr & kHtie)) ||
        ((stream.flags & kTeif) && (stream.cr & kTeie)) ||
        ((stream.flags & kDmeif) && (stream.cr & kDmeie)) || ((stream.flags & kFeif) && (stream.fcr & kFeie));
    board_.exceptions().set_irq_line(block_.irqs[static_cast<size_t>(s)], high);
}

void Dma::write_cr(int s, uint32_t value) {
    Stream &stream = streams_[s];
    const bool was_enabled = stream.cr & kEn;
    if (was_enabled) {
        // A running stream takes only its interrupt enables and the request to stop.
        const uint32_t protected_bits = kCrWritable & ~(kEn | kInterruptEnables);
        if ((value ^ stream.cr) & protected_bits)
            board_.warn_once(stream_name(s) + " cr protected",
                             stream_name(s) + ": configuration written while the stream runs (ignored, "
                                              "as on the chip: clear EN first)");
        stream.cr = (stream.cr & ~(kEn | kInterruptEnables)) | (value & (kEn | kInterruptEnables));
        if (!(stream.cr & kEn) && stream.ndtr != 0)
            stream.flags |= kTcif; // stopped by software before the end: the stream reports completion
        update_irq(s);
        return;
    }
    stream.cr = value & kCrWritable;
    if (!(stream.cr & kEn)) {
        update_irq(s);
        return;
    }
    // Switching on: the pass starts from the programmed registers.
    const uint32_t dir = stream.cr >> kDirShift & 3;
    if (dir == 3) {
        board_.warn_once(stream_name(s) + " dir",
                         stream_name(s) + ": DIR 11 is reserved (taken as memory to peripheral)");
        stream.cr = (stream.cr & ~(3u << kDirShift)) | (kDirMemoryToPeripheral << kDirShift);
    }
    if ((stream.cr >> kPsizeShift & 3) == 3 || (stream.cr >> kMsizeShift & 3) == 3)
        board_.warn_once(stream_name(s) + " size", stream_name(s) + ": PSIZE or MSIZE 11 is reserved");
    if (stream.cr & kPfctrl)
        board_.warn_once(stream_name(s) + " pfctrl",
                         stream_name(s) + ": peripheral flow control is not modelled (NDTR ends the pass)");
    if ((stream.cr >> kDirShift & 3) == kDirMemoryToMemory) {
        stream.fcr |= kDmdis; // direct mode is not allowed from memory to memory
        if (stream.cr & (kCirc | kDbm))
            board_.warn_once(stream_name(s) + " m2m circ",
                             stream_name(s) +
                                 ": circular mode is not allowed from memory to memory (one pass)");
    }
    if (!(stream.fcr & kDmdis)) {
        // Direct mode: the memory side moves items of the peripheral's size.
        stream.cr = (stream.cr & ~(3u << kMsizeShift)) | ((stream.cr >> kPsizeShift & 3) << kMsizeShift);
    }
    if (stream.cr & (0xFu << 21))
        board_.warn_once(stream_name(s) + " burst",
                         stream_name(s) + ": burst transfers are modelled as single transfers");
    stream.reload = stream.ndtr;
    stream.peripheral_items = stream.memory_bytes = 0;
    stream.fifo.clear();
    update_irq(s);
    if (wants_service(s))
        kick();
}

uint32_t Dma::read(uint32_t offset, bool &handled) {
    if (offset == kLisr || offset == kHisr) {
        const int first = offset == kLisr ? 0 : 4;
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value |= (streams_[first + i].flags & kFlagBits) << kFlagShift[i];
        return value;
    }
    if (offset == kLifcr || offset == kHifcr)
        return 0;
    if (offset < kStreamBase || offset >= kStreamBase + kStreams * kStreamStride) {
        handled = false;
        return 0;
    }
    const int s = static_cast<int>((offset - kStreamBase) / kStreamStride);
    const Stream &stream = streams_[s];
    switch ((offset - kStreamBase) % kStreamStride) {
    case kCr:
        return stream.cr;
    case kNdtr:
        return stream.ndtr;
    case kPar:
        return stream.par;
    case kM0ar:
        return stream.m0ar;
    case kM1ar:
        return stream.m1ar;
    default: { // FCR, with the FIFO's fill level in FS
        const size_t fill = stream.fifo.size();
        const uint32_t fs = fill == 0                   ? 4
                            : fill >= kFifoBytes        ? 5
                            : fill < kFifoBytes / 4     ? 0
                            : fill < kFifoBytes / 2     ? 1
                            : fill < 3 * kFifoBytes / 4 ? 2
                                                        : 3;
        return (stream.fcr & ~(7u << 3)) | fs << 3;
    }
    }
}

void Dma::write(uint32_t offset, uint32_t value, uint32_t mask, bool &handled) {
    if (offset == kLisr || offset == kHisr)
        return; // read-only
    if (offset == kLifcr || offset == kHifcr) {
        const int first = offset == kLifcr ? 0 : 4;
        const uint32_t bits = value & mask;
        for (int i = 0; i < 4; ++i) {
            streams_[first + i].flags &= ~(bits >> kFlagShift[i] & kFlagBits);
            update_irq(first + i);
        }
        return;
    }
    if (offset < kStreamBase || offset >= kStreamBase + kStreams * kStreamStride) {
        handled = false;
        return;
    }
    const int s = static_cast<int>((offset - kStreamBase) / kStreamStride);
    Stream &stream = streams_[s];
    const uint32_t reg = (offset - kStreamBase) % kStreamStride;
    if (reg == kCr) {
        write_cr(s, merge(stream.cr, value, mask));
        return;
    }
    const bool running = stream.cr & kEn;
    // In double-buffer mode the memory address not in use may be changed on the fly.
    const bool free_memory_register =
        (stream.cr & kDbm) && ((reg == kM0ar && (stream.cr & kCt)) || (reg == kM1ar && !(stream.cr & kCt)));
    if (running && reg != kFcr && !free_memory_register) {
        board_.warn_once(stream_name(s) + " running " + std::to_string(reg),
                         stream_name(s) + ": register at offset " + hex32(offset) +
                             " written while the stream runs (ignored, as on the chip)");
        return;
    }
    switch (reg) {
    case kNdtr:
        stream.ndtr = merge(stream.ndtr, value, mask) & 0xFFFF;
        break;
    case kPar:
        stream.par = merge(stream.par, value, mask);
        break;
    case kM0ar:
        stream.m0ar = merge(stream.m0ar, value, mask);
        break;
    case kM1ar:
        stream.m1ar = merge(stream.m1ar, value, mask);
        break;
    default: { // FCR: only FEIE while running
        const uint32_t writable = running ? kFeie : (kFeie | kDmdis | kFth);
        stream.fcr = (stream.fcr & ~writable) | (merge(stream.fcr, value, mask) & writable);
        update_irq(s);
        break;
    }
    }
}

std::vector<RegisterBlock> Dma::register_blocks() const {
    static const RegisterTable table = [] {
        RegisterTable t;
        // Each stream's five flags: FEIF, a reserved bit, DMEIF, TEIF, HTIF, TCIF.
        auto flags_of = [](int first, const char *prefix) {
            std::string fields;
            for (int i = 0; i < 4; ++i) {
                const std::string n = std::to_string(first + i), at = std::to_string(kFlagShift[i]);
                fields += std::string(prefix) + "FEIF" + n + "@" + at + " " + prefix + "DMEIF" + n + "@" +
                          std::to_string(kFlagShift[i] + 2) + " " + prefix + "TEIF" + n + " " + prefix +
                          "HTIF" + n + " " + prefix + "TCIF" + n + " ";
            }
            return fields;
        };
        const std::string low = flags_of(0, ""), high = flags_of(4, ""), low_clear = flags_of(0, "C"),
                          high_clear = flags_of(4, "C");
        uint32_t flags = 0;
        for (int i = 0; i < 4; ++i)
            flags |= kFlagBits << kFlagShift[i];
        t.special(kLisr, "LISR", low, 0, 0, Access::ReadOnly)
            .special(kHisr, "HISR", high, 0, 0, Access::ReadOnly)
            .special(kLifcr, "LIFCR", low_clear, flags, 0, Access::WriteOnly)
            .special(kHifcr, "HIFCR", high_clear, flags, 0, Access::WriteOnly);
        for (int s = 0; s < kStreams; ++s) {
            const uint32_t base = kStreamBase + kStreamStride * static_cast<uint32_t>(s);
            const std::string n = "S" + std::to_string(s);
            t.special(
                 base + kCr, n + "CR",
                 "EN DMEIE TEIE HTIE TCIE PFCTRL DIR:2 CIRC PINC MINC PSIZE:2 MSIZE:2 PINCOS PL:2 DBM CT "
                 "PBURST@21:2 MBURST:2 CHSEL:3",
                 kCrWritable)
                .special(base + kNdtr, n + "NDTR", "NDT:16", 0xFFFF)
                .special(base + kPar, n + "PAR", "PA:32", ~0u)
                .special(base + kM0ar, n + "M0AR", "M0A:32", ~0u)
                .special(base + kM1ar, n + "M1AR", "M1A:32", ~0u)
                .special(base + kFcr, n + "FCR", "FTH:2 DMDIS FS:3 FEIE@7", kFeie | kDmdis | kFth, 0x21);
        }
        return t;
    }();
    return {{name(), 0, &table}};
}

} // namespace f4sim
