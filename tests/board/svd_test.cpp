// `f4sim svd`: a CMSIS-SVD file the format's schema accepts, naming every register address the
// models answer.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "board/svd.hpp"
#include "on_board.hpp"
#include "periph/peripheral.hpp"
#include "periph/scb.hpp"

namespace f4sim::testing {
namespace {

int run(const std::string &command) {
    return std::system(command.c_str());
}

std::string text_of(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool valid(const std::string &path) {
    return run(std::string(F4KIT_XMLLINT) + " --noout --schema " + F4KIT_SVD_SCHEMA + " " + path + " 2>" +
               path + ".log") == 0;
}

TEST(Svd, TheCommandWritesAFileTheSchemaAccepts) {
    const std::string path = temp_path("f4sim-stm32f40x.svd");
    ASSERT_EQ(run(std::string(F4SIM_COMMAND) + " svd > " + path), 0);
    EXPECT_TRUE(valid(path)) << text_of(path + ".log");
    EXPECT_EQ(text_of(path), chip_svd());
    EXPECT_NE(text_of(path).find("<interrupt><name>TIM1_UP_TIM10</name><value>25</value></interrupt>"),
              std::string::npos);

    // The check sees a broken file: a field without its bit offset, a register named twice.
    const std::string text = text_of(path);
    const std::string broken = temp_path("broken.svd");
    std::ofstream(broken) << std::regex_replace(text, std::regex("<bitOffset>0</bitOffset>"), "",
                                                std::regex_constants::format_first_only);
    EXPECT_FALSE(valid(broken));
    std::ofstream(broken) << std::regex_replace(text, std::regex("<name>CR2</name>"), "<name>CR1</name>",
                                                std::regex_constants::format_first_only);
    EXPECT_FALSE(valid(broken));
    EXPECT_NE(run(std::string(F4SIM_COMMAND) + " svd extra >/dev/null 2>&1"), 0);
}

// Every word offset a model answers (with every clock on, so that none reads 0 unasked) is a
// register of the description, and so is every address of the system control space the core
// decodes.
TEST(Svd, EveryAddressTheModelsDecodeIsInIt) {
    const std::string svd = chip_svd();
    std::set<uint32_t> described;
    const std::regex addresses("<baseAddress>(0x[0-9A-F]+)</baseAddress>|<addressOffset>(0x[0-9A-F]+)<");
    uint32_t base = 0;
    for (std::sregex_iterator it(svd.begin(), svd.end(), addresses), end; it != end; ++it) {
        if ((*it)[1].matched)
            base = static_cast<uint32_t>(std::stoul((*it)[1].str(), nullptr, 16));
        else
            described.insert(base + static_cast<uint32_t>(std::stoul((*it)[2].str(), nullptr, 16)));
    }

    OnBoard on(firmware_path("tests/busyloop"));
    on->run_for(1 * kMs);
    for (uint32_t enr = 0x40023830; enr <= 0x40023844; enr += 4)
        on.poke(enr, 0xFFFFFFFF);
    int decoded = 0;
    for (Peripheral *model : on->models())
        for (uint32_t offset = 0; offset < model->size(); offset += 4) {
            bool handled = true;
            model->read(offset, handled);
            if (!handled)
                continue;
            ++decoded;
            EXPECT_TRUE(described.count(model->base() + offset)) << model->name() << " " << hex32(offset);
        }
    for (uint32_t address = map::kSystemControlBase; address < map::kSystemControlBase + 0x1000;
         address += 4) {
        if (!on->system_control().decodes(address))
            continue;
        ++decoded;
        EXPECT_TRUE(described.count(address)) << hex32(address);
    }
    EXPECT_GT(decoded, 400);
}

} // namespace
} // namespace f4sim::testing
