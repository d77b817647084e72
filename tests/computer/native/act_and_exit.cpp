// Acts once through the native computer entry point, as the service does, prints the answer and ends at once: what
// the act leaves behind must be put right as the process ends.
#include "native/computer/computer.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: computer_act_and_exit PAYLOAD\n", stderr);
        return 2;
    }
    char* reply = quorv_computer("act", argv[1]);
    if (!reply) return 1;
    std::puts(reply);
    std::free(reply);
    return 0;
}
