/*
 * Puts the orb on screen with GTK and WebKitGTK and lets other code ask for updates and moves. The
 * queue functions pass their arguments to the main loop, where OrbController decides what to do
 * and calls GtkOrbView for the window, the page scripts and the timer. The page's files come from
 * a custom URI scheme; once the page posts its ready message, the controller sends it the current
 * appearance. The window number is an atomic and the resource folder sits behind a mutex, while
 * the view's own fields have no lock and belong to the main loop.
 */
#include "native/computer/orb.h"

#include "framework/main_thread.h"
#include "native/computer/orb_controller.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <iterator>
#include <memory>
#include <mutex>
#include <webkit2/webkit2.h>

namespace native::computer {

namespace {

// Written once on the main loop when the orb's window is made; read by input and capture on other threads.
std::atomic<std::uint32_t> orb_window{0};

// The scheme and host are spelled out again in kFirstPage and in the prefix that on_policy tests,
// so a change must be made in all of them.
constexpr const char* kScheme = "q0rv-orb";
constexpr const char* kHost = "local";
constexpr const char* kFirstPage = "q0rv-orb://local/computer.html";
// Has to equal the detail after "::" in the signal name that make() connects, or the ready message
// reaches no handler.
constexpr const char* kReadyHandler = "computerOrbReady";
constexpr const char* kLogPrefix = "Q0RV computer orb: ";
constexpr int kFileMissing = -1100;

struct OrbFile {
    std::string_view path;
    std::string_view type;
};
// Only these paths are served, compared whole and with their leading slash; a new asset of the
// page needs an entry here before serve() will open it.
constexpr std::array<OrbFile, 10> kOrbFiles = {{
    {"/computer.html", "text/html"},
    {"/living-orb.js", "text/javascript"},
    {"/orb-finishes.mjs", "text/javascript"},
    {"/assets/role-chief.png", "image/png"},
    {"/assets/role-find.png", "image/png"},
    {"/assets/role-build.png", "image/png"},
    {"/assets/role-sell.png", "image/png"},
    {"/assets/orb-textures/orb-reference-2026-10-22.png", "image/png"},
    {"/assets/orb-textures/orb-reference-center-2026-10-22.png", "image/png"},
    {"/assets/orb-textures/orb-reference-left-2026-10-22.png", "image/png"},
}};

// Guards chosen_folder, which is empty until a folder is set.
std::mutex folder_mutex;
std::optional<std::filesystem::path> chosen_folder;

void log_failure(const char* text) {
    std::fprintf(stderr, "%s%s\n", kLogPrefix, text);
}

// Microseconds to seconds, so 2,500,000 becomes 2.5. The monotonic clock keeps deadlines unmoved
// when the wall clock is changed.
double uptime_seconds() {
    return static_cast<double>(g_get_monotonic_time()) / G_USEC_PER_SEC;
}

// The orb's window: a 52 × 52 override-redirect window that the window manager never focuses, with an empty input
// shape so that clicks reach whatever lies below, holding a transparent web view with a context of its own.
class GtkOrbView final : public OrbView {
public:
    void attach(OrbController* controller) { controller_ = controller; }

    // Without a display, window_ and web_view_ stay null, and the methods that touch the window or
    // the page then do nothing.
    void make() override {
        if (!gdk_display_get_default()) {
            log_failure("no display to show the orb on");
            return;
        }
        window_ = gtk_window_new(GTK_WINDOW_POPUP);
        // A reference of the view's own, besides the one GTK holds on a toplevel, keeps window_ a
        // valid pointer.
        g_object_ref_sink(window_);
        gtk_window_set_default_size(GTK_WINDOW(window_), int(kOrbSizePoints), int(kOrbSizePoints));
        gtk_widget_set_size_request(window_, int(kOrbSizePoints), int(kOrbSizePoints));
        gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
        gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
        gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
        gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
        gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_NOTIFICATION);
        gtk_widget_set_app_paintable(window_, TRUE);
        // The visual must be set before the window is realized below; one with an alpha channel is
        // what lets the clear background show the desktop through.
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
            gtk_widget_set_visual(window_, visual);
        // An empty region takes no pointer input, whereas a null one would remove the shape and
        // let the window catch clicks again.
        g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                             cairo_region_t* nothing = cairo_region_create();
                             gtk_widget_input_shape_combine_region(widget, nothing);
                             cairo_region_destroy(nothing);
                         }),
                         nullptr);

        WebKitWebContext* context = webkit_web_context_new_ephemeral();
        webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // Connected before the handler is registered, so that no message can arrive while nobody
        // listens.
        g_signal_connect(content, "script-message-received::computerOrbReady", G_CALLBACK(on_ready), this);
        webkit_user_content_manager_register_script_message_handler(content, kReadyHandler);
        // Both properties can be set only at construction. The web view holds references to them,
        // so the local ones are dropped right after.
        web_view_ = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
        g_object_unref(content);
        g_object_unref(context);
        GdkRGBA clear = {0, 0, 0, 0};
        webkit_web_view_set_background_color(web_view_, &clear);
        g_signal_connect(web_view_, "web-process-terminated", G_CALLBACK(on_terminated), this);
        // The page reaches nothing but its own files.
        g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_policy), nullptr);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
        gtk_widget_show(GTK_WIDGET(web_view_));
        // Realizing creates the X window without showing it, so its number is known before the orb
        // first appears. On a display other than X11 the number stays 0.
        gtk_widget_realize(window_);
        if (GdkWindow* shown = gtk_widget_get_window(window_); shown && GDK_IS_X11_WINDOW(shown))
            orb_window.store(static_cast<std::uint32_t>(gdk_x11_window_get_xid(shown)));
        // Loading comes last, when the scheme, the ready handler and the policy check are all in
        // place to meet the first request.
        webkit_web_view_load_uri(web_view_, kFirstPage);
    }

    bool loaded() const override { return loaded_; }
    static GtkOrbView& instance();

    // The values travel as named arguments rather than as script text, so quotes in them need no
    // escaping.
    void send_appearance(const fw::json& appearance) override {
        if (!web_view_) return;
        GVariantBuilder members;
        g_variant_builder_init(&members, G_VARIANT_TYPE_VARDICT);
        for (const char* key : {"role", "finish", "state"}) {
            auto found = appearance.find(key);
            // A member that is missing, null or not a string is sent as "", so the page gets all
            // three keys.
            std::string value = found != appearance.end() && found->is_string() ? found->get<std::string>() : "";
            g_variant_builder_add(&members, "{sv}", key, g_variant_new_string(value.c_str()));
        }
        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&arguments, "{sv}", "appearance", g_variant_builder_end(&members));
        webkit_web_view_call_async_javascript_function(web_view_, "return window.updateComputerOrb(appearance);", -1,
                                                       g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
                                                       on_appearance_sent, nullptr);
    }

    // No callback is given, so a script error here goes unreported, unlike in send_appearance.
    void send_gaze(double x, double y) override {
        if (!web_view_) return;
        GVariantBuilder arguments;
        g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&arguments, "{sv}", "x", g_variant_new_double(x));
        g_variant_builder_add(&arguments, "{sv}", "y", g_variant_new_double(y));
        webkit_web_view_call_async_javascript_function(web_view_, "return window.updateComputerOrbGaze(x,y);", -1,
                                                       g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
                                                       nullptr, nullptr);
    }

    void clear_gaze() override {
        if (!web_view_) return;
        webkit_web_view_evaluate_javascript(web_view_, "window.clearComputerOrbGaze()", -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }

    void place(double left, double top) override {
        // Rounds to the nearest pixel with halves away from zero: 100.5 becomes 101, where a plain
        // cast would give 100.
        if (window_) gtk_window_move(GTK_WINDOW(window_), int(std::lround(left)), int(std::lround(top)));
    }

    bool visible() const override { return window_ && gtk_widget_get_visible(window_); }

    void show() override {
        if (!window_) return;
        gtk_widget_show(window_);
        // The window manager does not stack an override-redirect window, so it is raised here.
        if (GdkWindow* surface = gtk_widget_get_window(window_)) gdk_window_raise(surface);
    }

    void hide() override {
        if (window_) gtk_widget_hide(window_);
    }

    void start_timer(double interval_seconds) override {
        // An earlier timer is removed first, or its id would be lost and two would tick. The
        // interval is cut to whole milliseconds: 1/30 s becomes 33.
        stop_timer();
        timer_ = g_timeout_add(static_cast<guint>(interval_seconds * 1000), on_tick, this);
    }

    void stop_timer() override {
        if (timer_) g_source_remove(timer_);
        timer_ = 0;
    }

private:
    static void serve(WebKitURISchemeRequest* request, gpointer) {
        std::optional<std::string> body;
        std::optional<std::string_view> type;
        if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
            const char* host = g_uri_get_host(uri);
            std::string path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
            type = orb_file_type(path);
            if (host && std::string_view(host) == kHost && type) {
                // The leading slash is cut because joining an absolute path would replace the
                // folder: "/living-orb.js" has to become "living-orb.js" to land inside it.
                std::ifstream file(orb_resource_folder() / path.substr(1), std::ios::binary);
                if (file) body.emplace(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
                if (file.bad()) body.reset();
            }
            g_uri_unref(uri);
        }
        // A wrong host, an unlisted path and a file that does not open all end here. An empty file
        // still has a body and is served.
        if (!body) {
            GError* error = g_error_new_literal(g_quark_from_static_string("NSURLErrorDomain"), kFileMissing,
                                                "The file does not exist.");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // Copies the body, since WebKit may read the stream after this function has returned and
        // the string is gone.
        GBytes* bytes = g_bytes_new(body->data(), body->size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
        webkit_uri_scheme_response_set_status(response, 200, nullptr);
        webkit_uri_scheme_response_set_content_type(response, std::string(*type).c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
        soup_message_headers_append(headers, "Content-Type", std::string(*type).c_str());
        // The response takes ownership of the headers, which is why they are not released below.
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
        // Responses are left to WebKit's default. The remaining types, navigation and new window,
        // share the decision class cast to below.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The slash after the host matters: without it, a host that merely begins with "local"
        // would pass too.
        if (target && g_str_has_prefix(target, "q0rv-orb://local/"))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static void on_ready(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
        auto* self = static_cast<GtkOrbView*>(data);
        // Set before the controller is called, because its send_state() sends nothing while
        // loaded() is false.
        self->loaded_ = true;
        if (self->controller_) self->controller_->page_ready();
    }

    static void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
        // Holds back scripts until the reloaded page reports ready; the controller then sends the
        // appearance it has kept.
        static_cast<GtkOrbView*>(data)->loaded_ = false;
        webkit_web_view_reload(view);
    }

    static void on_appearance_sent(GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) {
            log_failure(error->message);
            g_error_free(error);
        }
    }

    static gboolean on_tick(gpointer data) {
        auto* self = static_cast<GtkOrbView*>(data);
        if (self->controller_) self->controller_->tick();
        // If the tick hid the orb, stop_timer() has already removed this source, and GLib does not
        // revive a source destroyed during its own dispatch.
        return G_SOURCE_CONTINUE;
    }

    OrbController* controller_ = nullptr;
    GtkWidget* window_ = nullptr;
    // Owned by window_, its container.
    WebKitWebView* web_view_ = nullptr;
    bool loaded_ = false;
    guint timer_ = 0;
};

GtkOrbView& GtkOrbView::instance() {
    static GtkOrbView view;
    return view;
}

// The orb of the process; made on the main loop's thread at the first update and kept.
OrbController& orb() {
    // The view is constructed first and so destroyed last, which keeps the controller's reference
    // to it valid.
    static OrbController controller(GtkOrbView::instance(), uptime_seconds);
    GtkOrbView::instance().attach(&controller);
    return controller;
}

} // namespace

void queue_orb_update(const fw::json& payload) {
    // The payload is captured by copy, as the caller's object may be gone when the main loop gets
    // to it.
    fw::run_on_main([payload] { orb().update(payload); });
}

void queue_orb_move(std::uint32_t window, std::uint64_t generation, double x, double y, bool once_per_window) {
    fw::run_on_main([=] { orb().move(window, generation, x, y, once_per_window); });
}

void set_orb_resource_folder(const std::filesystem::path& folder) {
    std::lock_guard lock(folder_mutex);
    chosen_folder = folder;
}

std::filesystem::path orb_resource_folder() {
    std::lock_guard lock(folder_mutex);
    if (chosen_folder) return *chosen_folder;
    std::error_code error;
    // An executable at /opt/app/bin/program gives /opt/app/bin/resources/comment-orb.
    std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return executable.parent_path() / "resources" / "comment-orb";
}

bool orb_page_ready() {
    // Before the first update this merely constructs the view, without a window, and answers
    // false.
    return GtkOrbView::instance().loaded();
}

std::optional<std::string_view> orb_file_type(std::string_view path) {
    // The returned view points into the constant table, so it stays valid after `path` is gone.
    for (const OrbFile& file : kOrbFiles)
        if (file.path == path) return file.type;
    return std::nullopt;
}

std::uint32_t orb_window_id() {
    return orb_window.load();
}

} // namespace native::computer
