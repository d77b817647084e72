/*
 * Assembles an application from a command table and an asset table, runs its main loop and
 * questions its pages from inside that loop. A test hands what gui_builder and gui_context return
 * to run_gui, whose `drive` callback then calls the waiting helpers. Those turn the loop through
 * pump_until until an asynchronous callback has filled a shared result or the limit passes;
 * wait_for_address and page_invoke both ask the page through eval_page.
 */
#include "tests/support/gui.h"

#include "framework/plugins.h"
#include "src/shell/context.h"

#include <atomic>
#include <fmt/format.h>
#include <glib.h>
#include <memory>
#include <unistd.h>

namespace testing_support {

// The process id separates programs running side by side and the counter separates calls within
// one: in process 4242 the first two results end in run4242x0 and run4242x1.
std::string unique_identifier() {
    static std::atomic<int> counter{0};
    return fmt::format("net.quorvlabs.test.run{}x{}", getpid(), counter++);
}

fw::Context gui_context(std::shared_ptr<const fw::AssetTable> files, fw::Acl acl, std::string url) {
    fw::Context context = q0rv::build_context(std::move(files));
    context.identifier = unique_identifier();
    context.windows.at(0).url = std::move(url);
    // A smaller window than the product's keeps several test windows cheap on the virtual screen.
    context.windows.at(0).width = 800;
    context.windows.at(0).height = 600;
    context.acl = std::move(acl);
    return context;
}

fw::AppBuilder gui_builder(std::vector<q0rv::CommandRow> table) {
    fw::AppBuilder builder;
    // Both handlers outlive this function, so they share ownership of one immutable table instead
    // of referring to the parameter.
    auto rows = std::make_shared<const std::vector<q0rv::CommandRow>>(std::move(table));
    builder.invoke_handler(
        [rows](fw::Call& call) { return q0rv::dispatch(*rows, call, call.webview->app().runtime()); });
    builder.task_commands([rows](std::string_view command) { return q0rv::runs_as_task(*rows, command); });
    builder.plugin(fw::opener_plugin());
    builder.plugin(fw::deep_link_plugin());
    builder.single_instance(false);
    return builder;
}

int run_gui(fw::AppBuilder builder, fw::Context context, std::function<void(fw::App&)> drive,
            std::chrono::seconds limit, std::vector<std::string> arguments) {
    bool timed_out = false;
    // Capturing by reference works because builder.run below is called while this frame still
    // holds `drive`, `limit` and `timed_out`.
    builder.setup([&](fw::App& app) {
        guint guard = g_timeout_add_seconds(
            static_cast<guint>(limit.count()),
            [](gpointer data) -> gboolean {
                *static_cast<bool*>(data) = true;
                // GLib drops the source once it has fired, so the removal after `drive` is skipped
                // in that case: its id would no longer be valid.
                return G_SOURCE_REMOVE;
            },
            &timed_out);
        drive(app);
        if (!timed_out) g_source_remove(guard);
        app.exit(0);
    });
    // `owned` keeps the strings that argv points into, so it must not change or go away before run
    // returns. Its size is the argument count, without the closing null.
    std::vector<std::string> owned{"q0rv-test"};
    owned.insert(owned.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : owned)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    auto status = builder.run(std::move(context), static_cast<int>(owned.size()), argv.data());
    EXPECT_FALSE(timed_out) << "the window test ran out of time";
    EXPECT_TRUE(status.has_value()) << (status ? "" : status.error());
    return status ? *status : -1;
}

// A wait that runs out leaves its callback behind, so what the callback writes must outlive the wait.
bool wait_loaded(fw::App& app, const std::string& label, std::chrono::seconds limit) {
    auto loaded = std::make_shared<bool>(false);
    app.when_loaded(label, [loaded] { *loaded = true; });
    return pump_until([&] { return *loaded; }, limit);
}

fw::Result<fw::json> eval_page(fw::App& app, const std::string& label, const std::string& body,
                               std::chrono::seconds limit) {
    // The outer optional tells "no answer yet" from an answer that is itself an error.
    auto outcome = std::make_shared<std::optional<fw::Result<fw::json>>>();
    app.run_script(label, body, [outcome](fw::Result<fw::json> result) { *outcome = std::move(result); });
    if (!pump_until([&] { return outcome->has_value(); }, limit)) return fw::fail("the page did not answer in time");
    return **outcome;
}

bool wait_for_address(fw::App& app, const std::string& label, const std::string& url, std::chrono::seconds limit) {
    // A script sent while a navigation is under way may never be answered, so each look gets a short limit.
    return pump_until(
        [&] {
            auto state = eval_page(app, label, "return [location.href, document.readyState]", std::chrono::seconds(2));
            return state && *state == fw::json{url, "complete"};
        },
        limit);
}

fw::json page_invoke(fw::App& app, const std::string& label, const std::string& command, const fw::json& arguments) {
    // Doubled braces are literal ones for fmt. Dumping the command as JSON quotes and escapes it
    // into a valid script literal.
    std::string body = fmt::format(
        "try {{ return {{ ok: await window.__FW__.invoke({}, {}) }}; }} catch (error) {{ return {{ error: error }}; }}",
        fw::json(command).dump(), arguments.dump());
    auto result = eval_page(app, label, body);
    // A third shape beside "ok" and "error": the script itself failed or timed out, so the
    // command's outcome is unknown.
    if (!result) return {{"script", result.error()}};
    return *result;
}

} // namespace testing_support
