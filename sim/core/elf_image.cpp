#include "elf_image.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text.hpp"

namespace f4sim {

namespace {

constexpr uint16_t kMachineArm = 40;
constexpr uint32_t kLoadSegment = 1;
constexpr uint32_t kSymbolTable = 2;
constexpr uint8_t kFunction = 2;
constexpr uint8_t kObject = 1;
constexpr uint64_t kHeaderBytes = 52;
// No memory of the board is larger than flash's 1 MiB; a segment or table far beyond that is a
// damaged header, and reading it would only waste time and memory before the board refuses it.
constexpr uint64_t kLargestBlock = 64u << 20;

// Where the file's bytes come from: a buffer, or the file itself read piece by piece, so that only
// the parts the headers name are ever read.
class Source {
public:
    virtual ~Source() = default;
    virtual uint64_t size() const = 0;
    // Copies `count` bytes from `offset` (inside size()) into `out`.
    virtual void read(uint64_t offset, uint64_t count, uint8_t *out) const = 0;
};

class BufferSource : public Source {
public:
    explicit BufferSource(const std::vector<uint8_t> &data) : data_(data) {}
    uint64_t size() const override {
        return data_.size();
    }
    void read(uint64_t offset, uint64_t count, uint8_t *out) const override {
        if (count > 0) // an empty table's vector may have no storage at all
            std::memcpy(out, data_.data() + offset, count);
    }

private:
    const std::vector<uint8_t> &data_;
};

class FileSource : public Source {
public:
    FileSource(int fd, uint64_t size, const std::string &name) : fd_(fd), size_(size), name_(name) {}
    uint64_t size() const override {
        return size_;
    }
    void read(uint64_t offset, uint64_t count, uint8_t *out) const override {
        while (count > 0) {
            const ssize_t n = ::pread(fd_, out, count, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                throw ImageError(name_ + ": cannot read (" +
                                 (n < 0 ? std::strerror(errno) : "the file shrank while being read") + ")");
            out += n;
            offset += static_cast<uint64_t>(n);
            count -= static_cast<uint64_t>(n);
        }
    }

private:
    int fd_;
    uint64_t size_;
    const std::string &name_;
};

// A stretch of the file, read once, with bounds-checked little-endian fields (offsets relative to
// the stretch's start).
class Block {
public:
    Block(std::vector<uint8_t> bytes, const std::string &name) : bytes_(std::move(bytes)), name_(name) {}

    uint32_t u32(uint64_t offset) const {
        return get(offset, 4);
    }
    uint16_t u16(uint64_t offset) const {
        return static_cast<uint16_t>(get(offset, 2));
    }
    uint8_t u8(uint64_t offset) const {
        return static_cast<uint8_t>(get(offset, 1));
    }
    const std::vector<uint8_t> &bytes() const {
        return bytes_;
    }
    std::vector<uint8_t> take() && {
        return std::move(bytes_);
    }

private:
    uint32_t get(uint64_t offset, unsigned count) const {
        if (offset > bytes_.size() || count > bytes_.size() - offset)
            throw ImageError(name_ + ": field outside its table");
        uint32_t value = 0;
        for (unsigned i = count; i-- > 0;)
            value = value << 8 | bytes_[offset + i];
        return value;
    }
    std::vector<uint8_t> bytes_;
    const std::string &name_;
};

class Reader {
public:
    Reader(const Source &source, const std::string &name) : source_(source), name_(name) {}

    // `count` bytes at `offset`, which must lie inside the file; `what` names them for the error.
    Block block(uint64_t offset, uint64_t count, const char *what) const {
        const uint64_t size = source_.size();
        if (offset > size || count > size - offset)
            fail("truncated (" + std::string(what) + " reach offset " + std::to_string(offset + count) +
                 ", the file ends at " + std::to_string(size) + ")");
        if (count > kLargestBlock)
            fail(std::string(what) + " of " + std::to_string(count) +
                 " bytes is larger than any memory of the board");
        std::vector<uint8_t> bytes(count);
        source_.read(offset, count, bytes.data());
        return Block(std::move(bytes), name_);
    }
    uint64_t size() const {
        return source_.size();
    }

    [[noreturn]] void fail(const std::string &why) const {
        throw ImageError(name_ + ": " + why);
    }

private:
    const Source &source_;
    const std::string &name_;
};

} // namespace

// Builds an image from the file's header, its program headers, the bytes they name and the symbol
// table, reading nothing else.
struct ElfLoader {
    static ElfImage load(const Source &source, const std::string &name);
    static void load_segments(ElfImage &image, const Reader &in, const Block &header);
    static void load_symbols(ElfImage &image, const Reader &in, const Block &header);
};

namespace {

struct PlannedSegment {
    int index;
    uint32_t offset, address, size;
};

// Two segments that put bytes at the same address would leave the later one's bytes there, silently:
// a linker never makes that, so the file is damaged.
void refuse_overlaps(std::vector<PlannedSegment> planned, const Reader &in) {
    std::sort(planned.begin(), planned.end(),
              [](const PlannedSegment &a, const PlannedSegment &b) { return a.address < b.address; });
    for (size_t i = 0; i < planned.size(); ++i) {
        const uint64_t end = uint64_t{planned[i].address} + planned[i].size;
        if (end > (uint64_t{1} << 32))
            in.fail("segment " + std::to_string(planned[i].index) + " at " + hex32(planned[i].address) +
                    " runs past the end of the address space");
        if (i + 1 < planned.size() && end > planned[i + 1].address)
            in.fail("segments " + std::to_string(planned[i].index) + " and " +
                    std::to_string(planned[i + 1].index) + " overlap at " + hex32(planned[i + 1].address));
    }
}

} // namespace

ElfImage ElfLoader::load(const Source &source, const std::string &name) {
    Reader in(source, name);
    static const uint8_t kMagic[4] = {0x7f, 'E', 'L', 'F'};
    if (source.size() < 4 || std::memcmp(in.block(0, 4, "the header").bytes().data(), kMagic, 4) != 0)
        in.fail("not an ELF file");
    const Block header = in.block(0, kHeaderBytes, "the ELF header");
    if (header.u8(4) != 1)
        in.fail("not a 32-bit ELF file");
    if (header.u8(5) != 1)
        in.fail("not a little-endian ELF file");
    if (header.u16(18) != kMachineArm)
        in.fail("wrong machine (e_machine " + std::to_string(header.u16(18)) + ", expected ARM, 40)");

    ElfImage image;
    image.name_ = name;
    image.entry_ = header.u32(24);
    load_segments(image, in, header);
    load_symbols(image, in, header);
    return image;
}

void ElfLoader::load_segments(ElfImage &image, const Reader &in, const Block &header) {
    const uint32_t ph_offset = header.u32(28);
    const uint16_t ph_size = header.u16(42), ph_count = header.u16(44);
    if (ph_count == 0)
        in.fail("no program headers: not an executable image");
    if (ph_size < 32)
        in.fail("bad program header size");
    const Block table = in.block(ph_offset, uint64_t{ph_count} * ph_size, "the program headers");

    std::vector<PlannedSegment> planned;
    for (int i = 0; i < ph_count; ++i) {
        const uint64_t ph = uint64_t(i) * ph_size;
        if (table.u32(ph) != kLoadSegment || table.u32(ph + 16) == 0)
            continue; // not loadable, or .bss and the stack: nothing to place at reset
        planned.push_back({i, table.u32(ph + 4), table.u32(ph + 12), table.u32(ph + 16)});
    }
    if (planned.empty())
        in.fail("no loadable contents");
    refuse_overlaps(planned, in);
    for (const PlannedSegment &segment : planned) {
        const std::string what = "segment " + std::to_string(segment.index);
        image.segments_.push_back(
            {segment.address, in.block(segment.offset, segment.size, what.c_str()).bytes()});
    }
}

void ElfLoader::load_symbols(ElfImage &image, const Reader &in, const Block &header) {
    const uint32_t sh_offset = header.u32(32);
    const uint16_t sh_size = header.u16(46), sh_count = header.u16(48);
    if (sh_offset == 0 || sh_count == 0)
        return; // stripped: the image runs, reports show bare addresses
    if (sh_size < 40)
        in.fail("bad section header size");
    const Block sections = in.block(sh_offset, uint64_t{sh_count} * sh_size, "the section headers");
    for (uint32_t i = 0; i < sh_count; ++i) {
        const uint64_t sh = uint64_t{i} * sh_size;
        if (sections.u32(sh + 4) != kSymbolTable)
            continue;
        const uint32_t link = sections.u32(sh + 24), entry_size = sections.u32(sh + 36);
        if (link >= sh_count || entry_size < 16)
            in.fail("bad symbol table header");
        const uint64_t strtab = uint64_t{link} * sh_size;
        image.string_tables_.push_back(std::make_shared<const std::vector<uint8_t>>(
            in.block(sections.u32(strtab + 16), sections.u32(strtab + 20), "the string table").take()));
        const std::vector<uint8_t> &text = *image.string_tables_.back();
        const Block symbols = in.block(sections.u32(sh + 16), sections.u32(sh + 20), "the symbol table");
        for (uint64_t s = 0; s + entry_size <= symbols.bytes().size(); s += entry_size) {
            const uint32_t name_index = symbols.u32(s);
            const uint8_t type = symbols.u8(s + 12) & 0xF;
            const bool weak = (symbols.u8(s + 12) >> 4) == 2;
            if (name_index == 0 || name_index >= text.size() || symbols.u16(s + 14) == 0)
                continue;
            // Each name ends with a NUL inside the table; one that runs off its end is damage.
            const char *start = reinterpret_cast<const char *>(text.data() + name_index);
            const size_t length = strnlen(start, text.size() - name_index);
            if (length == text.size() - name_index)
                in.fail("symbol " + std::to_string(s / entry_size) +
                        "'s name runs off the end of the string table");
            Symbol symbol{std::string_view(start, length), symbols.u32(s + 4), symbols.u32(s + 8),
                          type == kFunction};
            if (symbol.name.empty() || symbol.name[0] == '$')
                continue; // mapping symbols
            if (symbol.is_function)
                symbol.address &= ~1u;
            if (type == kFunction || type == kObject || !image.by_name_.count(symbol.name))
                image.by_name_[symbol.name] = symbol;
            // Weak aliases share the address of what they stand for; the real name wins.
            if (symbol.is_function && (!weak || !image.functions_by_address_.count(symbol.address)))
                image.functions_by_address_[symbol.address] = symbol;
        }
    }
}

const char *file_kind(unsigned mode) {
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a pipe";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

namespace {

// Closes the descriptor however loading ends.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

ElfImage ElfImage::load_file(const std::string &path) {
    // O_NONBLOCK: opening a FIFO nobody writes to must not wait; it is refused below anyway.
    Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0)
        throw ImageError(path + ": cannot open file" +
                         (errno == ENOENT ? "" : std::string(" (") + std::strerror(errno) + ")"));
    struct stat status;
    if (::fstat(file.fd, &status) != 0)
        throw ImageError(path + ": cannot open file (" + std::strerror(errno) + ")");
    if (!S_ISREG(status.st_mode))
        throw ImageError(path + ": " + file_kind(status.st_mode) + ", not an ELF file");
    const FileSource source(file.fd, static_cast<uint64_t>(status.st_size), path);
    return ElfLoader::load(source, path);
}

ElfImage ElfImage::parse(const std::vector<uint8_t> &data, const std::string &name) {
    const BufferSource source(data);
    return ElfLoader::load(source, name);
}

std::optional<Symbol> ElfImage::symbol(const std::string &name) const {
    auto it = by_name_.find(name);
    if (it == by_name_.end())
        return std::nullopt;
    return it->second;
}

std::optional<Symbol> ElfImage::symbol_at(uint32_t address) const {
    auto it = functions_by_address_.upper_bound(address);
    if (it == functions_by_address_.begin())
        return std::nullopt;
    --it;
    const Symbol &symbol = it->second;
    if (address < symbol.address + (symbol.size ? symbol.size : 2))
        return symbol;
    return std::nullopt;
}

std::string ElfImage::describe(uint32_t address) const {
    auto symbol = symbol_at(address);
    if (!symbol)
        return hex32(address);
    if (symbol->address == address)
        return std::string(symbol->name);
    char offset[16];
    std::snprintf(offset, sizeof offset, "+0x%x", address - symbol->address);
    return std::string(symbol->name) + offset;
}

} // namespace f4sim
