#include "output_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace f4sim {

namespace {

std::string cannot_write(const std::string &path, int error) {
    return path + ": cannot write (" + std::strerror(error) + ")";
}

// Written in place rather than through a temporary file: what is not a regular file (a terminal, a
// pipe, /dev/null), and a symbolic link (/dev/stdout, or a link the user made), which must stay a
// link to what it names rather than be replaced by a file of its own.
bool written_in_place(const std::string &path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0)
        return false;
    return S_ISLNK(status.st_mode) || !S_ISREG(status.st_mode);
}

int first_stdout_error = 0;

} // namespace

void note_stdout_error(int error) {
    if (!first_stdout_error)
        first_stdout_error = error ? error : EIO;
}

int stdout_error() {
    return first_stdout_error;
}

int flush_stdout() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        note_stdout_error(errno);
    return first_stdout_error;
}

OutputFile::OutputFile(const std::string &path) : path_(path) {
    if (written_in_place(path)) {
        file_ = std::fopen(path.c_str(), "wb");
    } else {
        // Beside the file, so the rename stays on one file system and replaces it in one step.
        const size_t slash = path.find_last_of('/');
        const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        temporary_ = dir + "." + base + ".XXXXXX";
        const int fd = ::mkstemp(temporary_.data());
        int error = errno;
        if (fd >= 0) {
            // mkstemp makes it private; the result gets the usual permissions.
            const mode_t mask = ::umask(0);
            ::umask(mask);
            ::fchmod(fd, 0666 & ~mask);
            file_ = ::fdopen(fd, "wb");
            if (!file_) {
                error = errno;
                ::unlink(temporary_.c_str());
                ::close(fd);
            }
        }
        if (!file_) {
            temporary_.clear();
            // A writable file in a folder where nothing new may be made: written in place after all.
            // Otherwise the reason is the temporary file's (a folder without write permission), not
            // the lookup's.
            if (::access(path.c_str(), W_OK) == 0 && !(file_ = std::fopen(path.c_str(), "wb")))
                error = errno;
            if (!file_)
                throw std::runtime_error(cannot_write(path, error));
        }
    }
    if (!file_)
        throw std::runtime_error(cannot_write(path, errno));
}

OutputFile::~OutputFile() {
    discard();
}

void OutputFile::write(const char *bytes, size_t count) {
    if (file_ && !error_ && std::fwrite(bytes, 1, count, file_) != count)
        error_ = errno ? errno : EIO;
}

void OutputFile::commit() {
    if (!file_)
        return;
    if (std::fflush(file_) != 0 && !error_)
        error_ = errno;
    std::FILE *file = file_;
    file_ = nullptr;
    if (std::fclose(file) != 0 && !error_)
        error_ = errno;
    if (!error_ && !temporary_.empty() && std::rename(temporary_.c_str(), path_.c_str()) != 0)
        error_ = errno;
    if (error_) {
        if (!temporary_.empty())
            ::unlink(temporary_.c_str());
        temporary_.clear();
        throw std::runtime_error(cannot_write(path_, error_));
    }
    temporary_.clear();
}

void OutputFile::discard() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

} // namespace f4sim
