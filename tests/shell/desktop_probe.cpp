// Runs one of the commands that ask the desktop about its scheme handlers and writes the answer to a file:
//   desktop_probe COMMAND ARGUMENTS-JSON ANSWER-FILE
// GIO reads the desktop's handlers once per process, so each desktop a test describes gets a process of its own.

#include "src/shell/dispatch.h"
#include "src/shell/shell_commands.h"
#include "support/fakes.h"

#include <fstream>
#include <iostream>
#include <memory>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: desktop_probe COMMAND ARGUMENTS-JSON ANSWER-FILE\n";
        return 2;
    }
    testing_support::FakeApp app;
    auto window = app.add_window("main");
    auto webview = std::make_shared<testing_support::FakeWebview>(app, "main", "q0rv://localhost/index.html", window);
    auto recorded = testing_support::make_call(argv[1], fw::json::parse(argv[2]), webview);
    const auto table = q0rv::shell_commands();
    if (!q0rv::dispatch(table, recorded.call, app.runtime()) || !*recorded.answer) return 3;
    const fw::Result<fw::json>& answer = **recorded.answer;
    const fw::json outcome = answer ? fw::json{{"ok", *answer}} : fw::json{{"error", answer.error()}};
    std::ofstream(argv[3]) << outcome.dump();
    return 0;
}
