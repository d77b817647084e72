// Prints whether this process was started in guest mode; the tests start it with various command lines.
#include <cstdio>

#include "src/guest.h"

int main() {
    std::puts(q0rv::guest_window() ? "guest" : "regular");
    return 0;
}
