// Benchmarks that time a peer process beside their own code keep both on one processor.
#pragma once

#include <sched.h>

// Keeps this process, and the processes it starts, on the processor it runs on now. The
// processors of a shared virtual machine need not run at one speed (their cores are shared with
// other guests): a pair measured on two of them compares the processors, not the code.
inline void stayOnThisProcessor() {
    const int here = sched_getcpu();
    if (here < 0)
        return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(here, &one);
    sched_setaffinity(0, sizeof one, &one);
}
