// Page-call round trips through the framework (a page calls a small synchronous command in a loop: page → scheme
// request → command → answer → page) against a floor: a bare WebKitGTK custom-scheme handler in the same process,
// called the same way from a page of another scheme, that reads the whole request body as the framework does and
// answers a fixed small JSON body. Both loops are timed from inside their page; the GLib main loop runs directly
// (blocking for events, never sleeping) until the page reports that it is done. Each round measures both, with
// small arguments and with 64 KiB of arguments, back to back; each round's ratio and the median of those ratios
// are printed last, with the median times. Needs an X display.
//   ipc_bench [calls] [rounds]
#include "bench/main_loop.h"
#include "framework/args.h"
#include "framework/plugins.h"
#include "gui_test_pages.h"
#include "src/dispatch.h"
#include "src/permissions.h"
#include "tests/support/gui.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <gtk/gtk.h>
#include <optional>
#include <vector>
#include <webkit2/webkit2.h>

using bench_support::run_loop_until;
using fw::json;

namespace {

constexpr std::size_t kLargeArgumentBytes = 64 << 10;
constexpr int kWarmUpCalls = 50;
constexpr auto kLoopLimit = std::chrono::seconds(300);

// The page's loop: `call(i)` awaited `calls` times after a warm-up; the result is microseconds per call.
std::string timed_loop(int calls, const std::string& call) {
    return fmt::format(R"(
        const text = 'x'.repeat({});
        const call = {};
        for (let i = 0; i < {}; ++i) await call(i, text);
        const start = performance.now();
        for (let i = 0; i < {}; ++i) await call(i, text);
        return (performance.now() - start) * 1000 / {};)",
                       kLargeArgumentBytes, call, kWarmUpCalls, calls, calls);
}

// --- the floor ---------------------------------------------------------------------------------------------------

constexpr const char* kFloorPageScheme = "barepage";
constexpr const char* kFloorCallScheme = "bare";

void answer(WebKitURISchemeRequest* request, int status, const char* body, std::size_t size,
            std::initializer_list<std::pair<const char*, const char*>> extra_headers) {
    GInputStream* stream = g_memory_input_stream_new_from_data(body, static_cast<gssize>(size), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const char* origin = "barepage://localhost";
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin);
    for (const auto& [name, value] : extra_headers)
        soup_message_headers_append(headers, name, value);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void on_floor_page(WebKitURISchemeRequest* request, gpointer) {
    static const char kPage[] = "<!doctype html><p>floor</p>";
    GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
    g_object_unref(stream);
}

// Answers preflights as the framework does, and calls after reading their whole body in the same chunks.
void on_floor_call(WebKitURISchemeRequest* request, gpointer) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && g_ascii_strcasecmp(method, "OPTIONS") == 0) {
        answer(request, 204, "", 0, {{"Access-Control-Allow-Methods", "POST"}, {"Access-Control-Allow-Headers", "*"}});
        return;
    }
    std::vector<std::uint8_t> body;
    if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
        std::uint8_t chunk[64 * 1024];
        gssize count;
        while ((count = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr)) > 0)
            body.insert(body.end(), chunk, chunk + count);
        g_object_unref(stream);
    }
    static const char kAnswer[] = "{\"value\":1}";
    if (body.empty()) std::abort(); // the floor must have read what the page sent
    answer(request, 200, kAnswer, sizeof kAnswer - 1,
           {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}});
}

// A plain window and web view of its own context, whose page is served by one scheme and calls another.
class Floor {
public:
    Floor() {
        context_ = webkit_web_context_new_ephemeral();
        webkit_web_context_register_uri_scheme(context_, kFloorPageScheme, on_floor_page, nullptr, nullptr);
        webkit_web_context_register_uri_scheme(context_, kFloorCallScheme, on_floor_call, nullptr, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        for (const char* scheme : {kFloorPageScheme, kFloorCallScheme}) {
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
            webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        }
        window_ = gtk_offscreen_window_new();
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show_all(window_);
        bool loaded = false;
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                         }),
                         &loaded);
        webkit_web_view_load_uri(view_, "barepage://localhost/");
        run_loop_until([&] { return loaded; }, std::chrono::seconds(60));
        g_signal_handlers_disconnect_matched(view_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &loaded);
    }
    ~Floor() {
        gtk_widget_destroy(window_);
        g_object_unref(context_);
    }

    // Microseconds per call, or -1.
    double run(const std::string& body) {
        std::optional<double> micros;
        webkit_web_view_call_async_javascript_function(
            view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                *static_cast<std::optional<double>*>(data) = value ? jsc_value_to_double(value) : -1;
                if (value) g_object_unref(value);
            },
            &micros);
        run_loop_until([&] { return micros.has_value(); }, kLoopLimit);
        return micros.value_or(-1);
    }

private:
    WebKitWebContext* context_;
    GtkWidget* window_;
    WebKitWebView* view_;
};

// The same fetch as the framework's page script makes for a command with JSON arguments.
std::string floor_call(bool large) {
    return fmt::format("async (i, text) => (await fetch('bare://localhost/echo', {{method: 'POST', body: "
                       "JSON.stringify({}), headers: {{'Content-Type': 'application/json'}}}})).json()",
                       large ? "{value: i, text}" : "{value: i}");
}

std::string framework_call(bool large) {
    return fmt::format("(i, text) => window.__FW__.invoke('echo', {})", large ? "{value: i, text}" : "{value: i}");
}

double framework_run(fw::App& app, const std::string& body) {
    std::optional<fw::Result<json>> outcome;
    app.run_script("main", body, [&](fw::Result<json> result) { outcome = std::move(result); });
    run_loop_until([&] { return outcome.has_value(); }, kLoopLimit);
    return outcome && *outcome && (*outcome)->is_number() ? (*outcome)->get<double>() : -1;
}

double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::ranges::sort(values);
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    gtk_init(nullptr, nullptr);

    struct Series {
        const char* name;
        bool large;
        std::vector<double> framework, floor;
    };
    std::vector<Series> series = {{"small arguments", false, {}, {}}, {"64 KiB of arguments", true, {}, {}}};

    fw::AppBuilder builder;
    std::vector<q0rv::CommandRow> table = {{"echo", q0rv::SyncCommand([](fw::Call& call) -> fw::Result<json> {
                                                fw::Args args(call);
                                                return json{{"value", TRY(args.any("value"))}};
                                            })}};
    builder.invoke_handler(
        [table](fw::Call& call) { return q0rv::dispatch(table, call, call.webview->app().runtime()); });
    builder.single_instance(false);
    auto context = testing_support::gui_context(gui_test_pages(), *q0rv::built_in_permissions());
    testing_support::run_gui(
        std::move(builder), std::move(context),
        [&](fw::App& app) {
            bool loaded = false;
            app.when_loaded("main", [&] { loaded = true; });
            run_loop_until([&] { return loaded; }, std::chrono::seconds(60));
            Floor floor;
            for (int round = 0; round < rounds; ++round) {
                for (Series& s : series) {
                    s.framework.push_back(framework_run(app, timed_loop(calls, framework_call(s.large))));
                    s.floor.push_back(floor.run(timed_loop(calls, floor_call(s.large))));
                }
            }
        },
        std::chrono::seconds(1800));

    std::printf("floor: a bare WebKitGTK custom-scheme handler in this process, called by fetch from a page of "
                "another scheme, reading the whole body and answering a fixed small JSON body\n");
    bool complete = true;
    for (const Series& s : series) {
        const double framework = median(s.framework), floor = median(s.floor);
        std::printf("%s, %d calls, median of %d rounds: framework %.1f us, floor %.1f us per round trip\n", s.name,
                    calls, rounds, framework, floor);
        // Each round's two loops run back to back, so their ratio is little moved by what else the machine does;
        // the median of those ratios is the figure.
        std::vector<double> ratios;
        for (std::size_t round = 0; round < s.framework.size() && round < s.floor.size(); ++round)
            if (s.framework[round] > 0 && s.floor[round] > 0) ratios.push_back(s.framework[round] / s.floor[round]);
        if (ratios.size() == s.framework.size() && !ratios.empty()) {
            std::printf("rounds' ratios:");
            for (double ratio : ratios)
                std::printf(" %.2f", ratio);
            std::printf("\npage call / bare custom-scheme round trip, %s, median of the rounds' ratios: %.3f\n",
                        s.name, median(ratios));
        } else {
            complete = false;
        }
    }
    return complete ? 0 : 1;
}
