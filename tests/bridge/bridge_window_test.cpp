// The bridge in the real application window: the main window's page hears the extension's events through its own
// listeners and reaches the extension through `chrome_call`.

#include "bridge/bridge_support.h"
#include "interface_files.h"
#include "src/bridge/chrome_bridge.h"
#include "src/shell/permissions.h"
#include "tests/support/gui.h"

#include <gtest/gtest.h>
#include <optional>
#include <thread>

namespace {

using bridge_test::FakeExtension;
using fw::json;
using testing_support::eval_page;
using testing_support::page_invoke;
using testing_support::pump_until;

TEST(BridgeWindow, TheMainWindowsPageHearsTheExtensionAndReachesIt) {
    bridge_test::TempDir dir;
    auto builder = testing_support::gui_builder(q0rv::bridge_commands());
    builder.manage(std::make_shared<q0rv::Bridge>());
    auto context = testing_support::gui_context(q0rv_embedded_files(), *q0rv::built_in_permissions());
    testing_support::run_gui(std::move(builder), std::move(context), [&](fw::App& app) {
        ASSERT_TRUE(testing_support::wait_loaded(app, "main"));
        q0rv::chrome_bridge::setup(app, dir.path() / "bridge");
        auto listening = eval_page(app, "main", R"(
            window.heard = [];
            for (const name of ['chrome-connected', 'chrome-profile-open', 'chrome-task', 'chrome-stop'])
                await window.__FW__.event.listen(name, (event) => window.heard.push([event.event, event.payload]));
            return true;)");
        ASSERT_TRUE(listening && *listening == true) << (listening ? listening->dump() : listening.error());

        auto extension = FakeExtension::connect(dir.path() / "bridge" / "desktop.sock");
        ASSERT_TRUE(extension);
        ASSERT_TRUE(extension->read());
        extension->send(json{{"event", "profile-open"}, {"section", "usage"}});
        extension->send(json{{"event", "submit"}, {"role", "build"}, {"task", " a landing page "}});

        // The extension answers the page's request with what it was sent.
        std::thread answering([&] {
            json request = extension->read_json();
            if (request.is_object())
                extension->send(json{{"id", request["id"]}, {"result", {{"echo", request["args"]}}}});
        });
        json answer = page_invoke(app, "main", "chrome_call", {{"operation", "report"}, {"args", {{"step", 1}}}});
        answering.join();
        EXPECT_EQ(answer, (json{{"ok", {{"echo", {{"step", 1}}}}}}));

        extension->close();
        json heard;
        ASSERT_TRUE(pump_until([&] {
            auto now = eval_page(app, "main", "return window.heard");
            if (now) heard = *now;
            return now && now->size() == 4;
        })) << heard.dump();
        // Pairs of two would read as an object's members, so the arrays are spelled out.
        json expected = json::array({json::array({"chrome-connected", nullptr}),
                                     json::array({"chrome-profile-open", {{"section", "usage"}}}),
                                     json::array({"chrome-task", {{"role", "build"}, {"task", "a landing page"}}}),
                                     json::array({"chrome-stop", nullptr})});
        EXPECT_EQ(heard, expected);
    });
}

TEST(BridgeWindow, QuittingWhileTheExtensionSendsEndsItsStream) {
    // Far more than the connection's buffers hold: only the end of the stream stops the extension.
    constexpr int kMostEvents = 1'000'000;
    bridge_test::TempDir dir;
    auto builder = testing_support::gui_builder(q0rv::bridge_commands());
    builder.manage(std::make_shared<q0rv::Bridge>());
    auto context = testing_support::gui_context(q0rv_embedded_files(), *q0rv::built_in_permissions());
    std::optional<FakeExtension> extension;
    std::thread sending;
    int sent = 0;
    testing_support::run_gui(std::move(builder), std::move(context), [&](fw::App& app) {
        ASSERT_TRUE(testing_support::wait_loaded(app, "main"));
        q0rv::chrome_bridge::setup(app, dir.path() / "bridge");
        extension = FakeExtension::connect(dir.path() / "bridge" / "desktop.sock");
        ASSERT_TRUE(extension);
        ASSERT_TRUE(extension->read());
        bridge_test::guard_writes(extension->fd());
        // Each of these raises the main window, so the application is reached for its windows until it has gone.
        sending = std::thread([&] {
            while (sent < kMostEvents && extension->send_text(R"({"event":"profile-open","section":"usage"})"))
                ++sent;
        });
    });
    if (sending.joinable()) sending.join();
    ASSERT_TRUE(extension);
    EXPECT_LT(sent, kMostEvents);
    EXPECT_EQ(bridge_test::read_to_end(extension->fd()), "");
}

} // namespace
