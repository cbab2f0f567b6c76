// CPU seconds of the calling thread so far: what a measured run cost the host, whatever else the
// machine does meanwhile (a busy machine changes it far less than wall time).
#pragma once

#include <time.h>

inline double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}
