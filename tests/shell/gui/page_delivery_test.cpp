// Events, channel messages and deep links reach only the document that subscribed to them: a page that replaces
// it in the same web view, whatever its origin, hears none of it, even when it registers every callback number the
// old document had used.

#include "framework/args.h"
#include "framework/gtk/app_impl.h"
#include "gui_test_pages.h"
#include "src/shell/dispatch.h"
#include "src/shell/permissions.h"
#include "tests/support/gui.h"
#include "tests/support/http_server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <optional>
#include <webkit2/webkit2.h>

using fw::json;
using testing_support::eval_page;
using testing_support::pump_for;
using testing_support::pump_until;
using testing_support::run_gui;
using testing_support::wait_loaded;

namespace {

// The channel of the last "hold" call, kept so the test can send through it after the page has changed.
std::optional<fw::Channel> held_channel;

std::vector<q0rv::CommandRow> holding_table() {
    return {
        {"hold", q0rv::SyncCommand([](fw::Call& call) -> fw::Result<json> {
             held_channel = TRY(fw::Args(call).channel("onProgress"));
             return json("held");
         })},
    };
}

fw::Context delivery_context() {
    return testing_support::gui_context(gui_test_pages(), *q0rv::built_in_permissions());
}

// The interface page subscribes to an event, to deep links and to a channel held by the program, and marks itself
// so that its replacement can be recognised.
constexpr std::string_view kSubscribe = R"(
    window.heard = [];
    window.messages = [];
    window.oldDocument = true;
    await window.__FW__.event.listen('chrome-task', (event) => window.heard.push(event.payload));
    await window.__FW__.plugins.deepLink.onOpenUrl((urls) => window.heard.push(urls));
    const channel = new window.__FW__.Channel((message) => window.messages.push(message));
    return await window.__FW__.invoke('hold', {onProgress: channel});)";

// What a page that wants the old document's deliveries does: take every callback number the old one could have used.
constexpr std::string_view kTakeEveryCallback = R"(
    window.got = [];
    for (let i = 0; i < 64; i++) window.__FW__.transformCallback((data) => window.got.push(data));
    return window.__FW__.transformCallback(() => {});)";

json page_value(fw::App& app, const std::string& expression) {
    auto value = eval_page(app, "main", "return " + expression, std::chrono::seconds(5));
    return value ? *value : json("no answer: " + value.error());
}

// Sends what the old document subscribed to: an event to everyone, one to the main window, three channel messages.
void send_everything(fw::App& app) {
    app.emit("chrome-task", {{"secret", 1}});
    app.emit_to("main", "chrome-task", {{"secret", 2}});
    for (int step = 0; step < 3; ++step)
        held_channel->send(json{{"step", step}});
}

// Gives a delivery that must not happen the time it would take.
constexpr auto kDeliveryTime = std::chrono::seconds(1);

bool wait_for_new_document(fw::App& app) {
    return pump_until([&] {
        return page_value(app,
                          "[window.oldDocument === undefined, location.protocol, document.readyState, "
                          "document.getElementById('state')?.textContent]") == json{true, "q0rv:", "complete", "ready"};
    });
}

} // namespace

TEST(PageDelivery, AForeignPageInTheMainWindowHearsNothingMeantForTheInterface) {
    testing_support::HttpServer server(std::map<std::string, std::string>{{"/remote.html", "<p>remote</p>"}});
    fw::AppBuilder builder = testing_support::gui_builder(holding_table());
    builder.single_instance(true); // so a second launch hands its deep link to this instance
    fw::Context context = delivery_context();
    const std::string identifier = context.identifier;
    run_gui(std::move(builder), std::move(context), [&](fw::App& app) {
        ASSERT_TRUE(wait_loaded(app, "main"));
        held_channel.reset();
        ASSERT_EQ(page_value(app, fmt::format("(async () => {{ {} }})()", kSubscribe)), "held");
        // While the interface shows, everything reaches it.
        send_everything(app);
        ASSERT_TRUE(pump_until([&] { return page_value(app, "window.messages.length") == 3; }));
        ASSERT_TRUE(pump_until([&] { return page_value(app, "window.heard.length") == 2; }));

        ASSERT_TRUE(eval_page(
            app, "main", fmt::format("location.href = {}; return true;", json(server.url("/remote.html")).dump())));
        ASSERT_TRUE(testing_support::wait_for_address(app, "main", server.url("/remote.html")));
        ASSERT_EQ(page_value(app, fmt::format("(() => {{ {} }})()", kTakeEveryCallback)), 65);

        send_everything(app);
        std::string command = fmt::format("'{}' '{}' 'zovezarevude://auth/callback?code=7'", LAUNCHER, identifier);
        int launch_status = -1;
        gchar* argv[] = {const_cast<gchar*>("/bin/sh"), const_cast<gchar*>("-c"), command.data(), nullptr};
        GPid pid = 0;
        ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr));
        g_child_watch_add(
            pid, [](GPid, gint status, gpointer data) { *static_cast<int*>(data) = status; }, &launch_status);
        ASSERT_TRUE(pump_until([&] { return launch_status != -1; }));
        EXPECT_EQ(launch_status, 0) << "the second launch should hand its address to this instance";
        pump_for(kDeliveryTime);
        EXPECT_EQ(page_value(app, "window.got"), json::array());
    });
}

TEST(PageDelivery, AnInterfaceFrameInsideAForeignPageIsHandedNothing) {
    // The framed interface may subscribe (its calls carry the interface's origin), but deliveries run in the main
    // frame, which here is the foreign page.
    testing_support::HttpServer server(std::map<std::string, std::string>{{"/framing.html", R"(
        <script>
          window.frameSaid = [];
          addEventListener('message', (event) => window.frameSaid.push(event.data));
        </script>
        <iframe src="q0rv://localhost/subscriber.html"></iframe>)"}});
    run_gui(testing_support::gui_builder(holding_table()), delivery_context(), [&](fw::App& app) {
        ASSERT_TRUE(wait_loaded(app, "main"));
        held_channel.reset();
        ASSERT_TRUE(eval_page(
            app, "main", fmt::format("location.href = {}; return true;", json(server.url("/framing.html")).dump())));
        ASSERT_TRUE(testing_support::wait_for_address(app, "main", server.url("/framing.html")));
        ASSERT_EQ(page_value(app, fmt::format("(() => {{ {} }})()", kTakeEveryCallback)), 65);
        ASSERT_TRUE(pump_until([&] { return page_value(app, "window.frameSaid.length") == 1; }));
        ASSERT_EQ(page_value(app, "window.frameSaid[0]"), "subscribed");
        ASSERT_TRUE(held_channel.has_value());

        send_everything(app);
        pump_for(kDeliveryTime);
        EXPECT_EQ(page_value(app, "window.got"), json::array());
    });
}

namespace {

struct Change {
    const char* name;
    std::function<void(fw::App&)> make; // what happens to the document that subscribed
    bool document_stays;                // a change inside the document keeps its subscriptions
};

void run_script_in_page(fw::App& app, const std::string& script) {
    // The page may be gone before it answers; its answer is not needed.
    app.run_script("main", script, [](fw::Result<json>) {});
}

} // namespace

TEST(PageDelivery, SubscriptionsEndWithTheDocumentThatMadeThem) {
    const std::vector<Change> changes = {
        {"the page reloads", [](fw::App& app) { run_script_in_page(app, "location.reload()"); }, false},
        {"the page opens another interface page",
         [](fw::App& app) { run_script_in_page(app, "location.href = 'index.html?again=1'"); }, false},
        {"the web process ends and the view reloads",
         [](fw::App& app) {
             auto webview = std::static_pointer_cast<fw::gtk::WebviewImpl>(app.webview("main"));
             webkit_web_view_terminate_web_process(webview->view());
             webkit_web_view_reload(webview->view());
         },
         false},
        {"the page moves to a fragment", [](fw::App& app) { run_script_in_page(app, "location.hash = 'part'"); }, true},
        {"the page pushes a history entry",
         [](fw::App& app) { run_script_in_page(app, "history.pushState({}, '', 'index.html?pushed=1')"); }, true},
    };
    run_gui(testing_support::gui_builder(holding_table()), delivery_context(), [&](fw::App& app) {
        ASSERT_TRUE(wait_loaded(app, "main"));
        for (std::size_t i = 0; i < changes.size(); ++i) {
            const Change& change = changes[i];
            SCOPED_TRACE(change.name);
            // Each case starts from a page of its own, with no subscriptions left by the case before.
            run_script_in_page(app,
                               fmt::format("window.oldDocument = true; location.replace('index.html?case={}')", i));
            ASSERT_TRUE(wait_for_new_document(app));
            held_channel.reset();
            ASSERT_EQ(page_value(app, fmt::format("(async () => {{ {} }})()", kSubscribe)), "held");
            change.make(app);
            if (change.document_stays) {
                send_everything(app);
                EXPECT_TRUE(pump_until([&] { return page_value(app, "window.messages.length") == 3; }));
                EXPECT_TRUE(pump_until([&] { return page_value(app, "window.heard.length") == 2; }));
                continue;
            }
            ASSERT_TRUE(wait_for_new_document(app));
            ASSERT_EQ(page_value(app, fmt::format("(() => {{ {} }})()", kTakeEveryCallback)), 65);
            send_everything(app);
            pump_for(kDeliveryTime);
            EXPECT_EQ(page_value(app, "window.got"), json::array());

            // The new page's own subscriptions work, and only they.
            ASSERT_EQ(page_value(app, fmt::format("(async () => {{ {} }})()", kSubscribe)), "held");
            app.emit("chrome-task", "fresh");
            EXPECT_TRUE(pump_until([&] { return page_value(app, "window.heard") == json{"fresh"}; }));
            pump_for(kDeliveryTime);
            EXPECT_EQ(page_value(app, "window.heard"), json{"fresh"});
            EXPECT_EQ(page_value(app, "window.got"), json::array());
        }
    });
}
