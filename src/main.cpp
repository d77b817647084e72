#include "interface_files.h"
#include "src/bridge/chrome_bridge.h"
#include "src/shell/context.h"
#include "src/shell/startup.h"

int main(int argc, char** argv) {
    // Started by the browser as its native-messaging host: relay, then end without a window.
    if (q0rv::chrome_bridge::maybe_host()) return 0;
    return q0rv::start(argc, argv, [] { return q0rv::build_context(q0rv_embedded_files()); });
}
