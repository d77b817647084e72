// Prints whether this process was started in guest mode; the tests start it with various command lines.
#include "src/shell/guest.h"

#include <cstdio>

int main() {
    std::puts(q0rv::guest_window() ? "guest" : "regular");
    return 0;
}
