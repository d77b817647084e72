// The product's start as the q0rv executable runs it, with what a test run needs to keep its launches apart from each
// other and from a running application: the extension bridge's folder (Q0RV_TEST_BRIDGE_FOLDER), the application
// identifier (Q0RV_TEST_IDENTIFIER) and the release host and signing key (Q0RV_TEST_RELEASE_HOST,
// Q0RV_TEST_UPDATE_PUBKEY). Everything else is the product's own code.
//
// Tests of how the application ends also watch and drive it from outside: once set-up has run it says "started" on
// standard output. With Q0RV_TEST_ACTS set, each line of standard input is then a payload for the native computer
// entry point's "act", carried out on a thread of its own as the service carries out a task's actions, and its answer
// goes to standard output as a line. With Q0RV_TEST_SLOW_QUIT set, the application's shutdown says "quitting" and
// never returns: only a signal ends the process then.
#include "interface_files.h"
#include "native/computer/computer.h"
#include "src/bridge/chrome_bridge.h"
#include "src/shell/context.h"
#include "src/shell/startup.h"

#include <cstdio>
#include <cstdlib>
#include <gio/gio.h>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::string setting(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void act_on_input() {
    for (std::string payload; std::getline(std::cin, payload);) {
        char* answer = quorv_computer("act", payload.c_str());
        say(answer ? answer : "null");
        std::free(answer);
    }
}

void quit_slowly(GApplication*, gpointer) {
    say("quitting");
    for (;;)
        ::pause();
}

} // namespace

int main(int argc, char** argv) {
    if (std::string folder = setting("Q0RV_TEST_BRIDGE_FOLDER"); !folder.empty())
        q0rv::chrome_bridge::set_runtime_folder(folder);
    if (q0rv::chrome_bridge::maybe_host()) return 0;
    return q0rv::start(
        argc, argv,
        [] {
            static const std::string host = setting("Q0RV_TEST_RELEASE_HOST");
            static const std::string key = setting("Q0RV_TEST_UPDATE_PUBKEY");
            fw::Context context = q0rv::build_context(q0rv_embedded_files(), q0rv::ReleaseSource{host, key});
            if (std::string identifier = setting("Q0RV_TEST_IDENTIFIER"); !identifier.empty())
                context.identifier = identifier;
            return context;
        },
        [](fw::App&) {
            if (!setting("Q0RV_TEST_SLOW_QUIT").empty())
                g_signal_connect(g_application_get_default(), "shutdown", G_CALLBACK(quit_slowly), nullptr);
            if (!setting("Q0RV_TEST_ACTS").empty()) std::thread(act_on_input).detach();
            say("started");
        });
}
