#pragma once
// What the tests against the real desktop share: the native computer entry point called as the service calls it,
// fixture windows, and waiting for a fixture to show on the desktop and on the accessibility bus. The including test
// program defines FIXTURE_APP, the fixture application's path.

#include "native/computer/computer.h"
#include "native/desktop/applications.h"
#include "native/desktop/x11_windows.h"
#include "src/access/inspection.h"
#include "support/fixture_app.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace desktop_test {

using nlohmann::json;

// The native operation's answer, parsed; null (and a failure) when it gave none.
inline json computer(const char* operation, const char* payload = "{}") {
    char* reply = quorv_computer(operation, payload);
    EXPECT_NE(reply, nullptr);
    if (!reply) return nullptr;
    json parsed = json::parse(reply);
    std::free(reply);
    return parsed;
}
inline json computer(const char* operation, const json& payload) {
    return computer(operation, payload.dump().c_str());
}

// A fixture window with a title and controls.
inline json window(std::string title, json controls) {
    return {{"title", std::move(title)}, {"controls", std::move(controls)}};
}

// The window manager and the accessibility bus see a new window a moment after the fixture reports it.
inline std::optional<pid_t> wait_for_process(const std::string& bundle,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    constexpr auto kLook = std::chrono::milliseconds(50);
    for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += kLook) {
        if (auto pid = native::desktop::running_process(bundle)) return pid;
        std::this_thread::sleep_for(kLook);
    }
    return std::nullopt;
}

// The process's windows once the window manager has placed them all: `count` windows, listed the same three times in
// a row 100 ms apart. Empty when they did not settle within `limit`: a loaded machine places windows late, and a
// window read before it is placed moves afterwards.
inline std::vector<native::desktop::WindowInfo> placed_windows(pid_t pid, std::size_t count,
                                                               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::vector<native::desktop::WindowInfo> last;
    std::string last_reading;
    for (int same = 0; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
        std::vector<native::desktop::WindowInfo> windows;
        std::string reading;
        for (const auto& window : native::desktop::list_windows())
            if (window.pid == pid) {
                reading += std::to_string(window.id) + ":" + std::to_string(window.x) + "," + std::to_string(window.y) +
                           "," + std::to_string(window.width) + "," + std::to_string(window.height) + ";";
                windows.push_back(window);
            }
        same = reading == last_reading && windows.size() == count ? same + 1 : 0;
        last_reading = reading;
        if (same == 3) return windows;
    }
    return {};
}

// A fixture (its bundle named after `bundle_prefix`) whose windows the accessibility bus already shows.
inline std::unique_ptr<testing_support::FixtureApp> start_fixture(const std::string& bundle_prefix, json windows) {
    std::string bundle = testing_support::unique_fixture_bundle(bundle_prefix);
    auto app = std::make_unique<testing_support::FixtureApp>(FIXTURE_APP,
                                                             json{{"id", bundle}, {"windows", std::move(windows)}});
    EXPECT_TRUE(app->ready());
    const std::size_t wanted = app->ready() ? 1 : 0;
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto application = q0rv::target(bundle);
        if (application && q0rv::children(*application).elements.size() >= wanted) return app;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the fixture never showed on the accessibility bus";
    return app;
}

} // namespace desktop_test
