// Page-call round trips through the framework (page → command → answer) against a bare custom-scheme round trip in
// WebKitGTK (page → scheme handler → fixed response), both timed from inside the page. Needs an X display.
//   ipc_bench [calls]
#include "framework/args.h"
#include "framework/plugins.h"
#include "gui_test_pages.h"
#include "src/dispatch.h"
#include "src/permissions.h"
#include "tests/support/gui.h"

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

using fw::json;

namespace {

constexpr const char* kTimedLoop = R"(
    const calls = %d;
    const call = %s;
    for (let i = 0; i < 50; ++i) await call(i);
    const start = performance.now();
    for (let i = 0; i < calls; ++i) await call(i);
    return (performance.now() - start) * 1000 / calls;)";

std::string timed_loop(int calls, const char* call) {
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, kTimedLoop, calls, call);
    return buffer;
}

void on_bare_request(WebKitURISchemeRequest* request, gpointer) {
    static const char kBody[] = "{\"value\":1}";
    GInputStream* stream = g_memory_input_stream_new_from_data(kBody, sizeof kBody - 1, nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof kBody - 1);
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// A plain web view whose page fetches from a scheme answered at once: the cost WebKit itself puts on a round trip.
double bare_round_trip(int calls) {
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, "bare", on_bare_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
    GtkWidget* window = gtk_offscreen_window_new();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    bool loaded = false;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                     }),
                     &loaded);
    webkit_web_view_load_html(view, "<p>bare</p>", "bare://localhost/");
    testing_support::pump_until([&] { return loaded; });
    std::optional<double> micros;
    std::string body = timed_loop(
        calls, "async (i) => (await fetch('bare://localhost/echo', {method: 'POST', body: JSON.stringify({value: i}), "
               "headers: {'Content-Type': 'application/json'}})).json()");
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            *static_cast<std::optional<double>*>(data) = value ? jsc_value_to_double(value) : -1;
            if (value) g_object_unref(value);
        },
        &micros);
    testing_support::pump_until([&] { return micros.has_value(); }, std::chrono::seconds(300));
    gtk_widget_destroy(window);
    g_object_unref(context);
    return micros.value_or(-1);
}

} // namespace

int main(int argc, char** argv) {
    int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    gtk_init(nullptr, nullptr);
    double framework_micros = -1, bare_micros = -1;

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
            testing_support::wait_loaded(app, "main");
            auto result = testing_support::eval_page(
                app, "main", timed_loop(calls, "(i) => window.__FW__.invoke('echo', {value: i})"),
                std::chrono::seconds(300));
            framework_micros = result && result->is_number() ? result->get<double>() : -1;
            bare_micros = bare_round_trip(calls);
        },
        std::chrono::seconds(600));

    std::printf("page call through the framework: %.1f us per round trip (%d calls)\n", framework_micros, calls);
    std::printf("bare custom-scheme round trip:   %.1f us per round trip (%d calls)\n", bare_micros, calls);
    if (framework_micros > 0 && bare_micros > 0)
        std::printf("ratio framework / bare: %.2f\n", framework_micros / bare_micros);
    return framework_micros > 0 && bare_micros > 0 ? 0 : 1;
}
