// The core on a host of its own, with no board, peripheral or probe linked: what it reads, writes
// and reports goes through the host interface and nothing else.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core_host.hpp"
#include "core/cpu.hpp"
#include "core/text.hpp"

namespace f4sim {
namespace {

// A host with flat memories, one word-wide "register" at 0x40020000 and nothing else on the bus.
class FlatHost final : public CoreHost {
public:
    static constexpr uint32_t kRegister = 0x40020000;

    struct Access {
        uint32_t address, value;
        bool write;
    };

    FlatHost() {
        exceptions_.on_change = [this] {
            if (cpu)
                cpu->request_stop();
        };
    }

    Memory &memory() override {
        return memory_;
    }
    ExceptionState &exceptions() override {
        return exceptions_;
    }
    uint32_t cpu_read(uint32_t address, unsigned) override {
        accesses.push_back({address, 0, false});
        if (address == kRegister)
            return register_;
        cpu->bus_error(address, false);
        return 0;
    }
    void cpu_write(uint32_t address, unsigned, uint32_t value) override {
        accesses.push_back({address, value, true});
        if (address == kRegister)
            register_ = value;
        else
            cpu->bus_error(address, true);
    }
    std::optional<uint32_t> steady_read(uint32_t, unsigned, Picos &) override {
        return std::nullopt;
    }
    bool idle_write(uint32_t, unsigned, uint32_t) override {
        return false;
    }
    uint32_t vector_table_base() const override {
        return map::kFlashBase;
    }
    Picos scheduler_now() const override {
        return 0;
    }
    Picos next_event_time() override {
        return kNever;
    }
    void warn(const std::string &text) override {
        warnings.push_back(text);
    }
    void check_stack(uint32_t sp) override {
        lowest_checked = sp;
    }
    std::string describe(uint32_t address) const override {
        return "code@" + hex32(address);
    }

    void put(uint32_t address, uint32_t word) {
        std::memcpy(memory_.host(address, 4), &word, 4);
    }
    void put16(uint32_t address, uint16_t halfword) {
        std::memcpy(memory_.host(address, 2), &halfword, 2);
    }

    Cpu *cpu = nullptr;
    std::vector<Access> accesses;
    std::vector<std::string> warnings;
    uint32_t lowest_checked = 0;

private:
    Memory memory_;
    ExceptionState exceptions_;
    uint32_t register_ = 0;
};

// Stores 5 to the register, then loads from 0x60000000, where nothing answers: a bus fault,
// escalated to HardFault, whose handler (found through the host's vector table) parks.
void load_program(FlatHost &host) {
    const uint32_t base = map::kFlashBase;
    host.put(base + 0x00, 0x20001000);  // initial SP
    host.put(base + 0x04, base + 0x41); // reset
    host.put(base + 0x0C, base + 0x4D); // HardFault
    const uint16_t code[] = {
        0x4803, // 0x40 ldr r0, [pc, #12]  -> 0x40020000
        0x2105, // 0x42 movs r1, #5
        0x6001, // 0x44 str r1, [r0]
        0x4803, // 0x46 ldr r0, [pc, #12]  -> 0x60000000
        0x6802, // 0x48 ldr r2, [r0]       faults
        0xE7FE, // 0x4A b .
        0xE7FE, // 0x4C b .                HardFault handler
        0xBF00, // 0x4E nop
    };
    for (size_t i = 0; i < sizeof code / sizeof code[0]; ++i)
        host.put16(base + 0x40 + 2 * static_cast<uint32_t>(i), code[i]);
    host.put(base + 0x50, FlatHost::kRegister);
    host.put(base + 0x54, 0x60000000);
}

TEST(CoreAlone, ReachesTheBusAndReportsAFaultOnlyThroughItsHost) {
    FlatHost host;
    load_program(host);
    Cpu cpu(host, true);
    host.cpu = &cpu;
    cpu.reset(16'000'000);
    for (int quantum = 0; quantum < 10 && cpu.state() == Cpu::State::Running; ++quantum) {
        cpu.run(1'000'000'000); // 1 ms
        cpu.take_pending_exception();
    }

    ASSERT_GE(host.accesses.size(), 2u);
    EXPECT_TRUE(host.accesses[0].write);
    EXPECT_EQ(host.accesses[0].address, FlatHost::kRegister);
    EXPECT_EQ(host.accesses[0].value, 5u);
    EXPECT_FALSE(host.accesses[1].write);
    EXPECT_EQ(host.accesses[1].address, 0x60000000u);

    EXPECT_EQ(cpu.fault_report(), "bus fault: read of unmapped address 0x60000000 at code@0x08000048");
    ASSERT_FALSE(host.warnings.empty());
    EXPECT_EQ(host.warnings[0], cpu.fault_report());
    EXPECT_TRUE(host.exceptions().active(exc::kHardFault));
    EXPECT_EQ(cpu.state(), Cpu::State::Faulted);
    EXPECT_EQ(cpu.pc(), map::kFlashBase + 0x4C);
    EXPECT_LT(host.lowest_checked, 0x20001000u); // the exception frame lowered SP
}

} // namespace
} // namespace f4sim
