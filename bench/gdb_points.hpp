// What a debugger's breakpoint and watchpoint changes cost through the GDB server.
#pragma once

#include <string>

// Insert+remove pairs per second over the protocol after a long run, and the first step after
// them; non-zero if the session failed.
int gdb_points(const std::string &image);
