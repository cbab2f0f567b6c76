// f4sim: the virtual STM32F40x board on the command line.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "commands.hpp"
#include "options.hpp"

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::fputs(f4sim::kUsage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    const std::string command = args[0];
    args.erase(args.begin());
    try {
        if (command == "run")
            return f4sim::run_command(args);
        if (command == "tour")
            return f4sim::tour_command(args);
    } catch (const std::exception &error) {
        // A fault of the board itself, never of the firmware: say so rather than abort.
        std::fprintf(stderr, "f4sim: internal error: %s\n", error.what());
        return 70;
    }
    std::fprintf(stderr, "f4sim: unknown command '%s'\n%s", command.c_str(), f4sim::kUsage);
    return 2;
}
