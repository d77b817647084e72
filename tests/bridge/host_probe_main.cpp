// A stand-in for the application's entry point that only takes the first step of start-up: when the process was
// started as the browser's host it relays and ends with status 0; otherwise it ends with kNotHost at once.

#include "src/chrome_bridge.h"

namespace {
constexpr int kNotHost = 3;
}

int main() {
    return q0rv::chrome_bridge::maybe_host() ? 0 : kNotHost;
}
