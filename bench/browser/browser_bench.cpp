// In-app browser pages against bare WebKitGTK in the same run. Needs an X display.
//   browser_bench [benchmark flags]
// - opening a page through the page command until its load finishes, against a bare web view (own memory store, as
//   a page without a profile has) loading the same loopback page;
// - page events reaching the interface's listeners, against bare scripts evaluated in the same page.
// Every wait inside a timed part turns the main loop blocking for events (never sleeping), and the page itself says
// when a batch of events has been heard, so no polling round trip is timed.
#include "bench/main_loop.h"
#include "bench/ratio_reporter.h"
#include "framework/call.h"
#include "framework/main_thread.h"
#include "interface_files.h"
#include "src/browser/page_command.h"
#include "src/browser/page_events.h"
#include "src/shell/dispatch.h"
#include "src/shell/permissions.h"
#include "tests/support/gui.h"

#include <atomic>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <memory>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace {

using fw::json;

constexpr int kEventBatch = 200;
constexpr auto kWaitLimit = std::chrono::seconds(60);

fw::App* app = nullptr;
std::string page_address;
std::vector<q0rv::CommandRow> table;

void serve(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer) {
    static const char kBody[] = "<!doctype html><title>Bench</title><p>A page to open.</p>";
    soup_server_message_set_status(message, 200, nullptr);
    soup_server_message_set_response(message, "text/html", SOUP_MEMORY_STATIC, kBody, sizeof kBody - 1);
}

// Runs the page command as the interface's page would and turns the loop until it answers.
bool page_command(std::uint32_t id, const char* action, const std::string& value) {
    fw::Call call;
    call.command = "brisel_page";
    call.payload.body = json{{"id", id}, {"action", action}, {"value", value}, {"bounds", {0, 0, 640, 480}}};
    call.webview = app->webview("main");
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto ok = std::make_shared<std::atomic<bool>>(false);
    call.responder = fw::Responder([answered, ok](fw::Result<json> result) {
        *ok = result.has_value();
        *answered = true;
    });
    q0rv::dispatch(table, call, app->runtime());
    bench_support::run_loop_until([&] { return answered->load(); }, kWaitLimit);
    return *ok;
}

void BM_PageOpen(benchmark::State& state) {
    std::uint32_t id = 1;
    for (auto _ : state) {
        const std::string label = fmt::format("brisel-page-{}", id);
        if (!page_command(id, "navigate", page_address)) {
            state.SkipWithError("navigate failed");
            break;
        }
        auto loaded = std::make_shared<bool>(false);
        app->when_loaded(label, [loaded] { *loaded = true; });
        bench_support::run_loop_until([&] { return *loaded; }, kWaitLimit);
        state.PauseTiming();
        page_command(id, "close", "");
        ++id;
        state.ResumeTiming();
    }
}

void BM_BareViewOpen(benchmark::State& state) {
    GtkWidget* window = gtk_offscreen_window_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
    gtk_widget_show(window);
    for (auto _ : state) {
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show(GTK_WIDGET(view));
        bool loaded = false;
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                         }),
                         &loaded);
        webkit_web_view_load_uri(view, page_address.c_str());
        bench_support::run_loop_until([&] { return loaded; }, kWaitLimit);
        state.PauseTiming();
        gtk_container_remove(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_object_unref(manager);
        g_object_unref(context);
        state.ResumeTiming();
    }
    gtk_widget_destroy(window);
}

// Events sent to the page so far by both benchmarks, which share the page's count.
long sent = 0;

// Starts a page script that answers once the page has heard `target` events; returns what the answer sets.
std::shared_ptr<bool> heard_by_page(long target) {
    auto heard = std::make_shared<bool>(false);
    app->run_script("main", fmt::format("await window.heardBy({}); return true;", target),
                    [heard](fw::Result<json>) { *heard = true; });
    return heard;
}

// Page events through the product's callback and the framework's delivery to the listeners.
void BM_PageEvents(benchmark::State& state) {
    auto context = q0rv::browser::PageCallbackContext{app->webview("main"), 1};
    for (auto _ : state) {
        sent += kEventBatch;
        auto heard = heard_by_page(sent);
        for (int i = 0; i < kEventBatch; ++i)
            q0rv::browser::send_http_status(&context, "http://127.0.0.1/", 200);
        bench_support::run_loop_until([&] { return *heard; }, kWaitLimit);
    }
    state.SetItemsProcessed(state.iterations() * kEventBatch);
}

// The floor: the same count of bare scripts that do what the listener does, in the same page.
void BM_BareScripts(benchmark::State& state) {
    auto* view = WEBKIT_WEB_VIEW(app->webview("main")->platform_view());
    for (auto _ : state) {
        sent += kEventBatch;
        auto heard = heard_by_page(sent);
        for (int i = 0; i < kEventBatch; ++i)
            webkit_web_view_evaluate_javascript(view, "window.hear()", -1, nullptr, nullptr, nullptr, nullptr,
                                                nullptr);
        bench_support::run_loop_until([&] { return *heard; }, kWaitLimit);
    }
    state.SetItemsProcessed(state.iterations() * kEventBatch);
}

BENCHMARK(BM_PageOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_BareViewOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_PageEvents)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);
BENCHMARK(BM_BareScripts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

} // namespace

int main(int argc, char** argv) {
    gtk_init(nullptr, nullptr);
    SoupServer* server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server, nullptr, serve, nullptr, nullptr);
    if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr)) return 1;
    GSList* uris = soup_server_get_uris(server);
    page_address = fmt::format("http://127.0.0.1:{}/", g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

    table = q0rv::browser::browser_commands();
    int status = 1;
    auto context = testing_support::gui_context(q0rv_embedded_files(), *q0rv::built_in_permissions());
    testing_support::run_gui(
        testing_support::gui_builder(table), std::move(context),
        [&](fw::App& running) {
            app = &running;
            testing_support::wait_loaded(running, "main");
            // The page counts what it hears and settles the wait for a count as soon as it is reached.
            testing_support::eval_page(running, "main", R"(
                window.heardCount = 0;
                window.waiting = null;
                window.hear = () => {
                    window.heardCount++;
                    if (window.waiting && window.heardCount >= window.waiting.target) {
                        window.waiting.resolve();
                        window.waiting = null;
                    }
                };
                window.heardBy = (target) => window.heardCount >= target ? Promise.resolve()
                    : new Promise((resolve) => { window.waiting = {target, resolve}; });
                await window.__FW__.event.listen('brisel-http-status', () => window.hear());
                return true;)");
            status =
                bench_support::run_with_ratios(argc, argv,
                                               {{"page open / bare view open", "BM_PageOpen", "BM_BareViewOpen"},
                                                {"page events / bare scripts", "BM_PageEvents", "BM_BareScripts"}});
        },
        std::chrono::seconds(900));
    g_object_unref(server);
    return status;
}
