// Runs the f4sim command (or any program) from the shell as a user would, and keeps what it printed.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "on_board.hpp"

namespace f4sim::testing {

struct CommandResult {
    int status; // the exit status, or -1 when the command did not exit (a signal ended it)
    std::string out, err;
};

inline std::string slurp(const std::string &path) {
    std::stringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

// `command` through the shell, its standard output and error kept in this test's folder; with
// `input`, standard input reads those bytes, otherwise it is the test's own.
inline CommandResult run_shell(const std::string &command, const std::optional<std::string> &input = {}) {
    const std::string out = temp_path("out"), err = temp_path("err");
    std::string line = command;
    if (input) {
        const std::string in = temp_path("in");
        std::ofstream(in, std::ios::binary) << *input;
        line += " <" + in;
    }
    const int raw = std::system((line + " >" + out + " 2>" + err).c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

// The f4sim command with `args`.
inline CommandResult f4sim_command(const std::string &args, const std::optional<std::string> &input = {}) {
    return run_shell(std::string(F4SIM_COMMAND) + " " + args, input);
}

} // namespace f4sim::testing
