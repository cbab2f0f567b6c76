#include "rcc.hpp"

#include <algorithm>
#include <string_view>

namespace f4sim {

namespace {
constexpr uint32_t kHsiOn = 1u << 0, kHsiReady = 1u << 1, kHseOn = 1u << 16, kHseReady = 1u << 17;
constexpr uint32_t kPllOn = 1u << 24, kPllReady = 1u << 25;
constexpr uint32_t kCrWritable = 0x050D00F9;      // HSION, HSITRIM, HSEON, HSEBYP, CSSON, PLLON, PLLI2SON
constexpr uint32_t kPllcfgrWritable = 0xFFFFFFFF; // reserved bits read back as written
constexpr uint32_t kPllSourceHse = 1u << 22;
constexpr uint32_t kSwMask = 0x3, kSwsShift = 2;
constexpr uint32_t kSwHsi = 0, kSwHse = 1, kSwPll = 2;

// Register offsets: the reset, enable and low-power-enable banks run AHB1, AHB2, AHB3, -, APB1, APB2.
constexpr uint32_t kCr = 0x00, kPllcfgr = 0x04, kCfgr = 0x08, kCir = 0x0C, kRstrBase = 0x10, kEnrBase = 0x30;
constexpr uint32_t kLpenrBase = 0x50, kBdcr = 0x70, kCsr = 0x74, kSscgr = 0x80, kPlli2scfgr = 0x84;

int bank_of(uint32_t offset, uint32_t base) {
    const uint32_t slot = (offset - base) / 4;
    if (offset < base || slot > 5 || slot == 3)
        return -1;
    return static_cast<int>(slot < 3 ? slot : slot - 1);
}

// The bits of the reset, enable and low-power-enable banks, each name given its bank's suffix.
std::string bank_fields(const char *names, const char *suffix) {
    std::string fields;
    std::string_view rest = names;
    while (!rest.empty()) {
        const size_t end = std::min(rest.find(' '), rest.size());
        const std::string_view token = rest.substr(0, end);
        rest = rest.substr(std::min(end + 1, rest.size()));
        const size_t at = token.find('@');
        fields += std::string(token.substr(0, at)) + suffix +
                  std::string(token.substr(std::min(at, token.size()))) + " ";
    }
    return fields;
}

const RegisterTable &rcc_registers() {
    static const RegisterTable table = [] {
        static constexpr const char *kBanks[5] = {
            "GPIOA GPIOB GPIOC GPIOD GPIOE GPIOF GPIOG GPIOH GPIOI CRC@12 BKPSRAM@18 CCMDATARAM@20 DMA1 DMA2 "
            "ETHMAC@25 ETHMACTX ETHMACRX ETHMACPTP OTGHS OTGHSULPI",
            "DCMI CRYP@4 HASH RNG OTGFS", "FSMC",
            "TIM2 TIM3 TIM4 TIM5 TIM6 TIM7 TIM12 TIM13 TIM14 WWDG@11 SPI2@14 SPI3 USART2@17 USART3 UART4 "
            "UART5 I2C1 "
            "I2C2 I2C3 CAN1@25 CAN2 PWR@28 DAC",
            "TIM1 TIM8 USART1@4 USART6 ADC1@8 ADC2 ADC3 SDIO SPI1 SYSCFG@14 TIM9@16 TIM10 TIM11"};
        static constexpr const char *kBankNames[5] = {"AHB1", "AHB2", "AHB3", "APB1", "APB2"};
        const uint32_t enr_reset[5] = {0x00100000, 0, 0, 0, 0}; // CCM data RAM clock on
        const uint32_t lpenr_reset[5] = {0x7E6791FF, 0x000000F1, 0x00000001, 0x36FEC9FF, 0x00075F33};
        RegisterTable t;
        t.special(
             kCr, "CR",
             "HSION HSIRDY HSITRIM@3:5 HSICAL:8 HSEON HSERDY HSEBYP CSSON PLLON@24 PLLRDY PLLI2SON PLLI2SRDY",
             kCrWritable, 0x00000083)
            .special(kPllcfgr, "PLLCFGR", "PLLM:6 PLLN:9 PLLP@16:2 PLLSRC@22 PLLQ@24:4", kPllcfgrWritable,
                     0x24003010)
            .special(kCfgr, "CFGR",
                     "SW:2 SWS:2 HPRE:4 PPRE1@10:3 PPRE2:3 RTCPRE:5 MCO1:2 I2SSRC MCO1PRE:3 MCO2PRE:3 MCO2:2",
                     ~(kSwMask << kSwsShift))
            .plain(kCir, "CIR",
                   "LSIRDYF LSERDYF HSIRDYF HSERDYF PLLRDYF PLLI2SRDYF CSSF@7 LSIRDYIE LSERDYIE HSIRDYIE "
                   "HSERDYIE "
                   "PLLRDYIE PLLI2SRDYIE LSIRDYC@16 LSERDYC HSIRDYC HSERDYC PLLRDYC PLLI2SRDYC CSSC@23",
                   0x00003F00);
        const std::pair<uint32_t, const char *> kinds[3] = {
            {kRstrBase, "RST"}, {kEnrBase, "EN"}, {kLpenrBase, "LPEN"}};
        for (const auto &[base, suffix] : kinds)
            for (int bank = 0; bank < 5; ++bank) {
                const uint32_t offset = base + 4 * static_cast<uint32_t>(bank < 3 ? bank : bank + 1);
                const std::string name = std::string(kBankNames[bank]) + suffix + "R";
                const std::string fields = bank_fields(kBanks[bank], suffix);
                if (base == kEnrBase)
                    t.special(offset, name, fields, ~0u, enr_reset[bank]); // the clocks the models consult
                else
                    t.plain(offset, name, fields, ~0u, base == kLpenrBase ? lpenr_reset[bank] : 0);
            }
        t.plain(kBdcr, "BDCR", "LSEON LSERDY LSEBYP RTCSEL@8:2 RTCEN@15 BDRST", ~0u)
            .special(kCsr, "CSR",
                     "LSION LSIRDY RMVF@24 BORRSTF PINRSTF PORRSTF SFTRSTF IWDGRSTF WWDGRSTF LPWRRSTF",
                     0x01000001, 0x0E000000)
            .plain(kSscgr, "SSCGR", "MODPER:13 INCSTEP:15 SPREADSEL@30 SSCGEN", ~0u)
            .plain(kPlli2scfgr, "PLLI2SCFGR", "PLLI2SN@6:9 PLLI2SR@28:3", ~0u, 0x20003000);
        return t;
    }();
    return table;
}

uint64_t ahb_divider(uint32_t hpre) {
    if (hpre < 8)
        return 1;
    static constexpr uint64_t dividers[] = {2, 4, 8, 16, 64, 128, 256, 512};
    return dividers[hpre - 8];
}

uint64_t apb_divider(uint32_t ppre) {
    return ppre < 4 ? 1 : uint64_t{1} << (ppre - 3);
}
} // namespace

Rcc::Rcc(Board &board, const chip::Block &block)
    : Peripheral(board, block), regs_(rcc_registers()), hse_ready_([this] {
          cr_ |= kHseReady;
          try_lock_pll();
          try_switch();
      }),
      pll_locked_([this] {
          cr_ |= kPllReady;
          try_switch();
      }) {
    reset();
}

void Rcc::reset() {
    board_.scheduler().cancel(hse_ready_);
    board_.scheduler().cancel(pll_locked_);
    cr_ = 0x00000083; // HSI on and ready, trim 16
    pllcfgr_ = 0x24003010;
    cfgr_ = 0;
    csr_ = 0x0E000000;
    regs_.reset();
    for (int bank = 0; bank < 5; ++bank)
        enr_[bank] =
            rcc_registers().find(kEnrBase + 4 * static_cast<uint32_t>(bank < 3 ? bank : bank + 1))->reset;
}

std::vector<RegisterBlock> Rcc::register_blocks() const {
    return {{name(), 0, &rcc_registers()}};
}

bool Rcc::enabled(Bus bus, int bit) const {
    return enr_[static_cast<int>(bus)] >> bit & 1;
}

bool Rcc::source_ready(uint32_t sw) const {
    switch (sw) {
    case kSwHsi:
        return cr_ & kHsiReady;
    case kSwHse:
        return cr_ & kHseReady;
    case kSwPll:
        return cr_ & kPllReady;
    default:
        return false;
    }
}

uint64_t Rcc::pll_input_hz() const {
    const uint32_t m = pllcfgr_ & 0x3F;
    if (m < 2)
        return 0;
    return ((pllcfgr_ & kPllSourceHse) ? kHseHz : kHsiHz) / m;
}

// Asked for at every conversion, transfer and timer change: worked out anew only when one of the
// registers it comes from has changed.
Clocks Rcc::clocks() const {
    if (tree_ && tree_->cfgr == cfgr_ && tree_->pllcfgr == pllcfgr_ && tree_->pll_ready == (cr_ & kPllReady))
        return tree_->clocks;
    Clocks c{};
    const uint32_t sws = cfgr_ >> kSwsShift & kSwMask;
    const uint32_t n = pllcfgr_ >> 6 & 0x1FF, p = 2 * ((pllcfgr_ >> 16 & 3) + 1), q = pllcfgr_ >> 24 & 0xF;
    const uint64_t vco = pll_input_hz() * n;
    c.sysclk = sws == kSwHse ? kHseHz : sws == kSwPll ? vco / p : kHsiHz;
    c.pll48 = (cr_ & kPllReady) && q >= 2 ? vco / q : 0;
    c.hclk = c.sysclk / ahb_divider(cfgr_ >> 4 & 0xF);
    const uint64_t apb1 = apb_divider(cfgr_ >> 10 & 7), apb2 = apb_divider(cfgr_ >> 13 & 7);
    c.pclk1 = c.hclk / apb1;
    c.pclk2 = c.hclk / apb2;
    // Timers on a divided APB run at twice its clock.
    c.apb1_timer = apb1 == 1 ? c.pclk1 : 2 * c.pclk1;
    c.apb2_timer = apb2 == 1 ? c.pclk2 : 2 * c.pclk2;
    tree_ = Tree{cfgr_, pllcfgr_, cr_ & kPllReady, c};
    return c;
}

std::string Rcc::pll48_absence() const {
    if (clocks().pll48 != 0)
        return "";
    if (!(cr_ & kPllOn))
        return (cr_ & kHseOn) && !(cr_ & kHseReady) ? "the main PLL is off (RCC CR.PLLON clear) and the "
                                                      "crystal (HSE) was started but never ran"
                                                    : "the main PLL is off (RCC CR.PLLON clear)";
    if (!(cr_ & kPllReady)) {
        if ((pllcfgr_ & kPllSourceHse) && !(cr_ & kHseReady))
            return "the main PLL waits for the crystal (HSE), which is not running";
        return "the main PLL has not locked yet";
    }
    return "PLLQ is " + std::to_string(pllcfgr_ >> 24 & 0xF) + " (2 to 15 are valid)";
}

void Rcc::try_lock_pll() {
    if (!(cr_ & kPllOn) || (cr_ & kPllReady) || pll_locked_.armed())
        return;
    const bool input_ready = (pllcfgr_ & kPllSourceHse) ? (cr_ & kHseReady) : (cr_ & kHsiReady);
    if (input_ready)
        board_.scheduler().arm(pll_locked_, board_.now() + board_.config().pll_lock);
}

// The switch completes once the selected source runs; SWS then reports it.
void Rcc::try_switch() {
    const uint32_t sw = cfgr_ & kSwMask;
    if ((cfgr_ >> kSwsShift & kSwMask) == sw || !source_ready(sw))
        return;
    cfgr_ = (cfgr_ & ~(kSwMask << kSwsShift)) | sw << kSwsShift;
    board_.clocks_changed();
}

void Rcc::write_cr(uint32_t value) {
    const uint32_t old = cr_;
    cr_ = (cr_ & ~kCrWritable) | (value & kCrWritable);
    const uint32_t sws = cfgr_ >> kSwsShift & kSwMask;
    // The oscillator or PLL that clocks the system cannot be stopped.
    if (sws == kSwHsi)
        cr_ |= kHsiOn;
    if (sws == kSwHse)
        cr_ |= kHseOn;
    if (sws == kSwPll)
        cr_ |= kPllOn;
    if ((cr_ & kHseOn) && !(old & kHseOn) && board_.config().crystal)
        board_.scheduler().arm(hse_ready_, board_.now() + board_.config().hse_startup);
    if (!(cr_ & kHseOn)) {
        cr_ &= ~kHseReady;
        board_.scheduler().cancel(hse_ready_);
    }
    if (!(cr_ & kPllOn)) {
        cr_ &= ~kPllReady;
        board_.scheduler().cancel(pll_locked_);
    }
    try_lock_pll();
    try_switch();
}

uint32_t Rcc::read(uint32_t offset, bool &handled) {
    switch (offset) {
    case kCr:
        return cr_;
    case kPllcfgr:
        return pllcfgr_;
    case kCfgr:
        return cfgr_;
    case kCsr:
        return csr_;
    default:
        break;
    }
    if (int bank = bank_of(offset, kEnrBase); bank >= 0)
        return enr_[bank];
    if (const auto value = regs_.read(offset)) // the plain registers
        return *value;
    handled = false;
    return 0;
}

void Rcc::write(uint32_t offset, uint32_t value, uint32_t mask, bool &handled) {
    switch (offset) {
    case kCr:
        write_cr(merge(cr_, value, mask));
        return;
    case kPllcfgr:
        // The PLL's settings are frozen while it runs.
        if (!(cr_ & kPllOn))
            pllcfgr_ = (pllcfgr_ & ~kPllcfgrWritable) | (merge(pllcfgr_, value, mask) & kPllcfgrWritable);
        return;
    case kCfgr: {
        // A bus prescaler alone changes what the peripherals on it count (a timer's clock), not HCLK.
        const Clocks before = clocks();
        const uint32_t sws = cfgr_ & (kSwMask << kSwsShift);
        cfgr_ = (merge(cfgr_, value, mask) & ~(kSwMask << kSwsShift)) | sws;
        try_switch();
        const Clocks after = clocks();
        if (after.hclk != before.hclk || after.pclk1 != before.pclk1 || after.pclk2 != before.pclk2)
            board_.clocks_changed();
        return;
    }
    case kCsr:
        csr_ = (merge(csr_, value, mask) & 1) | ((value & mask & (1u << 24)) ? 0 : (csr_ & 0xFE000000));
        return;
    default:
        break;
    }
    if (int bank = bank_of(offset, kEnrBase); bank >= 0)
        return void(enr_[bank] = merge(enr_[bank], value, mask));
    handled = regs_.write(offset, value, mask);
}

} // namespace f4sim
