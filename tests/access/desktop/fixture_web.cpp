// A small WebKitGTK application for the desktop tests: a web page of the test's own in a window, the way a browser or
// a web-based application shows one. The page's elements live in WebKit's web process and reach the accessibility bus
// from there, embedded under the web view of this process's window. Its windows are built from a JSON description
// given as the first argument (or read from the file named by "@path"):
//   {"id": "net.example.Web", "windows": [{"title": "Sign in", "size": [480, 360], "html": "<input name=user>..."}]}
// "id" is the GtkApplication id, which the windows announce as their application id. Each window holds one web view
// that fills it and shows "html" as it is (scripts included), loaded with the base address https://fixture.invalid/;
// nothing else is loaded.
//
// Standard output, one JSON object per line, from every window's page:
//   {"event": "text", "name": ..., "text": ...}  on each "input" event of an element with a name attribute (an
//                                                  <input> or <textarea>): its name attribute and its value then.
//   {"event": "focus", "name": ...}               when such an element gains the focus (from a click, a key or the
//                                                  page's own script), and again, at times twice, when its window
//                                                  becomes active once more while it holds the page's focus.
//   {"event": "ready", "pid": ...}                once every page has loaded and drawn a frame of itself into its
//                                                  window, which is shown by then.
// Both page reports are taken as the event reaches the page, before the page's own handlers of it run: when a page
// moves the focus on an input, the text report comes before the focus report. A page that gives an element the focus
// as it loads reports that before "ready". The fixture ends when its standard input closes; lines it receives there
// are not commands.
//
// On the accessibility bus the page is a tree below the web view's element, served by WebKit's web process (a child
// of this process, with a process id of its own, on a bus name of its own): a text input is an entry, an <input
// type=password> a password text. An element's accessible name comes from the page (aria-label, a <label>), never
// from its name attribute.

#include "access/desktop/fixture_output.h"

#include <cstdio>
#include <cstdlib>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>
#include <webkit2/webkit2.h>

using fixture::report;
using fixture::text_of;
using nlohmann::json;

namespace {

constexpr const char* kBaseAddress = "https://fixture.invalid/";
constexpr const char* kReportHandler = "fixtureReport";

// Listens on the document in the capturing phase, so it hears of an event before any handler of the page's own.
constexpr const char* kReportingScript = R"js(
(() => {
    const post = (message) => window.webkit.messageHandlers.fixtureReport.postMessage(JSON.stringify(message));
    const nameOf = (target) => target instanceof Element && target.hasAttribute("name") ? target.getAttribute("name")
                                                                                         : null;
    document.addEventListener("input", (event) => {
        const name = nameOf(event.target);
        if (name !== null && "value" in event.target) post({event: "text", name, text: event.target.value});
    }, true);
    document.addEventListener("focus", (event) => {
        const name = nameOf(event.target);
        if (name !== null) post({event: "focus", name});
    }, true);
})();
)js";

// Resolves once the page has drawn a frame: the second animation frame starts after the first one was drawn.
constexpr const char* kFrameDrawnScript =
    "await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));";

json description;
int pages_to_draw = 0;

void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    const json message = json::parse(text ? text : "", nullptr, false);
    g_free(text);
    if (message.is_object()) report(message);
}

gboolean report_ready(gpointer) {
    report({{"event", "ready"}, {"pid", static_cast<long>(getpid())}});
    return G_SOURCE_REMOVE;
}

// The web view paints what the web process last sent it: the first paint after the page's frame has reached it.
gboolean on_view_drawn(GtkWidget* view, cairo_t*, gpointer) {
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_view_drawn), nullptr);
    if (--pages_to_draw == 0) g_idle_add(report_ready, nullptr);
    return FALSE;
}

void on_frame_drawn(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    if (error) {
        std::fprintf(stderr, "fixture_web: the page did not draw: %s\n", error->message);
        g_error_free(error);
        return;
    }
    g_signal_connect_after(source, "draw", G_CALLBACK(on_view_drawn), nullptr);
    gtk_widget_queue_draw(GTK_WIDGET(source));
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    // A page of a window not yet shown draws no frames: this waits for the window too.
    webkit_web_view_call_async_javascript_function(view, kFrameDrawnScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_frame_drawn, nullptr);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* address, GError* error, gpointer) {
    std::fprintf(stderr, "fixture_web: %s did not load: %s\n", address, error->message);
    return FALSE;
}

GtkWidget* page_view(WebKitWebContext* context, const std::string& html) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, (std::string("script-message-received::") + kReportHandler).c_str(),
                     G_CALLBACK(on_report), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, kReportHandler);
    WebKitUserScript* script = webkit_user_script_new(kReportingScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(), kBaseAddress);
    return view;
}

gboolean on_input(GIOChannel*, GIOCondition, gpointer) {
    char buffer[256];
    // The test went away: so does the fixture.
    if (read(0, buffer, sizeof buffer) <= 0) std::exit(0);
    return G_SOURCE_CONTINUE;
}

void on_activate(GtkApplication* application, gpointer) {
    // Nothing of a test's page outlives the fixture: no cookies, storage or cache on disk.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    std::vector<GtkWidget*> windows;
    for (const json& window_description : description.value("windows", json::array())) {
        GtkWidget* window = gtk_application_window_new(application);
        gtk_window_set_title(GTK_WINDOW(window), text_of(window_description, "title").c_str());
        const json size = window_description.value("size", json::array({480, 360}));
        gtk_window_set_default_size(GTK_WINDOW(window), size[0].get<int>(), size[1].get<int>());
        gtk_container_add(GTK_CONTAINER(window), page_view(context, text_of(window_description, "html")));
        windows.push_back(window);
    }
    g_object_unref(context);
    pages_to_draw = static_cast<int>(windows.size());
    for (GtkWidget* window : windows)
        gtk_widget_show_all(window);
    if (windows.empty()) report_ready(nullptr);
    g_io_add_watch(g_io_channel_unix_new(0), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_input, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    // The tests turn the GTK 3 accessibility bridge off for the product's own views; this application is to be seen,
    // and its web process, which starts with this process's environment, too.
    unsetenv("NO_AT_BRIDGE");
    description = fixture::description_from(argc, argv, "fixture_web");
    if (description.is_null()) return 2;
    const std::string id = text_of(description, "id");
    GtkApplication* application = gtk_application_new(id.c_str(), G_APPLICATION_NON_UNIQUE);
    g_signal_connect(application, "activate", G_CALLBACK(on_activate), nullptr);
    char* program[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(application), 1, program);
    g_object_unref(application);
    return status;
}
