// The real window under X: pages load from the embedded files, call commands, receive events and channel
// messages, and pages of other origins are refused.

#include "framework/args.h"
#include "framework/gtk/app_impl.h"
#include "framework/plugins.h"
#include "framework/runtime.h"
#include "gui_test_pages.h"
#include "src/shell/dispatch.h"
#include "src/shell/permissions.h"
#include "tests/support/gui.h"
#include "tests/support/http_server.h"

#include <asio/awaitable.hpp>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

using fw::json;
using testing_support::eval_page;
using testing_support::page_invoke;
using testing_support::run_gui;
using testing_support::wait_loaded;

namespace {

// Counts the echo calls that got past both argument checks. The tests in this file share it, so a
// test that reads it sets it to 0 first. It is atomic because the command handler and the test
// body both touch it.
std::atomic<int> echo_runs{0};

// The commands the test pages call, one for each way of answering: at once, after a suspension,
// with channel messages before the answer, from the caller's own identity, and with an error.
std::vector<q0rv::CommandRow> test_table() {
    return {
        {"echo", q0rv::SyncCommand([](fw::Call& call) -> fw::Result<json> {
             fw::Args args(call);
             // The order of the reads decides which error a bad call gets. A call with just
             // "times" fails here and names "value"; one with value 1 and times -1 passes here and
             // fails on the next line.
             json value = TRY(args.any("value"));
             std::uint32_t times = TRY(args.u32("times"));
             // Stands after both reads, so a call refused for its arguments leaves the count
             // unchanged.
             ++echo_runs;
             return json{{"value", value}, {"times", times}};
         })},
        {"later", q0rv::AsyncCommand([](fw::Call& call) -> asio::awaitable<fw::Result<json>> {
             fw::Args args(call);
             auto text = args.string("text");
             // A coroutine cannot hold a plain return, so the failed read is tested by hand and
             // its error handed back with co_return.
             if (!text) co_return fw::fail(text.error());
             // Suspends the handler, so the answer is produced after the call has gone through the
             // event loop and not while it is being dispatched.
             co_await call.webview->app().runtime().sleep(std::chrono::milliseconds(5));
             co_return json("later: " + *text);
         })},
        {"progress", q0rv::AsyncCommand([](fw::Call& call) -> asio::awaitable<fw::Result<json>> {
             fw::Args args(call);
             auto channel = args.channel("onProgress");
             if (!channel) co_return fw::fail(channel.error());
             auto count = args.u32("count");
             if (!count) co_return fw::fail(count.error());
             // A count of 200 sends the steps 0 to 199; a count of 0 sends none and goes straight
             // to the answer.
             for (std::uint32_t i = 0; i < *count; ++i)
                 channel->send(json{{"step", i}});
             co_return json("finished");
         })},
        // The same on the main thread: the messages are queued there, and the answer must not overtake them.
        {"progress_now", q0rv::SyncCommand([](fw::Call& call) -> fw::Result<json> {
             fw::Args args(call);
             auto channel = TRY(args.channel("onProgress"));
             const std::uint32_t count = TRY(args.u32("count"));
             for (std::uint32_t i = 0; i < count; ++i)
                 channel.send(json{{"step", i}});
             return json("finished");
         })},
        {"caller", q0rv::SyncCommand([](fw::Call& call) -> fw::Result<json> {
             // Reports the window label and address that the framework holds for the caller, not
             // anything the page says about itself. Reading the address can fail, and that failure
             // becomes the answer.
             return json{{"label", call.webview->label()}, {"url", TRY(call.webview->url())}};
         })},
        {"fails", q0rv::SyncCommand([](fw::Call&) -> fw::Result<json> { return fw::fail("It did not work."); })},
    };
}

// Builds a fresh builder with a fresh command table on each call, since every run_gui takes one
// over.
fw::AppBuilder test_builder() {
    return testing_support::gui_builder(test_table());
}

// The address is the start page within the embedded files and may carry a query string. Callers
// change fields such as the body limit or the incognito flag on the returned context before
// handing it to run_gui.
fw::Context test_context(std::string url = "index.html") {
    return testing_support::gui_context(gui_test_pages(), *q0rv::built_in_permissions(), std::move(url));
}

} // namespace

TEST(Window, StartPageLoadsFromEmbeddedFilesAndCallsReachCommands) {
    run_gui(test_builder(), test_context(), [](fw::App& app) {
        // Everything after this runs scripts in the page, so the page must have loaded first. A
        // failed ASSERT leaves just this lambda, and control goes back to run_gui.
        ASSERT_TRUE(wait_loaded(app, "main"));
        auto location = eval_page(app, "main", "return location.href");
        ASSERT_TRUE(location.has_value()) << location.error();
        EXPECT_EQ(*location, "q0rv://localhost/index.html");
        // The module script came from the embedded files too.
        EXPECT_EQ(*eval_page(app, "main", "return document.getElementById('state').textContent"), "ready");

        // page_invoke wraps the outcome as {"ok": answer} or {"error": message}. In the braces,
        // {1, "two"} becomes a JSON array because its first element is no key-value pair, while
        // the outer list of pairs becomes an object.
        EXPECT_EQ(page_invoke(app, "main", "echo", {{"value", {1, "two"}}, {"times", 3}}),
                  (json{{"ok", {{"value", {1, "two"}}, {"times", 3}}}}));
        EXPECT_EQ(page_invoke(app, "main", "later", {{"text", "hi"}}), (json{{"ok", "later: hi"}}));
        EXPECT_EQ(page_invoke(app, "main", "fails", json::object()), (json{{"error", "It did not work."}}));
        // The label and the address together show that the handler was given the webview that made
        // the call.
        EXPECT_EQ(page_invoke(app, "main", "caller", json::object()),
                  (json{{"ok", {{"label", "main"}, {"url", "q0rv://localhost/index.html"}}}}));
        // Names of the form plugin:app|name are answered although test_table has no entry for
        // them.
        EXPECT_EQ(page_invoke(app, "main", "plugin:app|name", json::object()), (json{{"ok", "Q0RV"}}));
        EXPECT_EQ(page_invoke(app, "main", "plugin:app|version", json::object()), (json{{"ok", "2.0.11"}}));
    });
}

TEST(Window, UnknownNamesAndBadArgumentsAreRejectedOnceWithoutRunning) {
    run_gui(test_builder(), test_context(), [](fw::App& app) {
        ASSERT_TRUE(wait_loaded(app, "main"));
        // Names must match exactly: these differ from known ones by case, by a trailing space, by
        // a missing letter, and by an unknown command in a known plugin.
        for (std::string name : {"Echo", "echo ", "ech", "plugin:app|nope"}) {
            json outcome = page_invoke(app, "main", name, json::object());
            ASSERT_TRUE(outcome.contains("error")) << name;
            // The message has to repeat the name just as it was sent, including the trailing space
            // of "echo ".
            EXPECT_NE(outcome["error"].get<std::string>().find(name), std::string::npos) << outcome;
        }
        echo_runs = 0;
        // The value is good, so the error has to come from "times": -1 lies below the unsigned
        // 32-bit range of 0 to 4294967295.
        json bad_sync = page_invoke(app, "main", "echo", {{"value", 1}, {"times", -1}});
        EXPECT_EQ(bad_sync["error"],
                  "Command echo received an invalid argument \"times\": expected an integer from 0 to "
                  "4294967295");
        json missing_sync = page_invoke(app, "main", "echo", {{"times", 1}});
        EXPECT_EQ(missing_sync["error"], "Command echo is missing the required argument \"value\".");
        EXPECT_EQ(echo_runs, 0);
        // The same kind of error on the coroutine path, where it travels through co_return instead
        // of TRY.
        json missing_async = page_invoke(app, "main", "later", json::object());
        EXPECT_EQ(missing_async["error"], "Command later is missing the required argument \"text\".");

        // A body that is not JSON, and a raw body where named arguments are expected.
        auto not_json = eval_page(app, "main", R"(
            const response = await fetch('ipc://localhost/echo', {method: 'POST', body: '{"value": 1,'});
            return [response.status, await response.json()];)");
        // The script uses fetch because invoke would build a well-formed body itself. It returns a
        // pair, so index 0 is the HTTP status and index 1 the decoded error text.
        ASSERT_TRUE(not_json.has_value()) << not_json.error();
        EXPECT_EQ((*not_json)[0], 400);
        EXPECT_NE((*not_json)[1].get<std::string>().find("could not be read"), std::string::npos);
        // A byte array has no member names from which "value" and "times" could be read. The catch
        // turns the rejection into an ordinary result, so the script itself still succeeds.
        json raw = *eval_page(app, "main", R"(
            try { return await window.__FW__.invoke('echo', new Uint8Array([1, 2, 3])); }
            catch (error) { return {error}; })");
        EXPECT_NE(raw["error"].get<std::string>().find("raw body"), std::string::npos) << raw;
        // Duplicate members are refused rather than silently collapsed.
        auto duplicate = eval_page(app, "main", R"(
            const response = await fetch('ipc://localhost/echo', {method: 'POST',
                body: '{"value": 1, "times": 1, "times": 2}'});
            return response.status;)");
        EXPECT_EQ(*duplicate, 400);
        // Covers every echo call since the reset above: the bad and missing arguments, the broken
        // JSON, the raw bytes and the duplicate member.
        EXPECT_EQ(echo_runs, 0);
    });
}

TEST(Window, AnOversizedBodyIsRefusedWithOneAnswer) {
    fw::Context context = test_context();
    // The limit is 1048576 bytes. The page sends a string of 2097152 characters, so the body is
    // over it even before the JSON around the string is counted. The limit must be set before the
    // context is moved into run_gui.
    context.max_call_body_bytes = 1024 * 1024;
    run_gui(test_builder(), std::move(context), [](fw::App& app) {
        ASSERT_TRUE(wait_loaded(app, "main"));
        echo_runs = 0;
        json outcome = *eval_page(app, "main", R"(
            try { return {ok: await window.__FW__.invoke('echo', {value: 'x'.repeat(2 * 1024 * 1024), times: 1})}; }
            catch (error) { return {error}; })");
        // Comparing the whole object shows that the page got a rejection with this text and no
        // "ok" beside it.
        EXPECT_EQ(outcome, (json{{"error", "Command echo could not be read: The request body is too large."}}));
        EXPECT_EQ(echo_runs, 0);
        // The same page goes on working.
        EXPECT_EQ(page_invoke(app, "main", "echo", {{"value", 2}, {"times", 1}}),
                  (json{{"ok", {{"value", 2}, {"times", 1}}}}));
    });
}

TEST(Window, ChannelMessagesArriveInOrderBeforeTheAnswer) {
    run_gui(test_builder(), test_context(), [](fw::App& app) {
        ASSERT_TRUE(wait_loaded(app, "main"));
        // The full list 0 to 199, so that a lost, repeated or swapped message fails the
        // comparison, which a mere count would not always show.
        json expected = json::array();
        for (int i = 0; i < 200; ++i)
            expected.push_back(i);
        // Both ways of sending are held to the same order: from a coroutine, and from a handler
        // that runs on the main thread.
        for (const char* command : {"progress", "progress_now"}) {
            SCOPED_TRACE(command);
            // fmt::format fills the single {} with the command name, so every brace meant for
            // JavaScript is doubled. The script notes the number of steps as soon as the answer
            // arrives, then waits 50 ms so that late or repeated messages would still show up in
            // the list.
            auto seen = eval_page(app, "main", fmt::format(R"(
                const steps = [];
                const channel = new window.__FW__.Channel((message) => steps.push(message.step));
                const answer = await window.__FW__.invoke('{}', {{onProgress: channel, count: 200}});
                const atAnswer = steps.length;
                await new Promise((resolve) => setTimeout(resolve, 50));
                return {{answer, atAnswer, steps}};)",
                                                           command));
            ASSERT_TRUE(seen.has_value()) << seen.error();
            EXPECT_EQ((*seen)["answer"], "finished");
            EXPECT_EQ((*seen)["atAnswer"], 200) << "every message arrives before the answer";
            EXPECT_EQ((*seen)["steps"], expected);
        }
    });
}

TEST(Window, EventsReachTheListenersAPageRegistered) {
    run_gui(test_builder(), test_context(), [](fw::App& app) {
        ASSERT_TRUE(wait_loaded(app, "main"));
        // The list and the stop function are kept on window because later eval_page calls are
        // separate scripts and could not see local constants of this one.
        ASSERT_TRUE(eval_page(app, "main", R"(
            window.heard = [];
            window.stopHearing = await window.__FW__.event.listen('chrome-task', (event) => window.heard.push(event));
            return true;)"));
        // Two events go out, one addressed to this window and one broadcast under a name nobody
        // listens for. Just the first may end up in the list.
        app.emit_to("main", "chrome-task", {{"task", "observe"}});
        app.emit("other-event", 1);
        // Reads the list from the page anew at each use, so it can serve as the condition that
        // pump_until polls.
        auto heard = [&] { return *eval_page(app, "main", "return window.heard"); };
        ASSERT_TRUE(testing_support::pump_until([&] { return heard().size() == 1; }));
        EXPECT_EQ(heard()[0]["event"], "chrome-task");
        EXPECT_EQ(heard()[0]["payload"], (json{{"task", "observe"}}));
        // The stop function must have finished before the next event is sent, or that event could
        // still be delivered rightly.
        ASSERT_TRUE(eval_page(app, "main", "await window.stopHearing(); return true;"));
        app.emit("chrome-task", 2);
        // Let a delivery that should not happen have its chance.
        testing_support::pump_until([] { return false; }, std::chrono::seconds(1));
        // The one entry is the "observe" event from before; the payload 2 must not have been
        // added.
        EXPECT_EQ(heard().size(), 1u);
    });
}

TEST(Window, PagesOfOtherOriginsAreRefusedEveryCommand) {
    // Serves a real page over HTTP, which gives the second half of the test an address outside the
    // embedded files. It is declared before run_gui so that it outlives the window.
    testing_support::HttpServer server(std::map<std::string, std::string>{{"/remote.html", "<p>remote</p>"}});
    // A frame of its own origin inside the start page: everything it sends carries that origin, not the page's.
    const std::string frame_script = R"(<script>
        (async () => {
          const results = {};
          for (const name of ['echo', 'plugin:app|name']) {
            try { results[name] = {ok: await window.__FW__.invoke(name, {value: 1, times: 1})}; }
            catch (error) { results[name] = {error}; }
          }
          parent.postMessage(results, '*');
        })();</script>)";
    run_gui(test_builder(), test_context(), [&](fw::App& app) {
        ASSERT_TRUE(wait_loaded(app, "main"));
        echo_runs = 0;
        // The sandbox allows scripts but not the parent's origin, so the frame gets an opaque
        // origin of its own. Dumping the script as JSON yields a quoted and escaped string literal
        // that can stand directly in the JavaScript.
        ASSERT_TRUE(eval_page(app, "main",
                              fmt::format(R"(
            const frame = document.createElement('iframe');
            frame.sandbox = 'allow-scripts';
            frame.srcdoc = {};
            document.body.appendChild(frame);
            return true;)",
                                          json(frame_script).dump())));
        auto frame_results = [&] { return *eval_page(app, "main", "return window.frameResults"); };
        ASSERT_TRUE(testing_support::pump_until([&] { return frame_results().size() == 1; }));
        json results = frame_results()[0];
        EXPECT_EQ(results["echo"], (json{{"error", "Command echo not allowed by ACL"}}));
        // The start page gets an answer to this same command in the first test, so the refusal
        // here depends on where the call comes from.
        EXPECT_EQ(results["plugin:app|name"], (json{{"error", "Command plugin:app|name not allowed by ACL"}}));

        // A remote page in the main window itself.
        ASSERT_TRUE(eval_page(
            app, "main", fmt::format("location.href = {}; return true;", json(server.url("/remote.html")).dump())));
        // Setting location.href only starts the navigation. Without this wait the next calls could
        // still come from the start page, where echo is permitted.
        ASSERT_TRUE(testing_support::wait_for_address(app, "main", server.url("/remote.html")));
        // The window label is still "main", so a permitted window is not enough: the address of
        // the page counts as well.
        EXPECT_EQ(page_invoke(app, "main", "echo", {{"value", 1}, {"times", 1}}),
                  (json{{"error", "Command echo not allowed by ACL"}}));
        // Listening for events is a command too, so a remote page cannot subscribe to them either.
        EXPECT_EQ(page_invoke(app, "main", "plugin:event|listen", {{"event", "x"}, {"handler", 1}}),
                  (json{{"error", "Command plugin:event|listen not allowed by ACL"}}));
        // One check for both halves: neither the frame nor the remote page got echo to run.
        EXPECT_EQ(echo_runs, 0);
    });
}

TEST(Window, PrivateWindowUsesAnEphemeralContext) {
    for (bool incognito : {false, true}) {
        // The query is there to show, in both modes, that it reaches the page and does not stop
        // the file from being found.
        fw::Context context = test_context("index.html?preview=1&panel=tandrel-os");
        context.windows[0].incognito = incognito;
        run_gui(test_builder(), std::move(context), [&](fw::App& app) {
            ASSERT_TRUE(wait_loaded(app, "main"));
            // The WebKit view is reached through the GTK class, not the general interface. The
            // cast is unchecked and relies on the application running on the GTK backend.
            auto webview = std::static_pointer_cast<fw::gtk::WebviewImpl>(app.webview("main"));
            // WebKit returns a gboolean, an integer type; comparing it with FALSE gives a real
            // bool to set against the flag.
            EXPECT_EQ(webkit_web_view_is_ephemeral(webview->view()) != FALSE, incognito);
            EXPECT_EQ(*eval_page(app, "main", "return location.search"), "?preview=1&panel=tandrel-os");
            EXPECT_EQ(*eval_page(app, "main", "return document.getElementById('state').textContent"), "ready");
        });
    }
}

TEST(DeepLinks, TheStartingAddressIsCurrentAndLaterLaunchesHandTheirsToTheRunningInstance) {
    fw::AppBuilder builder = test_builder();
    // Makes a later launch with the same identifier hand its arguments to this instance instead of
    // opening a window of its own.
    builder.single_instance(true);
    fw::Context context = test_context();
    // Copied now because the context is moved away below, while the second launch still needs the
    // identifier.
    const std::string identifier = context.identifier;
    run_gui(std::move(builder), std::move(context),
            [&](fw::App& app) {
                ASSERT_TRUE(wait_loaded(app, "main"));
                // The address given to run_gui as a start argument is already current before any
                // listener exists. The answer is a list, here with one entry.
                EXPECT_EQ(page_invoke(app, "main", "plugin:deep-link|get_current", json::object()),
                          (json{{"ok", {"zovezarevude://auth/callback?first=1"}}}));
                // The listener must be registered before the second launch, or the address could
                // arrive with nobody to record it.
                ASSERT_TRUE(eval_page(app, "main", R"(
                window.opened = [];
                await window.__FW__.plugins.deepLink.onOpenUrl((urls) => window.opened.push(urls));
                return true;)"));
                // The single quotes keep the shell from treating the ? in the address as a
                // pattern. The extra --other is no address, and the checks below expect it to be
                // left out of what the page receives.
                std::string command =
                    fmt::format("'{}' '{}' 'zovezarevude://auth/callback?code=42' --other", LAUNCHER, identifier);
                GPid pid = 0;
                gchar* argv[] = {const_cast<gchar*>("/bin/sh"), const_cast<gchar*>("-c"), command.data(), nullptr};
                // The flag leaves the ended child to be collected by the watch below; without it
                // the exit status would not be available there.
                ASSERT_TRUE(
                    g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, nullptr));
                // Means "not ended yet". The watch callback overwrites it from the main loop, so
                // it changes while pump_until is running.
                int exit_status = -1;
                g_child_watch_add(
                    pid, [](GPid, gint status, gpointer data) { *static_cast<int*>(data) = status; }, &exit_status);
                auto opened = [&] { return *eval_page(app, "main", "return window.opened"); };
                ASSERT_TRUE(testing_support::pump_until([&] { return opened().size() == 1; }));
                // Each call of the listener adds one list of addresses, so the first entry is
                // itself a list with one element.
                EXPECT_EQ(opened()[0], (json{"zovezarevude://auth/callback?code=42"}));
                // The later address has replaced the starting one as the current address.
                EXPECT_EQ(page_invoke(app, "main", "plugin:deep-link|get_current", json::object()),
                          (json{{"ok", {"zovezarevude://auth/callback?code=42"}}}));
                // The address can arrive before the second process has ended, so its exit is
                // awaited separately.
                ASSERT_TRUE(testing_support::pump_until([&] { return exit_status != -1; }));
                EXPECT_EQ(exit_status, 0) << "the second launch should hand over its address and end";
            },
            std::chrono::seconds(120), {"zovezarevude://auth/callback?first=1"});
}

namespace {

// A desktop entry that records the addresses it is asked to open, installed as this user's default handler.
struct RecordingHandler {
    // Holds one address per line, in the order in which the script's processes appended them.
    std::filesystem::path record;
    // The id names the files, for example net.example.chrome.sh, .desktop and .opened, while the
    // name is what the entry displays and what open_url is given as "with". Two handlers therefore
    // need different ids.
    RecordingHandler(const std::string& name, const std::string& id, bool make_default) {
        std::filesystem::path data = g_get_user_data_dir();
        std::filesystem::path config = g_get_user_config_dir();
        record = data / (id + ".opened");
        std::filesystem::remove(record); // what an earlier run recorded is not this run's
        std::filesystem::create_directories(data / "applications");
        std::filesystem::create_directories(config);
        std::filesystem::path script = data / (id + ".sh");
        {
            // The inner block closes the stream, so the script is completely written before it is
            // made executable and can be started.
            std::ofstream out(script);
            // The script appends its first argument and a newline, so repeated launches add lines
            // instead of replacing them. The doubled backslash leaves \n for the shell's printf to
            // interpret.
            out << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
        }
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        std::ofstream entry(data / "applications" / (id + ".desktop"));
        // %u passes a single address per launch, which becomes $1 in the script. Every handler
        // claims all three schemes; which one is the default is settled separately below.
        entry << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << script.string()
              << " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;\n";
        if (make_default) {
            // Opening the file replaces what it held, so it lists these three schemes and nothing
            // else. Just one handler in a test should ask to be the default, as a later one would
            // displace it.
            std::ofstream list(config / "mimeapps.list");
            list << "[Default Applications]\n";
            for (const char* scheme : {"https", "http", "mailto"})
                list << "x-scheme-handler/" << scheme << "=" << id << ".desktop\n";
        }
    }
    // Gives an empty string as long as nothing has been opened, since a record that does not exist
    // yet reads as empty. That makes it fit for polling.
    std::string opened() const {
        std::ifstream in(record);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

} // namespace

TEST(Opener, OpensOnlyWhatTheScopesAdmitAndLinksForNewWindowsGoToIt) {
    // Both handlers are installed before the window starts. The first receives addresses opened
    // without a named application, the second those that ask for it by name.
    RecordingHandler browser("Default Browser", "net.example.defaultbrowser", true);
    RecordingHandler chrome("Google Chrome", "net.example.chrome", false);
    testing_support::HttpServer server(std::map<std::string, std::string>{
        {"/remote.html", R"(<a id="outside" href="https://remote.invalid/" target="_blank">x</a>)"}});
    run_gui(test_builder(), test_context(), [&](fw::App& app) {
        ASSERT_TRUE(wait_loaded(app, "main"));
        // "with" is left out of the arguments altogether when no application is named, rather than
        // sent as null.
        auto open_url = [&](const std::string& url, std::optional<std::string> with) {
            json arguments = {{"url", url}};
            if (with) arguments["with"] = *with;
            return page_invoke(app, "main", "plugin:opener|open_url", arguments);
        };
        EXPECT_EQ(open_url("https://example.invalid/a", std::nullopt), (json{{"ok", nullptr}}));
        EXPECT_EQ(open_url("https://example.invalid/b", "Google Chrome"), (json{{"ok", nullptr}}));
        // The scope admits this application for https, so the call gets as far as looking for it,
        // and that is where it fails.
        EXPECT_EQ(open_url("https://example.invalid/c", "Safari"), (json{{"error", "Safari is not installed."}}));
        // Application names are compared with their case: "Google Chrome" passed just above,
        // "google chrome" does not.
        EXPECT_EQ(open_url("https://example.invalid/d", "google chrome"),
                  (json{{"error", "Not allowed to open url https://example.invalid/d with google chrome"}}));
        // The same application as for address c, but with http the scope refuses first, so the
        // message speaks of permission and not of a missing installation.
        EXPECT_EQ(open_url("http://example.invalid/e", "Safari"),
                  (json{{"error", "Not allowed to open url http://example.invalid/e with Safari"}}));
        EXPECT_EQ(open_url("file:///etc/passwd", std::nullopt),
                  (json{{"error", "Not allowed to open url file:///etc/passwd"}}));
        EXPECT_EQ(open_url("mailto:team@example.invalid", std::nullopt), (json{{"ok", nullptr}}));

        // A link meant for a new window, clicked in the interface, goes to the default handler.
        ASSERT_TRUE(eval_page(app, "main", "document.getElementById('outside').click(); return true;"));
        // Each handler runs as a process of its own, so the order of the lines is theirs.
        auto lines = [](std::string text) {
            std::vector<std::string> all;
            // Takes just the part before each newline, so a last line without its newline is not
            // counted: "a\nb" gives one entry, "a".
            for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1))
                all.push_back(text.substr(0, end));
            std::sort(all.begin(), all.end());
            return all;
        };
        // Three lines are due here: address a, the mailto address and the clicked link. Address b
        // went to the named application, and the others were refused.
        ASSERT_TRUE(testing_support::pump_until([&] { return lines(browser.opened()).size() == 3; }));
        // The expected list is in sorted order: the bare address comes before the one with "a"
        // appended, and "h" before "m".
        EXPECT_EQ(lines(browser.opened()),
                  (std::vector<std::string>{"https://example.invalid/", "https://example.invalid/a",
                                            "mailto:team@example.invalid"}));
        EXPECT_EQ(chrome.opened(), "https://example.invalid/b\n");

        // The same link in a remote page is left alone: the opener is not the remote page's to ask.
        ASSERT_TRUE(eval_page(
            app, "main", fmt::format("location.href = {}; return true;", json(server.url("/remote.html")).dump())));
        // The click below must land in the remote page; before this wait it could still hit the
        // link of the start page, which has the same element id.
        ASSERT_TRUE(testing_support::wait_for_address(app, "main", server.url("/remote.html")));
        ASSERT_TRUE(eval_page(app, "main", "document.getElementById('outside').click(); return true;"));
        // The condition is never true, so the main loop runs for the full second and a wrongly
        // started handler has time to write its line.
        testing_support::pump_until([] { return false; }, std::chrono::seconds(1));
        // Searches for the host of the remote link, because the record still holds the three
        // addresses opened earlier.
        EXPECT_EQ(browser.opened().find("remote.invalid"), std::string::npos);
    });
}
