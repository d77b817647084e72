#pragma once
// Tests of guest mode start their own program again with "--guest" on its command line.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "src/shell/guest.h"

namespace testing_support {

// Returns only in guest mode; otherwise starts this program again with "--guest" added (or fails).
inline void ensure_guest_mode(int argc, char** argv) {
    if (q0rv::guest_window()) return;
    std::vector<char*> arguments(argv, argv + argc);
    std::string guest = "--guest";
    arguments.push_back(guest.data());
    arguments.push_back(nullptr);
    execv("/proc/self/exe", arguments.data());
    std::perror("could not start again in guest mode");
    _exit(1);
}

} // namespace testing_support
