#pragma once
// How often a thread of this process has gone to sleep: its voluntary context switches.
#include <fstream>
#include <string>
#include <sys/types.h>

namespace ampora::test {

inline long voluntarySwitches(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

} // namespace ampora::test
