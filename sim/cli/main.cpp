// f4sim: the virtual STM32F40x board on the command line.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "commands.hpp"
#include "options.hpp"
#include "scenario.hpp"

int main(int argc, char **argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::fputs(f4sim::usage().c_str(), stderr);
        return 2;
    }
    try {
        if (args[0] == "test") // scenario files: their own small command line (cli/scenario.hpp)
            return f4sim::test_command(std::vector<std::string>(args.begin() + 1, args.end()));
        if (args[0] == "svd")
            return f4sim::svd_command(args);
        auto parsed = f4sim::parse_command_line(args);
        if (auto *error = std::get_if<std::string>(&parsed)) {
            const std::string hint = args[0] == "run" || args[0] == "tour"
                                         ? " (f4sim " + args[0] + " --help lists the options)"
                                         : " (f4sim --help)";
            std::fprintf(stderr, "f4sim: %s%s\n", error->c_str(), hint.c_str());
            return 2;
        }
        const f4sim::Command &command = std::get<f4sim::Command>(parsed);
        switch (command.kind) {
        case f4sim::Command::Kind::Help:
            std::fputs(command.help.c_str(), stdout);
            return 0;
        case f4sim::Command::Kind::Tour:
            return f4sim::tour_command(command.folder, command.pictures);
        case f4sim::Command::Kind::Run:
            return f4sim::run_command(command.run);
        }
    } catch (const std::exception &error) {
        // A fault of the board itself, never of the firmware: say so rather than abort.
        std::fprintf(stderr, "f4sim: internal error: %s\n", error.what());
        return 70;
    }
    return 70;
}
