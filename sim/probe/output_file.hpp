// A file the command writes (the summary, the VCD, a USART's bytes). A regular file is written to a
// temporary file beside it and renamed into place only when complete, so a run that fails or is cut
// short never leaves a half-written file or empties the old one. Anything else (a terminal, a pipe,
// /dev/null) and a symbolic link (/dev/stdout) are written in place. Every write error is kept and
// reported, never ignored.
#pragma once

#include <cstdio>
#include <string>

namespace f4sim {

class OutputFile {
public:
    // Throws std::runtime_error ("PATH: cannot write (reason)") when the file cannot be created.
    explicit OutputFile(const std::string &path);
    ~OutputFile(); // without commit(): the temporary file is removed, the old file stays
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    void write(const char *bytes, size_t count);
    void write(const std::string &text) {
        write(text.data(), text.size());
    }
    void put(char c) {
        write(&c, 1);
    }
    // Flushes, closes and renames into place. Throws std::runtime_error naming the file and the
    // first write error, if any (the temporary file is then removed).
    void commit();
    const std::string &path() const {
        return path_;
    }

private:
    void discard();

    std::string path_, temporary_;
    std::FILE *file_ = nullptr;
    int error_ = 0; // errno of the first failed write
};

// Standard output is shared by the watched pins' lines and a USART on stdio. Its first write error
// (the reader went away, the disk is full) is kept here: nothing more can be shown, so the run ends
// at once, writes its other outputs and reports the error.
void note_stdout_error(int error);
int stdout_error(); // errno of the first failed write to standard output, 0 while none failed
// Flushes standard output and looks at its error flag; then the same as stdout_error().
int flush_stdout();

} // namespace f4sim
