// The application's own start-up, which prints the monotonic clock in nanoseconds on standard output when the main
// window's page has finished loading, and then quits.

#include "framework/app.h"
#include "interface_files.h"
#include "src/bridge/chrome_bridge.h"
#include "src/shell/context.h"
#include "src/shell/startup.h"

#include <cstdio>
#include <ctime>

int main(int argc, char** argv) {
    if (q0rv::chrome_bridge::maybe_host()) return 0;
    return q0rv::start(
        argc, argv, [] { return q0rv::build_context(q0rv_embedded_files()); },
        [](fw::App& app) {
            app.when_loaded("main", [&app] {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                std::printf("%lld\n", static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
                std::fflush(stdout);
                app.exit(0);
            });
        });
}
