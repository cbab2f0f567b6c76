// Work-arounds for the store path of Debian's unicorn 2.0.1 (see unicorn_writes.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct uc_struct;

namespace f4sim {

// Whether stores to RAM pages without translated code stay in the translated code: the build found
// unicorn 2.0.1, that version is the one loaded, it exports every function the replacements use,
// and its calls reach them (tried once, on a scratch engine). When false every store takes the
// library's own path: slower, nothing else.
bool unicorn_fast_writes();
// One line saying so, for --version and the bench: "unicorn 2.0.1: fast stores on", or "... off"
// with the reason in brackets.
std::string unicorn_fast_writes_report();

// The RAM of one engine whose pages may take stores at full speed while they hold no translated
// code. Constructed after the RAM is mapped; `Running` marks the thread's engine while it executes.
class FastStores {
public:
    explicit FastStores(uc_struct *uc);
    ~FastStores();
    FastStores(const FastStores &) = delete;
    FastStores &operator=(const FastStores &) = delete;

    // A span of guest RAM mapped from `host` (page-aligned, a whole number of pages).
    void add_ram(uint32_t guest, uint8_t *host, uint32_t size);

    // Marks this engine as the one executing on this thread while it lives.
    class Running {
    public:
        explicit Running(FastStores &stores);
        ~Running();
        Running(const Running &) = delete;
        Running &operator=(const Running &) = delete;

    private:
        FastStores *previous_;
    };

    // Whether a translated block was made from the page holding `guest`: a loop solved instead of
    // run may store only where none was, or the code it rewrites would keep running stale.
    bool holds_code(uint32_t guest) const;

    // Called from the interposed unicorn functions.
    struct Span {
        uint32_t guest, size;
        uint8_t *host;
        uint64_t ram_addr;
        std::vector<bool> code; // one flag per page
    };
    static constexpr uint32_t kPage = 1024; // the M profile's target page (unicorn keeps 1 KiB)
    uc_struct *uc() const {
        return uc_;
    }
    Span *span_of_guest(uint32_t guest);
    Span *span_of_ram(uint64_t ram_addr);
    void *cpu_state = nullptr; // unicorn's CPUState, learnt from the first TLB fill

private:
    uc_struct *uc_;
    std::vector<Span> spans_;
};

} // namespace f4sim
