#include "register_table.hpp"

#include <stdexcept>

namespace f4sim {

namespace {
unsigned number(std::string_view text, std::string_view spec) {
    if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string_view::npos)
        throw std::invalid_argument("register fields \"" + std::string(spec) + "\": bad number \"" +
                                    std::string(text) + "\"");
    return static_cast<unsigned>(std::stoul(std::string(text)));
}
} // namespace

std::vector<Field> parse_fields(std::string_view spec) {
    std::vector<Field> fields;
    unsigned next = 0;
    size_t at = 0;
    while (at < spec.size()) {
        if (spec[at] == ' ') {
            ++at;
            continue;
        }
        const size_t end = std::min(spec.find(' ', at), spec.size());
        std::string_view token = spec.substr(at, end - at);
        at = end;
        Field field;
        if (const size_t colon = token.find(':'); colon != std::string_view::npos) {
            field.width = number(token.substr(colon + 1), spec);
            token = token.substr(0, colon);
        }
        field.lsb = next;
        if (const size_t place = token.find('@'); place != std::string_view::npos) {
            field.lsb = number(token.substr(place + 1), spec);
            token = token.substr(0, place);
        }
        if (token.empty() || field.width == 0 || field.lsb + field.width > 32 ||
            (!fields.empty() && field.lsb < fields.back().lsb + fields.back().width))
            throw std::invalid_argument("register fields \"" + std::string(spec) + "\": bad field \"" +
                                        std::string(token) + "\"");
        field.name = std::string(token);
        next = field.lsb + field.width;
        fields.push_back(std::move(field));
    }
    return fields;
}

RegisterTable &RegisterTable::add(Register reg) {
    if (reg.offset & 3 || row(reg.offset) >= 0)
        throw std::invalid_argument("register " + reg.name + ": offset taken or not word-aligned");
    const size_t slot = reg.offset / 4;
    if (slot >= index_.size())
        index_.resize(slot + 1, -1);
    index_[slot] = static_cast<int>(rows_.size());
    rows_.push_back(std::move(reg));
    return *this;
}

RegisterTable &RegisterTable::plain(uint32_t offset, std::string name, std::string_view fields,
                                    uint32_t writable, uint32_t reset) {
    return add({offset, std::move(name), parse_fields(fields), writable, reset, Access::ReadWrite, true});
}

RegisterTable &RegisterTable::special(uint32_t offset, std::string name, std::string_view fields,
                                      uint32_t writable, uint32_t reset, Access access) {
    return add({offset, std::move(name), parse_fields(fields), writable, reset, access, false});
}

} // namespace f4sim
