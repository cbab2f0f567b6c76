#include "semihosting.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "cpu.hpp"
#include "memory.hpp"

namespace f4sim {

namespace {

// The longest name or transfer served in one call; a longer one is refused (EINVAL) rather than
// copied out of a memory it may not lie in.
constexpr uint32_t kMaxName = 4096;
constexpr uint32_t kMaxTransfer = 1u << 20;

// SYS_OPEN's modes 0..11 are fopen's "r", "rb", "r+", "r+b", "w", "wb", "w+", "w+b", "a", "ab",
// "a+", "a+b": the binary flag (bit 0) means nothing on this host.
int open_flags(uint32_t mode) {
    static const int flags[] = {O_RDONLY,
                                O_RDWR,
                                O_WRONLY | O_CREAT | O_TRUNC,
                                O_RDWR | O_CREAT | O_TRUNC,
                                O_WRONLY | O_CREAT | O_APPEND,
                                O_RDWR | O_CREAT | O_APPEND};
    return flags[mode / 2];
}

// The features file: its magic, then one byte of extensions: SYS_EXIT_EXTENDED (bit 0) and
// ":tt" opened for appending being standard error (bit 1).
const char kFeatures[] = {'S', 'H', 'F', 'B', 0x03};

bool write_all(int fd, const uint8_t *bytes, size_t length) {
    while (length > 0) {
        const ssize_t done = ::write(fd, bytes, length);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        bytes += done;
        length -= static_cast<size_t>(done);
    }
    return true;
}

} // namespace

Semihosting::Semihosting(Config config) : config_(std::move(config)) {
    if (config_.root) {
        root_fd_ = ::open(config_.root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root_fd_ < 0)
            throw std::runtime_error(*config_.root + ": " + std::strerror(errno) + " (a folder is needed)");
    }
    if (config_.wall_start == 0)
        config_.wall_start = static_cast<int64_t>(std::time(nullptr));
    // No handle is open at the start: the console is opened as ":tt", as newlib's hooks and the
    // kit's calls do, so no number stands for a stream the firmware did not ask for.
}

Semihosting::~Semihosting() {
    for (auto &[number, handle] : handles_)
        if (!handle.console && handle.fd >= 0)
            ::close(handle.fd);
    if (root_fd_ >= 0)
        ::close(root_fd_);
}

int32_t Semihosting::add_handle(Handle handle) {
    const uint32_t number = next_handle_++;
    handles_[number] = std::move(handle);
    return static_cast<int32_t>(number);
}

Semihosting::Handle *Semihosting::handle(uint32_t number) {
    auto it = handles_.find(number);
    return it == handles_.end() ? nullptr : &it->second;
}

int32_t Semihosting::fail(int error) {
    errno_ = error;
    return -1;
}

void Semihosting::call(Cpu &cpu, Memory &memory) {
    const uint32_t op = cpu.reg(UC_ARM_REG_R0), arg = cpu.reg(UC_ARM_REG_R1);
    const int32_t result = serve(op, arg, cpu, memory);
    if (op != kWriteC && op != kWrite0) // those two leave R0 as it was
        cpu.set_reg(UC_ARM_REG_R0, static_cast<uint32_t>(result));
}

// A relative name, walked one part at a time from the root, each part opened beneath the folder
// before it and none of them a symbolic link: nothing outside the root can be reached, however the
// name is spelled or the tree is linked. `last` and `parent` (when asked for) get the final part and
// the folder holding it, for removing and renaming; otherwise the final part is opened with `flags`.
int Semihosting::open_beneath(const std::string &name, int flags, std::string *last, int *parent) {
    if (root_fd_ < 0) {
        errno = EACCES;
        return -1;
    }
    if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos) {
        errno = EACCES;
        return -1;
    }
    std::vector<std::string> parts;
    for (size_t start = 0; start <= name.size();) {
        const size_t slash = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, slash - start);
        if (part == "..") {
            errno = EACCES;
            return -1;
        }
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = slash + 1;
    }
    if (parts.empty()) {
        errno = EACCES;
        return -1;
    }
    int dir = ::dup(root_fd_);
    for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
        const int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        struct stat status;
        // A symbolic link where a folder is expected fails as "not a folder": it is a refusal.
        if (next < 0 &&
            (error == ELOOP ||
             (error == ENOTDIR && ::fstatat(dir, parts[i].c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISLNK(status.st_mode))))
            error = EACCES;
        ::close(dir);
        dir = next;
        errno = error;
    }
    if (dir < 0)
        return -1;
    if (last) {
        *last = parts.back();
        *parent = dir;
        return 0;
    }
    const int fd = ::openat(dir, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0644);
    const int error = errno;
    ::close(dir);
    errno = error == ELOOP ? EACCES : error;
    return fd;
}

int32_t Semihosting::open_file(const std::string &name, uint32_t mode) {
    if (mode > 11)
        return fail(EINVAL);
    if (name == ":tt") // the console: reading is standard input, writing standard output, appending error
        return add_handle({mode < 4   ? config_.in_fd
                           : mode < 8 ? config_.out_fd
                                      : config_.err_fd,
                           true, "", 0});
    if (name == ":semihosting-features") {
        if (mode > 1)
            return fail(EACCES);
        return add_handle({-1, false, std::string(kFeatures, sizeof kFeatures), 0});
    }
    const int fd = open_beneath(name, open_flags(mode), nullptr, nullptr);
    if (fd < 0)
        return fail(errno);
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return fail(S_ISDIR(status.st_mode) ? EISDIR : EACCES); // a device or a pipe is no file for it either
    }
    return add_handle({fd, false, "", 0});
}

int32_t Semihosting::serve(uint32_t op, uint32_t arg, Cpu &cpu, Memory &memory) {
    // The argument block's words, and the bytes they point at, read whole from one memory.
    auto words = [&](uint32_t count, uint32_t *out) {
        const uint8_t *block = memory.host(arg, 4 * count);
        if (block)
            std::memcpy(out, block, 4 * count);
        return block != nullptr;
    };
    auto text = [&](uint32_t address, uint32_t length, std::string &out) {
        const uint8_t *bytes = length <= kMaxName ? memory.host(address, length) : nullptr;
        if (bytes)
            out.assign(reinterpret_cast<const char *>(bytes), length);
        return bytes != nullptr;
    };
    const Picos now = cpu.now();
    uint32_t a[4] = {};
    switch (op) {
    case kWriteC: {
        const uint8_t *c = memory.host(arg, 1);
        if (c)
            write_all(config_.out_fd, c, 1);
        return 0;
    }
    case kWrite0: { // up to the NUL, or to the end of the memory it starts in
        std::string bytes;
        for (uint32_t at = arg; bytes.size() < kMaxTransfer; ++at) {
            const uint8_t *c = memory.host(at, 1);
            if (!c || *c == 0)
                break;
            bytes += static_cast<char>(*c);
        }
        write_all(config_.out_fd, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        return 0;
    }
    case kOpen: {
        std::string name;
        if (!words(3, a) || !text(a[0], a[2], name))
            return fail(EFAULT);
        return open_file(name, a[1]);
    }
    case kClose: {
        if (!words(1, a))
            return fail(EFAULT);
        Handle *h = handle(a[0]);
        if (!h)
            return fail(EBADF);
        if (!h->console && h->fd >= 0)
            ::close(h->fd);
        handles_.erase(a[0]);
        return 0;
    }
    case kWrite: { // returns the bytes not written
        if (!words(3, a))
            return fail(EFAULT);
        Handle *h = handle(a[0]);
        if (!h || h->fd < 0)
            return errno_ = EBADF, static_cast<int32_t>(a[2]);
        const uint8_t *bytes = a[2] <= kMaxTransfer ? memory.host(a[1], a[2]) : nullptr;
        if (!bytes)
            return errno_ = EFAULT, static_cast<int32_t>(a[2]);
        if (!write_all(h->fd, bytes, a[2]))
            return errno_ = errno, static_cast<int32_t>(a[2]);
        return 0;
    }
    case kRead: { // returns the bytes not read: all of them at the end of the file
        if (!words(3, a))
            return fail(EFAULT);
        Handle *h = handle(a[0]);
        if (!h)
            return errno_ = EBADF, static_cast<int32_t>(a[2]);
        uint8_t *bytes =
            a[2] <= kMaxTransfer && memory.is_ram(a[1], a[2]) ? memory.host(a[1], a[2]) : nullptr;
        if (!bytes)
            return errno_ = EFAULT, static_cast<int32_t>(a[2]);
        if (h->fd < 0) {
            const size_t n =
                std::min<size_t>(a[2], h->text.size() - std::min<size_t>(h->position, h->text.size()));
            std::memcpy(bytes, h->text.data() + h->position, n);
            h->position += n;
            return static_cast<int32_t>(a[2] - n);
        }
        ssize_t got;
        do
            got = ::read(h->fd, bytes, a[2]);
        while (got < 0 && errno == EINTR);
        if (got < 0)
            return errno_ = errno, static_cast<int32_t>(a[2]);
        return static_cast<int32_t>(a[2] - static_cast<uint32_t>(got));
    }
    case kReadC: {
        uint8_t c = 0;
        ssize_t got;
        do
            got = ::read(config_.in_fd, &c, 1);
        while (got < 0 && errno == EINTR);
        return got == 1 ? c : fail(got == 0 ? 0 : errno);
    }
    case kIsError:
        return words(1, a) && static_cast<int32_t>(a[0]) < 0 ? 1 : 0;
    case kIsTty: {
        if (!words(1, a))
            return fail(EFAULT);
        Handle *h = handle(a[0]);
        if (!h)
            return fail(EBADF);
        return h->fd >= 0 && ::isatty(h->fd) ? 1 : (errno_ = ENOTTY, 0);
    }
    case kSeek: {
        if (!words(2, a))
            return fail(EFAULT);
        Handle *h = handle(a[0]);
        if (!h)
            return fail(EBADF);
        if (h->fd < 0)
            return h->position = a[1], 0;
        return ::lseek(h->fd, static_cast<off_t>(a[1]), SEEK_SET) < 0 ? fail(errno) : 0;
    }
    case kFlen: {
        if (!words(1, a))
            return fail(EFAULT);
        Handle *h = handle(a[0]);
        if (!h)
            return fail(EBADF);
        if (h->fd < 0)
            return static_cast<int32_t>(h->text.size());
        struct stat status;
        if (::fstat(h->fd, &status) != 0 || !S_ISREG(status.st_mode))
            return fail(h->console ? EBADF : errno);
        return static_cast<int32_t>(std::min<off_t>(status.st_size, INT32_MAX));
    }
    case kRemove: {
        std::string name, last;
        if (!words(2, a) || !text(a[0], a[1], name))
            return fail(EFAULT);
        int dir = -1;
        if (open_beneath(name, 0, &last, &dir) < 0)
            return errno; // SYS_REMOVE answers with the host's error code itself
        const int result = ::unlinkat(dir, last.c_str(), 0) == 0 ? 0 : errno;
        ::close(dir);
        return errno_ = result, result;
    }
    case kRename: {
        std::string from, to, from_last, to_last;
        if (!words(4, a) || !text(a[0], a[1], from) || !text(a[2], a[3], to))
            return fail(EFAULT);
        int from_dir = -1, to_dir = -1;
        if (open_beneath(from, 0, &from_last, &from_dir) < 0)
            return errno;
        if (open_beneath(to, 0, &to_last, &to_dir) < 0) {
            const int error = errno;
            ::close(from_dir);
            return error;
        }
        const int result = ::renameat(from_dir, from_last.c_str(), to_dir, to_last.c_str()) == 0 ? 0 : errno;
        ::close(from_dir);
        ::close(to_dir);
        return errno_ = result, result;
    }
    case kClock: // centiseconds of simulated time
        return static_cast<int32_t>(now / (kPicosPerSecond / 100));
    case kTime:
        return static_cast<int32_t>(config_.wall_start + now / kPicosPerSecond);
    case kElapsed: { // simulated nanoseconds, as a 64-bit count in two words (low first)
        uint8_t *block = memory.is_ram(arg, 8) ? memory.host(arg, 8) : nullptr;
        if (!block)
            return fail(EFAULT);
        const uint64_t ticks = static_cast<uint64_t>(now / 1000);
        std::memcpy(block, &ticks, 8);
        return 0;
    }
    case kTickFreq:
        return 1'000'000'000;
    case kErrno:
        return errno_;
    case kGetCmdline: { // an empty command line
        if (!words(2, a))
            return fail(EFAULT);
        uint8_t *buffer = a[1] >= 1 && memory.is_ram(a[0], 1) ? memory.host(a[0], 1) : nullptr;
        uint8_t *block = memory.is_ram(arg, 8) ? memory.host(arg, 8) : nullptr;
        if (!buffer || !block)
            return fail(EFAULT);
        buffer[0] = 0;
        const uint32_t length = 0;
        std::memcpy(block + 4, &length, 4);
        return 0;
    }
    case kHeapInfo: { // nothing known: zeros tell the C library to use its own defaults
        if (!words(1, a))
            return fail(EFAULT);
        uint8_t *block = memory.is_ram(a[0], 16) ? memory.host(a[0], 16) : nullptr;
        if (!block)
            return fail(EFAULT);
        std::memset(block, 0, 16);
        return 0;
    }
    case kExit:
    case kExitExtended: {
        uint32_t reason = arg, code = 0;
        if (op == kExitExtended) {
            if (!words(2, a))
                return fail(EFAULT);
            reason = a[0];
            code = a[1];
        }
        const bool application = reason == kApplicationExit;
        exit_status_ = application ? (op == kExitExtended ? static_cast<int>(code & 0xFF) : 0) : 1;
        char text_buffer[96];
        if (application)
            std::snprintf(text_buffer, sizeof text_buffer, "the firmware exited with status %d",
                          *exit_status_);
        else
            std::snprintf(text_buffer, sizeof text_buffer,
                          "the firmware stopped with reason 0x%x (not an application exit): status 1",
                          reason);
        exit_report_ = text_buffer;
        cpu.exit_program();
        return 0;
    }
    default:
        if (std::find(unknown_.begin(), unknown_.end(), op) == unknown_.end()) {
            unknown_.push_back(op);
            if (config_.warn) {
                char note[96];
                std::snprintf(note, sizeof note, "semihosting call 0x%x is not served (answered -1)", op);
                config_.warn(note);
            }
        }
        return fail(ENOSYS);
    }
}

} // namespace f4sim
