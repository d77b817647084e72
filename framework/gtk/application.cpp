/*
 * Runs the application on GTK and WebKitGTK: it builds windows and web views from the context,
 * injects the page scripts, tracks which document a view shows and hands events to that document.
 * AppBuilder::run creates the GtkApplication, whose command-line signal starts the plug-ins once
 * and then opens the configured windows. GTK signals come with a raw view pointer, which the
 * handlers look up in the application's map. Closing a window or view nulls the pointer in its
 * shared object, so code that holds the object tests that pointer first. After the loop, tasks end
 * before states, and states before views and windows.
 */
#include "framework/embedded.h"
#include "framework/gtk/app_impl.h"
#include "framework/main_thread.h"
#include "framework/url.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <iostream>
#include <unistd.h>
#include <utility>
#include <webkit2/webkit2.h>

// Each line declares two C symbols, here core_script and core_script_size, which the link must
// supply. The size lets the bytes be viewed without a search for the closing NUL.
FW_EMBEDDED_FILE(core_script)
FW_EMBEDDED_FILE(deep_link_script)
FW_EMBEDDED_FILE(opener_script)
FW_EMBEDDED_FILE(updater_script)

namespace fw {

// The length is passed to the format because a string_view need not end in NUL. abort() runs no
// destructors and no exit handlers, so nothing after this call gets a chance to clean up.
[[noreturn]] void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

// The view points into the executable's own data, so it stays valid for the whole run and can be
// kept in Context::page_scripts without a copy.
std::string_view core_page_script() {
    return embedded(core_script, core_script_size);
}
std::string_view deep_link_page_script() {
    return embedded(deep_link_script, deep_link_script_size);
}
std::string_view opener_page_script() {
    return embedded(opener_script, opener_script_size);
}
std::string_view updater_page_script() {
    return embedded(updater_script, updater_script_size);
}

namespace gtk {

namespace {

constexpr std::string_view kGoneWebview = "The web view is no longer available.";
constexpr std::string_view kNoWindow = "The calling web view has no window.";
// create_webview replaces this marker in the page scripts with a quoted string literal: the asset
// scheme "app" gives "app:", quotes included.
constexpr std::string_view kAssetProtocolMarker = "__ASSET_PROTOCOL__";

// Looks at what stands before the first colon: "https:" passes, "index.html" has no colon, and
// "a/b:c" fails at the slash. A page name such as "x:y" therefore counts as absolute and is not
// looked for among the embedded files.
bool is_absolute_address(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    for (char c : url.substr(0, colon))
        if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// Follows the link to the running executable, so the result does not depend on how the program was
// started. The working directory stands in when the link cannot be read.
std::filesystem::path executable_dir() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::current_path() : path.parent_path();
}

} // namespace

// --- windows -------------------------------------------------------------------------------------------------------

WindowImpl::WindowImpl(std::string label, GtkWindow* window, GtkOverlay* overlay)
    : label_(std::move(label)), window_(window), overlay_(overlay) {}

// The GTK window is not owned here and is not destroyed with this object; its destroy signal calls
// forget() when it goes first.
WindowImpl::~WindowImpl() = default;

// The lambda holds a shared pointer, so the object lives until the main thread gets to it. The GTK
// window may close in the meantime, which is why window_ is tested inside the lambda and not
// before the hop. The methods below follow the same pattern.
void WindowImpl::present() {
    run_on_main([self = shared_from_this()] {
        if (self->window_) gtk_window_present(self->window_);
    });
}

void WindowImpl::unminimize() {
    run_on_main([self = shared_from_this()] {
        if (self->window_) gtk_window_deiconify(self->window_);
    });
}

void WindowImpl::set_focus() {
    run_on_main([self = shared_from_this()] {
        if (!self->window_) return;
        gtk_widget_grab_focus(GTK_WIDGET(self->window_));
        // A widget has a GDK window only once it is realized; before that the focus is set within
        // GTK and the window manager is not asked.
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(self->window_))) gdk_window_focus(gdk, GDK_CURRENT_TIME);
    });
}

// The hint stays set until on_window_focus_in clears it.
void WindowImpl::request_attention() {
    run_on_main([self = shared_from_this()] {
        if (self->window_) gtk_window_set_urgency_hint(self->window_, TRUE);
    });
}

// Waits for the main thread's answer. A closed window gives an error and not false, so the caller
// can tell it from a window that merely lacks the focus.
Result<bool> WindowImpl::is_focused() const {
    auto self = shared_from_this();
    return run_on_main_sync([self]() -> Result<bool> {
        if (!self->window_) return fail("The window is closed.");
        return gtk_window_is_active(self->window_) != FALSE;
    });
}

void WindowImpl::move_if_dragged(int x_root, int y_root, guint32 time) {
    if (!pending_move || !window_) return;
    // The distance is measured from the press and not from the previous motion, so small steps add
    // up. With GTK's usual threshold of 8 pixels and a press at (100, 100), the pointer at (105,
    // 103) keeps the move pending, while (109, 100) starts it.
    if (!gtk_drag_check_threshold(GTK_WIDGET(window_), pending_move->x_root, pending_move->y_root, x_root, y_root))
        return;
    // Cleared before the drag begins, so a later motion event cannot start it again. The drag gets
    // the place of the press, which keeps the window at the same offset under the pointer, but the
    // time of the current event.
    Press press = *std::exchange(pending_move, std::nullopt);
    gtk_window_begin_move_drag(window_, static_cast<gint>(press.button), press.x_root, press.y_root, time);
}

void WindowImpl::beep() {
    run_on_main([self = shared_from_this()] {
        if (!self->window_) return;
        // A window that is not realized has no GDK window to beep through, so the default display
        // does it.
        if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(self->window_)))
            gdk_window_beep(gdk);
        else
            gdk_display_beep(gdk_display_get_default());
    });
}

// --- web views -----------------------------------------------------------------------------------------------------

WebviewImpl::WebviewImpl(AppImpl& app, std::string label, WebKitWebView* view, std::weak_ptr<WindowImpl> window)
    : app_(app), label_(std::move(label)), view_(view), window_(std::move(window)) {
    // A new widget carries a floating reference. Sinking it makes this object an owner, so the
    // view survives being taken out of its container until forget() lets it go.
    g_object_ref_sink(view_);
}

WebviewImpl::~WebviewImpl() {
    forget();
}

// The back data is cleared and the reference dropped while the pointer is still there, and then
// the pointer is nulled. A second call does nothing, so the destructor can follow a forget() made
// by close_webview.
void WebviewImpl::forget() {
    if (view_) {
        g_object_set_data(G_OBJECT(view_), "fw-webview", nullptr);
        g_object_unref(view_);
        view_ = nullptr;
    }
}

void WebviewImpl::finish_load() {
    // Set before the waiters run, so a when_loaded call made from one of them runs its function at
    // once.
    loaded = true;
    // Moved out first, because a waiter may add to load_waiters and would otherwise change the
    // vector under the loop. What it adds there stays for the next load.
    auto waiters = std::move(load_waiters);
    load_waiters.clear();
    for (auto& waiter : waiters)
        waiter();
}

Result<std::string> WebviewImpl::url() const {
    auto self = shared_from_this();
    return run_on_main_sync([self]() -> Result<std::string> {
        if (!self->view_) return fail(std::string(kGoneWebview));
        const char* uri = webkit_web_view_get_uri(self->view_);
        // A view that has loaded nothing yet has a null address; that gives an empty string and
        // not an error.
        return std::string(uri ? uri : "");
    });
}

// The lock alone does not prove that there is a window: windows_ keeps the object after its GTK
// window is destroyed, so alive() has to be asked too.
Result<std::shared_ptr<Window>> WebviewImpl::window() const {
    auto window = window_.lock();
    if (!window || !window->alive()) return fail(std::string(kNoWindow));
    return std::static_pointer_cast<Window>(window);
}

// Still gives the label after the GTK window has closed, as long as the object itself exists;
// otherwise the string is empty.
std::string WebviewImpl::window_label() const {
    auto window = window_.lock();
    return window ? window->label() : std::string();
}

Result<> WebviewImpl::stop_capture(CaptureDevice device) {
    auto self = shared_from_this();
    return run_on_main_sync([self, device]() -> Result<> {
        if (!self->view_) return fail(std::string(kGoneWebview));
        // NONE ends the capture, where the muted state would merely pause it.
        if (device == CaptureDevice::camera)
            webkit_web_view_set_camera_capture_state(self->view_, WEBKIT_MEDIA_CAPTURE_STATE_NONE);
        else
            webkit_web_view_set_microphone_capture_state(self->view_, WEBKIT_MEDIA_CAPTURE_STATE_NONE);
        return {};
    });
}

App& WebviewImpl::app() const {
    return app_;
}

// --- the application -----------------------------------------------------------------------------------------------

AppImpl::AppImpl(Context context, StateRegistry states, std::vector<std::unique_ptr<Plugin>> plugins,
                 std::function<void(App&)> setup, CommandHandler handler, unsigned workers)
    : context_(std::move(context)), states_(std::move(states)), plugins_(std::move(plugins)), setup_(std::move(setup)),
      handler_(std::move(handler)), runtime_(std::make_unique<Runtime>(workers)) {}

AppImpl::~AppImpl() {
    runtime_.reset(); // tasks end before the objects they may reach
    // The shared states go next, while the windows are still there: a state may own threads that reach the
    // application, and it stops and joins them as it goes.
    states_ = StateRegistry();
    for (auto& [label, webview] : webviews_)
        webview->forget();
    // Emptied before the windows are destroyed, so a signal sent by a view on its way out finds no
    // entry and its handler returns.
    webviews_.clear();
    {
        std::lock_guard lock(windows_mutex_);
        for (auto& [label, window] : windows_) {
            // Destroying the widget runs on_window_destroy, which already calls forget(); the call
            // below then changes nothing. That handler takes no lock, as it must not while
            // windows_mutex_ is held here.
            if (window->alive()) gtk_widget_destroy(GTK_WIDGET(window->gtk_window()));
            window->forget();
        }
        windows_.clear();
    }
    // Gives back the reference each context has had since web_context created it, after the views
    // that used it were let go.
    for (WebKitWebContext* context : ephemeral_contexts_)
        g_object_unref(context);
    if (persistent_context_) g_object_unref(persistent_context_);
}

// Searches in the order of registration, so of two plug-ins with one name the first is found. The
// pointer stays owned by the application.
Plugin* AppImpl::plugin(std::string_view name) const {
    for (const auto& plugin : plugins_)
        if (plugin->name() == name) return plugin.get();
    return nullptr;
}

// Leads from a GTK signal's raw view to its shared object. A closed view has left the map and a
// forgotten one holds null, so a late signal gets null here.
std::shared_ptr<WebviewImpl> AppImpl::find_webview(WebKitWebView* view) const {
    for (const auto& [label, webview] : webviews_)
        if (webview->view() == view) return webview;
    return nullptr;
}

// Persistent views share one context, made at the first request, and with it cookies and storage.
// Each incognito view gets a context of its own, so two of them do not see each other's data. The
// application owns the contexts; callers must not unref the result.
WebKitWebContext* AppImpl::web_context(bool incognito) {
    if (incognito) {
        WebKitWebContext* context = webkit_web_context_new_ephemeral();
        // Schemes belong to a context, so each new one needs them before a view in it loads an
        // interface page or sends a call.
        register_schemes(context, *this);
        ephemeral_contexts_.push_back(context);
        return context;
    }
    if (!persistent_context_) {
        // The identifier keeps this application's page data in a folder of its own: "demo.app" and
        // a data folder "/home/u/.local/share" give "/home/u/.local/share/demo.app".
        std::string data_dir = fmt::format("{}/{}", g_get_user_data_dir(), context_.identifier);
        std::string cache_dir = fmt::format("{}/{}", g_get_user_cache_dir(), context_.identifier);
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
        persistent_context_ = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        register_schemes(persistent_context_, *this);
    }
    return persistent_context_;
}

// Leading slashes are dropped so that the one after the host stays alone: "index.html" and
// "/index.html" both end up as "localhost/index.html" behind the asset scheme. An absolute address
// comes back unchanged.
std::string AppImpl::page_address(const std::string& url) const {
    if (is_absolute_address(url)) return url;
    std::string_view relative = url;
    while (!relative.empty() && relative.front() == '/')
        relative.remove_prefix(1);
    return fmt::format("{}://localhost/{}", context_.asset_scheme, relative);
}

namespace {

// A started load makes when_loaded wait again. The document changes at the commit and not at the
// start, since the old page still runs until the new one replaces it. WebKit reports a failed load
// as finished too, so the waiters run after that as well.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* app = static_cast<AppImpl*>(data);
    auto webview = app->find_webview(view);
    if (!webview) return;
    if (event == WEBKIT_LOAD_STARTED) webview->loaded = false;
    if (event == WEBKIT_LOAD_COMMITTED) {
        const char* uri = webkit_web_view_get_uri(view);
        app->begin_document(*webview, app->is_interface_address(uri ? uri : ""));
    }
    if (event == WEBKIT_LOAD_FINISHED) webview->finish_load();
}

// The page is gone with its process; a reload brings a document of its own.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
    auto* app = static_cast<AppImpl*>(data);
    // Passing false makes shows_document refuse deliveries to this view until a later commit
    // brings an interface page.
    if (auto webview = app->find_webview(view)) app->begin_document(*webview, false);
}

// Camera and microphone go only to the main window's own interface; every other request is refused.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    auto* app = static_cast<AppImpl*>(data);
    auto webview = app->find_webview(view);
    bool media = WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request);
    bool own_interface = false;
    // create_window gives its web view the window's own label; a view added under a different
    // label stops here and is denied.
    if (webview && webview->label() == webview->window_label()) {
        if (auto url = Url::parse(webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "")) {
            // The address is the one of this moment, so a main view that has moved to another site
            // is refused. The emptiness test has to come before front(), which is undefined on an
            // empty vector.
            own_interface = url->scheme == app->context().asset_scheme && url->host && *url->host == "localhost" &&
                            !app->context().windows.empty() && webview->label() == app->context().windows.front().label;
        }
    }
    if (media && own_interface)
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    // TRUE ends the signal here: the request is decided, and WebKit's default handler does not
    // decide it again.
    return TRUE;
}

// A window move starts from the press that began it: its place and time on the screen travel no other way to the
// command a page sends for it.
gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    // GDK reports a double press with an event of its own type besides the plain presses. It is
    // passed over, so last_press is set by plain primary presses alone.
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
    auto webview = static_cast<AppImpl*>(data)->find_webview(WEBKIT_WEB_VIEW(widget));
    if (!webview) return FALSE;
    // Root coordinates count from the screen's corner and not the view's, which is what
    // gtk_window_begin_move_drag expects later.
    if (auto window = webview->window_impl())
        window->last_press = WindowImpl::Press{event->button, static_cast<int>(event->x_root),
                                               static_cast<int>(event->y_root), event->time};
    return FALSE; // the page gets the press all the same
}

gboolean on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
    auto webview = static_cast<AppImpl*>(data)->find_webview(WEBKIT_WEB_VIEW(widget));
    auto window = webview ? webview->window_impl() : nullptr;
    if (!window || !window->pending_move) return FALSE;
    // Motion without the primary button held means its release was not seen here. The pending move
    // is dropped, so merely moving the pointer over the page cannot start it.
    if (event->state & GDK_BUTTON1_MASK)
        window->move_if_dragged(static_cast<int>(event->x_root), static_cast<int>(event->y_root), event->time);
    else
        window->pending_move.reset();
    return FALSE;
}

// A release before the drag distance is reached leaves the press a click. Both records go, so a
// page's request that arrives afterwards finds no press in last_press.
gboolean on_button_release(GtkWidget* widget, GdkEventButton* event, gpointer data) {
    if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
    auto webview = static_cast<AppImpl*>(data)->find_webview(WEBKIT_WEB_VIEW(widget));
    if (auto window = webview ? webview->window_impl() : nullptr) {
        window->last_press.reset();
        window->pending_move.reset();
    }
    return FALSE;
}

// Pages open no windows of their own; links meant for a new window are the opener's.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    // Null tells WebKit that no view was made for the request.
    return nullptr;
}

} // namespace

// Builds the view, enters it in webviews_ and then connects the signals, whose handlers look it up
// there. Nothing is loaded yet: the caller puts the view in its container first and then loads the
// address, so both steps must follow each call.
std::shared_ptr<WebviewImpl> AppImpl::create_webview(const std::string& label,
                                                     const std::shared_ptr<WindowImpl>& window, bool incognito) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The page scripts go in as one user script, which the page evaluates at once. Each keeps its own failure to
    // itself, as it would on its own.
    std::string protocol = fmt::format("\"{}:\"", context_.asset_scheme);
    std::string source;
    for (std::string_view script : context_.page_scripts) {
        // Marks where this script begins, so the marker search below does not go through the
        // earlier scripts again.
        std::size_t start = source.size();
        // The block also gives a script's let and const names a scope of their own; what one
        // script offers another has to go through window.
        source += "try {\n";
        source += script;
        // The line break in front keeps a script that ends in a line comment from swallowing the
        // closing brace.
        source += "\n} catch (error) { console.error(error); }\n";
        for (auto at = source.find(kAssetProtocolMarker, start); at != std::string::npos;
             at = source.find(kAssetProtocolMarker, at))
            source.replace(at, kAssetProtocolMarker.size(), protocol);
    }
    if (!source.empty()) {
        // The script goes into embedded frames as well as the main one. The two nulls stand for
        // the lists of allowed and blocked addresses, so no page is left out.
        WebKitUserScript* user_script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);
    }
    WebKitSettings* settings = webkit_settings_new();
    // Without this a page could not ask for the camera or microphone at all; on_permission_request
    // then decides about each request.
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    // The web context can be given only at construction, which is why the view comes from
    // g_object_new with all three properties at once.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(incognito),
                                              "user-content-manager", content, "settings", settings, nullptr));
    // The view holds references of its own to both objects, so those from their creation are given
    // back.
    g_object_unref(content);
    g_object_unref(settings);

    auto webview = std::make_shared<WebviewImpl>(*this, label, view, window);
    webviews_[label] = webview;
    // The handlers get the application and not the WebviewImpl, so no connection keeps that object
    // alive or points to it after it is gone.
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button_release), this);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), this);
    return webview;
}

namespace {

// A request for attention is informational: it ends once the user has come to the window.
gboolean on_window_focus_in(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
    return FALSE;
}

// Runs whether the user closed the window or the application destroyed it. forget() nulls the GTK
// pointers, which alive() then reports, while the entry in windows_ stays. The weak pointer covers
// the case that the object went before its widget.
void on_window_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<std::weak_ptr<WindowImpl>*>(data);
    if (auto strong = window->lock()) strong->forget();
}

// GLib calls this when the connection ends, which frees the heap copy that create_window passed
// in.
void delete_weak_window(gpointer data, GClosure*) {
    delete static_cast<std::weak_ptr<WindowImpl>*>(data);
}

void set_icon(GtkWindow* window, std::span<const std::uint8_t> rgba) {
    constexpr int kSide = 32;
    // 32 x 32 pixels of 4 bytes make 4096. A span of another size, an empty one included, sets no
    // icon, since the pixbuf would otherwise read past its end.
    if (rgba.size() != kSide * kSide * 4) return;
    // The pixels are not copied, so the data behind the span must stay in place as long as a
    // window shows the icon.
    GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kSide, kSide, kSide * 4);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
    g_bytes_unref(bytes);
}

} // namespace

namespace {
// place() stores a child's bounds under this key and on_child_position reads them back.
constexpr const char* kBoundsKey = "fw-bounds";

// X11 carries window positions and sizes in 16 bits: no child lies or reaches further than this.
constexpr double kMaxChildPixels = G_MAXINT16;

// Clamped before the conversion, which is undefined for a value outside int; not a number gives `otherwise`.
int to_pixels(double value, double low, double high, int otherwise) {
    // std::clamp would hand NaN through, as every comparison with it is false.
    if (std::isnan(value)) return otherwise;
    // The cast cuts toward zero: 10.9 gives 10 and -10.9 gives -10. A width of 0.2 is first raised
    // to 1, and one of 50000 lowered to 32767.
    return static_cast<int>(std::clamp(value, low, high));
}

// Child web views sit exactly at their bounds; the overlay asks for each child's place when it lays out.
gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer) {
    auto* bounds = static_cast<Bounds*>(g_object_get_data(G_OBJECT(widget), kBoundsKey));
    // The floating window buttons have no bounds stored; FALSE leaves them to the overlay's own
    // placement by alignment.
    if (!bounds) return FALSE;
    allocation->x = to_pixels(bounds->x, -kMaxChildPixels, kMaxChildPixels, 0);
    allocation->y = to_pixels(bounds->y, -kMaxChildPixels, kMaxChildPixels, 0);
    // Zero, negative and NaN sizes all become 1 pixel, so a child is never given an empty area.
    allocation->width = to_pixels(bounds->width, 1, kMaxChildPixels, 1);
    allocation->height = to_pixels(bounds->height, 1, kMaxChildPixels, 1);
    return TRUE;
}

// The maximum, like the minimum, is the content's. GTK's size hints measure the whole window with the frame it draws,
// so they get that frame added once a layout shows how large it is.
struct MaxSize {
    // A side without a configured maximum holds 32767 here, and the cap in on_content_allocated
    // keeps it there when the frame is added.
    int width;
    int height;
    // No measured frame is negative, so -1 makes the first layout set the hints.
    int frame_width = -1;
    int frame_height = -1;
};

// Takes the frame as the window's size less the content's: a window of 852 x 652 around content of
// 800 x 600 has a frame of 52 each way, so a content maximum of 1000 becomes a window maximum of
// 1052.
void on_content_allocated(GtkWidget* content, GdkRectangle* allocation, gpointer data) {
    auto* max = static_cast<MaxSize*>(data);
    GtkWidget* toplevel = gtk_widget_get_toplevel(content);
    if (!GTK_IS_WINDOW(toplevel)) return;
    GtkAllocation whole;
    gtk_widget_get_allocation(toplevel, &whole);
    int frame_width = std::max(0, whole.width - allocation->width);
    int frame_height = std::max(0, whole.height - allocation->height);
    // New hints can bring about another layout, which leads back here; an unchanged frame ends
    // that round.
    if (frame_width == max->frame_width && frame_height == max->frame_height) return;
    max->frame_width = frame_width;
    max->frame_height = frame_height;
    GdkGeometry geometry{};
    geometry.max_width = std::min(max->width + frame_width, int{G_MAXINT16});
    geometry.max_height = std::min(max->height + frame_height, int{G_MAXINT16});
    // The mask names the maximum alone, so the fields of geometry left at zero are not taken as
    // limits.
    gtk_window_set_geometry_hints(GTK_WINDOW(toplevel), nullptr, &geometry, GDK_HINT_MAX_SIZE);
}

// Storing new bounds under the same key deletes the old ones through the destroy function. They
// are read when the overlay lays out, so the parent is asked for a new layout; without a parent
// there is nothing to ask yet.
void place(GtkWidget* widget, const Bounds& bounds) {
    g_object_set_data_full(G_OBJECT(widget), kBoundsKey, new Bounds(bounds),
                           [](gpointer data) { delete static_cast<Bounds*>(data); });
    if (GtkWidget* parent = gtk_widget_get_parent(widget)) gtk_widget_queue_resize(parent);
}
} // namespace

// Sets up the window, then the overlay that carries the content, then the web view, and shows it
// all last. The WindowImpl is in windows_ with its destroy signal connected before the page starts
// to load, so the window can be found by its label from then on.
Result<std::shared_ptr<WindowImpl>> AppImpl::create_window(const WindowConfig& config) {
    GtkWidget* widget = gtk_application_window_new(application_);
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    // A position needs both coordinates. With x alone it is passed over, and center decides.
    if (config.x && config.y)
        gtk_window_move(window, *config.x, *config.y);
    else if (config.center)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window, config.resizable);
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_deletable(window, config.closable);
    gtk_window_set_accept_focus(window, true);
    gtk_window_set_focus_on_map(window, config.focus);
    set_icon(window, context_.window_icon_rgba);

    // The visual has to be chosen before the window is realized, so this comes well ahead of
    // showing it. On a screen without an RGBA visual the window keeps its default one.
    // App-paintable stops GTK from drawing the theme's background behind the page.
    if (config.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(widget);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(widget, visual);
        gtk_widget_set_app_paintable(widget, TRUE);
    }

    // The minimum belongs to the content: the window adds its own frame around it, so the page never gets less.
    GtkWidget* overlay = gtk_overlay_new();
    // -1 sets no minimum for that side: min_width 400 alone asks for 400 by -1.
    if (config.min_width || config.min_height)
        gtk_widget_set_size_request(overlay, config.min_width.value_or(-1), config.min_height.value_or(-1));
    gtk_container_add(GTK_CONTAINER(window), overlay);
    g_signal_connect(overlay, "get-child-position", G_CALLBACK(on_child_position), nullptr);
    if (config.max_width || config.max_height) {
        // Owned by the signal connection, which deletes it when the overlay goes.
        auto* max = new MaxSize{config.max_width.value_or(G_MAXINT16), config.max_height.value_or(G_MAXINT16)};
        g_signal_connect_data(
            overlay, "size-allocate", G_CALLBACK(on_content_allocated), max,
            [](gpointer data, GClosure*) { delete static_cast<MaxSize*>(data); }, GConnectFlags(0));
    }

    if (config.title_bar_overlay && config.decorations) {
        // The content fills the whole window; the window buttons float over its top corner. A title bar that is
        // never shown keeps the window decorated by GTK itself (frame and resize edges) without a title-bar band:
        // the theme gives any shown title bar, even an empty one, a height and a background of its own.
        GtkWidget* no_titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        // Without this the gtk_widget_show_all call at the end would show the box and bring the
        // title-bar band back.
        gtk_widget_set_no_show_all(no_titlebar, TRUE);
        gtk_window_set_titlebar(window, no_titlebar);
        GtkWidget* buttons = gtk_header_bar_new();
        gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(buttons), TRUE);
        // Nothing stands before the colon, so the buttons all go to the right, whatever layout the
        // desktop has set.
        gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(buttons), ":minimize,maximize,close");
        if (!config.hidden_title) gtk_header_bar_set_title(GTK_HEADER_BAR(buttons), config.title.c_str());
        // Aligned to a corner, the bar takes just its own size; stretched over the width it would
        // catch presses meant for the page beneath.
        gtk_widget_set_halign(buttons, GTK_ALIGN_END);
        gtk_widget_set_valign(buttons, GTK_ALIGN_START);
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, "headerbar { background: transparent; border: none; box-shadow: none; }",
                                        -1, nullptr);
        // The provider is added to this bar's own style context, so other header bars keep the
        // theme's look.
        gtk_style_context_add_provider(gtk_widget_get_style_context(buttons), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay), buttons);
    }

    auto window_impl = std::make_shared<WindowImpl>(config.label, window, GTK_OVERLAY(overlay));
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_window_focus_in), nullptr);
    g_signal_connect_data(widget, "destroy", G_CALLBACK(on_window_destroy), new std::weak_ptr<WindowImpl>(window_impl),
                          delete_weak_window, GConnectFlags(0));
    {
        std::lock_guard lock(windows_mutex_);
        windows_[config.label] = window_impl;
    }

    // The view takes the window's label; on_permission_request recognises the main interface by
    // that.
    auto webview = create_webview(config.label, window_impl, config.incognito);
    if (config.transparent) {
        // The view paints an opaque background under the page by default, so the window's
        // transparency would not show without clearing it too.
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(webview->view(), &clear);
    }
    // This makes the view the overlay's main child, which fills it; the window buttons and child
    // web views lie above.
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(webview->view()));
    // Loading starts whether or not the window is to be shown.
    webkit_web_view_load_uri(webview->view(), page_address(config.url).c_str());

    if (config.visible) {
        gtk_widget_show_all(widget);
        if (config.focus) gtk_window_present(window);
    }
    return window_impl;
}

// Must come once and before the first command_line. application_ is set ahead of the plug-ins, so
// one that calls exit() while starting reaches the GtkApplication.
void AppImpl::start(GtkApplication* application) {
    application_ = application;
    started_ = true;
    for (const auto& plugin : plugins_)
        plugin->start(*this);
}

// Plug-ins get every command line, those handed over by later launches included; windows and the
// setup hook come with the first alone. The plug-ins hear the first one before a window exists,
// while the hook runs last and finds the windows made.
void AppImpl::command_line(const std::vector<std::string>& arguments, bool first) {
    for (const auto& plugin : plugins_)
        plugin->command_line(*this, arguments, first);
    if (!first) return;
    for (const WindowConfig& config : context_.windows) {
        if (!config.create) continue;
        // A window that cannot be made is reported, and the remaining windows and the setup hook
        // still get their turn.
        if (auto created = create_window(config); !created)
            std::cerr << "Window " << config.label << " could not be created: " << created.error() << '\n';
    }
    if (setup_) setup_(*this);
}

// A closed window keeps its entry in the map, so a found one must also be alive. An unknown label
// and a closed window both give null.
std::shared_ptr<Window> AppImpl::window(std::string_view label) const {
    std::lock_guard lock(windows_mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end() || !found->second->alive()) return nullptr;
    return found->second;
}

// The web view map has no mutex, unlike the window map, so this and the other lookups of views
// belong on the main thread.
std::shared_ptr<Webview> AppImpl::webview(std::string_view label) const {
    auto found = webviews_.find(label);
    if (found == webviews_.end() || !found->second->alive()) return nullptr;
    return found->second;
}

// The views come in ascending order of their labels. The list holds shared pointers of its own, so
// the caller may close views while going through it.
std::vector<std::shared_ptr<Webview>> AppImpl::webviews() const {
    std::vector<std::shared_ptr<Webview>> all;
    for (const auto& [label, webview] : webviews_)
        if (webview->alive()) all.push_back(webview);
    return all;
}

// The living window that a new web view labelled `label` goes into, when no web view has that label yet.
Result<std::shared_ptr<WindowImpl>> AppImpl::host_for_new_webview(const std::string& label,
                                                                  const std::string& window_label) {
    if (webviews_.contains(label)) return fail(fmt::format("A web view labelled {} exists already.", label));
    std::lock_guard lock(windows_mutex_);
    auto found = windows_.find(window_label);
    if (found == windows_.end() || !found->second->alive())
        return fail(fmt::format("There is no window labelled {}.", window_label));
    return found->second;
}

Result<std::shared_ptr<Webview>> AppImpl::add_child_webview(const ChildWebviewConfig& config) {
    // TRY returns the error from here, so a label in use or a closed window leaves nothing half
    // built.
    std::shared_ptr<WindowImpl> window = TRY(host_for_new_webview(config.label, config.window_label));
    auto webview = create_webview(config.label, window, config.incognito);
    GtkWidget* widget = GTK_WIDGET(webview->view());
    // Added to the overlay before place(), which needs a parent to ask for a new layout.
    gtk_overlay_add_overlay(window->overlay(), widget);
    place(widget, config.bounds);
    gtk_widget_show(widget);
    webkit_web_view_load_uri(webview->view(), page_address(config.url).c_str());
    return std::static_pointer_cast<Webview>(webview);
}

// The new bounds take effect at the overlay's next layout and not during this call.
Result<> AppImpl::set_webview_bounds(std::string_view label, const Bounds& bounds) {
    auto found = webviews_.find(label);
    if (found == webviews_.end() || !found->second->alive()) return fail(std::string(kGoneWebview));
    place(GTK_WIDGET(found->second->view()), bounds);
    return {};
}

Result<> AppImpl::close_webview(std::string_view label) {
    auto found = webviews_.find(label);
    if (found == webviews_.end() || !found->second->alive()) return fail(std::string(kGoneWebview));
    // This copy keeps the object alive once its entry is erased. The entry goes first, so signals
    // sent during the removal find no view. forget() comes last because the removal still needs
    // the widget.
    auto webview = found->second;
    webviews_.erase(found);
    GtkWidget* widget = GTK_WIDGET(webview->view());
    if (GtkWidget* parent = gtk_widget_get_parent(widget)) gtk_container_remove(GTK_CONTAINER(parent), widget);
    webview->forget();
    return {};
}

void AppImpl::evaluate(const std::shared_ptr<WebviewImpl>& webview, const std::string& script) {
    if (!webview || !webview->alive()) return;
    // The nulls choose the page's own script world, where window.__FW__ can be reached, and leave
    // out a source address, cancellation and a callback; a script that throws is therefore not
    // reported here.
    webkit_web_view_evaluate_javascript(webview->view(), script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

namespace {
// Carries the callback through GLib's untyped pointer: run_script allocates it and
// on_script_finished takes it over.
struct ScriptDone {
    std::function<void(Result<json>)> done;
};

void on_script_finished(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes ownership at once, so both ways out of this function free the callback.
    std::unique_ptr<ScriptDone> pending(static_cast<ScriptDone*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        std::string message = error ? error->message : "The script failed.";
        if (error) g_error_free(error);
        pending->done(fail(message));
        return;
    }
    // undefined has no JSON form, so a script that returns nothing gives null.
    Result<json> parsed = json(nullptr);
    if (!jsc_value_is_undefined(value)) {
        char* text = jsc_value_to_json(value, 0);
        if (text) {
            // A page's value is outside input like any other: its depth is bounded before it is copied or written.
            parsed = parse_json(text);
            g_free(text);
        }
    }
    g_object_unref(value);
    pending->done(std::move(parsed));
}
} // namespace

// The text becomes the body of an async function in the page, so it may use await and hands back
// its value with return. done normally runs later on the main thread, but when the view is gone it
// runs before this call returns, so callers must be ready for both.
void AppImpl::run_script(std::string_view webview_label, std::string body, std::function<void(Result<json>)> done) {
    auto found = webviews_.find(webview_label);
    if (found == webviews_.end() || !found->second->alive()) {
        done(fail(std::string(kGoneWebview)));
        return;
    }
    webkit_web_view_call_async_javascript_function(found->second->view(), body.c_str(),
                                                   static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
                                                   on_script_finished, new ScriptDone{std::move(done)});
}

// Runs fn at once when the page is loaded and otherwise keeps it for finish_load. For an unknown
// label fn is dropped without being called.
void AppImpl::when_loaded(std::string_view webview_label, std::function<void()> fn) {
    auto found = webviews_.find(webview_label);
    if (found == webviews_.end()) return;
    if (found->second->loaded)
        fn();
    else
        found->second->load_waiters.push_back(std::move(fn));
}

// Only names the folder; it is not created here and need not exist.
Result<std::filesystem::path> AppImpl::config_dir() const {
    const char* base = g_get_user_config_dir();
    if (!base || !*base) return fail("The configuration folder is unavailable.");
    return std::filesystem::path(base) / context_.identifier;
}

// An executable at "/opt/demo/app" gives "/opt/demo/resources", whatever the working directory is.
std::filesystem::path AppImpl::resource_dir() const {
    return executable_dir() / "resources";
}

// The status is written on the main thread ahead of the quit, and AppBuilder::run reads it there
// once the loop has returned. Before start() there is no application to quit, so the status alone
// is kept.
void AppImpl::exit(int status) {
    run_on_main([this, status] {
        exit_status_ = status;
        if (application_) g_application_quit(G_APPLICATION(application_));
    });
}

// --- events --------------------------------------------------------------------------------------------------------

// Calls from pages are taken on the main thread as they arrive, before any later commit in the same view is
// reported, so the view's current document is the one that made the call.
std::uint64_t AppImpl::add_listener(const std::shared_ptr<WebviewImpl>& webview, std::string event,
                                    std::uint64_t handler, std::optional<std::string> target_label) {
    // Ids start at 1 and are shared by all views, so no two subscriptions have the same one. The
    // view's document number is stored with it, and deliver compares that before it sends.
    std::uint64_t id = next_event_id_++;
    listeners_.push_back(Listener{webview, webview->document, std::move(event), id, handler, std::move(target_label)});
    return id;
}

void AppImpl::begin_document(WebviewImpl& webview, bool is_interface) {
    // Numbers only go up within a view. Work still queued for document 3 is refused once the view
    // shows 4, even when both are interface pages.
    ++webview.document;
    webview.document_is_interface = is_interface;
    std::erase_if(listeners_, [&](const Listener& listener) {
        auto owner = listener.webview.lock();
        return !owner || owner.get() == &webview;
    });
}

// Scheme, host and the lack of a port must all fit: a localhost page with a port is outside the
// interface, as is an address that does not parse.
bool AppImpl::is_interface_address(std::string_view address) const {
    auto url = Url::parse(address);
    return url && url->scheme == context_.asset_scheme && url->host && *url->host == "localhost" && !url->port;
}

bool AppImpl::shows_document(const WebviewImpl& webview, std::uint64_t document) const {
    if (!webview.alive() || webview.document != document || !webview.document_is_interface) return false;
    // While a navigation is under way the view's address is already the coming page's: once that page lies
    // elsewhere, nothing more goes out, since the old document may be replaced before a script reaches it.
    const char* uri = webkit_web_view_get_uri(webview.view());
    return is_interface_address(uri ? uri : "");
}

// View, event and id must all match, so an id that belongs to another view removes nothing.
// Subscriptions of views that no longer exist go on the way.
void AppImpl::remove_listener(const WebviewImpl& webview, std::string_view event, std::uint64_t event_id) {
    std::erase_if(listeners_, [&](const Listener& listener) {
        auto owner = listener.webview.lock();
        return !owner || (owner.get() == &webview && listener.event == event && listener.event_id == event_id);
    });
}

void AppImpl::deliver(std::string_view event, const json& payload, std::optional<std::string_view> target) {
    std::erase_if(listeners_, [](const Listener& listener) { return listener.webview.expired(); });
    // evaluate hands the script over without waiting for it, so no page code can change listeners_
    // during this loop.
    for (const Listener& listener : listeners_) {
        if (listener.event != event) continue;
        auto webview = listener.webview.lock();
        if (!webview || !shows_document(*webview, listener.document)) continue;
        // A listener registered for one target still hears events sent to everyone.
        if (target && webview->window_label() != *target && webview->label() != *target) continue;
        json message = {{"event", event}, {"id", listener.event_id}, {"payload", payload}};
        // The guard in front makes the script do nothing in a page where window.__FW__ is not set
        // up. The message goes in as JSON text, which the page reads as an object literal.
        evaluate(webview,
                 fmt::format("window.__FW__&&window.__FW__.runCallback({},{})", listener.handler, to_text(message)));
    }
}

// The name and payload are copied into the lambda, since the caller's view and reference may be
// gone when the main thread runs it.
void AppImpl::emit(std::string_view event, const json& payload) {
    run_on_main([this, event = std::string(event), payload] { deliver(event, payload, std::nullopt); });
}

void AppImpl::emit_to(std::string_view window_label, std::string_view event, const json& payload) {
    run_on_main([this, label = std::string(window_label), event = std::string(event), payload] {
        deliver(event, payload, label);
    });
}

} // namespace gtk

// --- the builder ---------------------------------------------------------------------------------------------------

AppBuilder::AppBuilder() = default;
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;

// Plug-ins start and receive command lines in the order they are added here.
AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}
// There is one hook: a later call replaces the earlier one.
AppBuilder& AppBuilder::setup(std::function<void(App&)> hook) {
    setup_ = std::move(hook);
    return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::task_commands(std::function<bool(std::string_view)> runs_as_task) {
    runs_as_task_ = std::move(runs_as_task);
    return *this;
}
// Switched off, run() adds the non-unique flag, and a second launch keeps its command line instead
// of handing it to the first.
AppBuilder& AppBuilder::single_instance(bool on) {
    single_instance_ = on;
    return *this;
}
AppBuilder& AppBuilder::workers(unsigned count) {
    workers_ = count;
    return *this;
}

namespace {

int on_command_line(GApplication* application, GApplicationCommandLine* command_line, gpointer data) {
    auto* app = static_cast<gtk::AppImpl*>(data);
    int argc = 0;
    char** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> arguments(argv, argv + argc);
    g_strfreev(argv);
    // Remote means that another launch passed its arguments on to this process. The mark on the
    // application object tells the first local command line from any later one, so start() runs
    // once.
    bool first = !g_application_command_line_get_is_remote(command_line) &&
                 !g_object_get_data(G_OBJECT(application), "fw-started");
    if (first) {
        g_object_set_data(G_OBJECT(application), "fw-started", GINT_TO_POINTER(1));
        app->start(GTK_APPLICATION(application));
    }
    app->command_line(arguments, first);
    // This is the exit status of the launch that sent the command line. For the running instance,
    // 0 lets run() use the status given to exit().
    return 0;
}

// What a desktop asks its programs to end with: the session's end and `kill` (SIGTERM), Control-C in the terminal
// (SIGINT), the terminal gone (SIGHUP).
constexpr std::array kEndingSignals{SIGTERM, SIGINT, SIGHUP};

// While the event loop runs, an ending signal quits the application as exit(0) does, from the loop: the loop returns,
// tasks, web views and windows end, and the process's exit handlers run once the program returns. The first one taken
// gives every ending signal its default action back, so a second ends the process at once, however long the quit
// takes or wherever it hangs; so does one that comes once the loop has returned. A signal that the process was
// started ignoring (nohup) stays ignored.
class EndingSignals {
public:
    explicit EndingSignals(gtk::AppImpl& app) : app_(app) {
        for (std::size_t index = 0; index < kEndingSignals.size(); ++index) {
            struct sigaction current {};
            // A null new action makes sigaction merely report the current one. The flag is tested
            // before sa_handler, because with SA_SIGINFO set the handler lies in another field
            // that may share its storage.
            if (sigaction(kEndingSignals[index], nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
                current.sa_handler == SIG_IGN)
                continue;
            // GLib calls on_signal from the main loop and not from the signal handler, so it may
            // run ordinary code such as exit(). A skipped signal keeps source id 0, which GLib
            // gives to no source.
            sources_[index] = g_unix_signal_add(kEndingSignals[index], on_signal, this);
        }
    }
    ~EndingSignals() { release(); }
    EndingSignals(const EndingSignals&) = delete;
    EndingSignals& operator=(const EndingSignals&) = delete;

private:
    static gboolean on_signal(gpointer data) {
        auto* self = static_cast<EndingSignals*>(data);
        self->release();
        self->app_.exit(0);
        return G_SOURCE_REMOVE;
    }
    void release() {
        for (std::size_t index = 0; index < kEndingSignals.size(); ++index) {
            if (sources_[index] == 0) continue;
            // Zeroing the id makes a later release(), such as the destructor's after a signal,
            // pass over it; GLib complains about removing a source that is already gone.
            g_source_remove(std::exchange(sources_[index], 0));
            // Now, not when GLib lets go of the source: the one being dispatched goes only after its callback.
            std::signal(kEndingSignals[index], SIG_DFL);
        }
    }

    gtk::AppImpl& app_;
    std::array<guint, kEndingSignals.size()> sources_{};
};

} // namespace

// Returns an error for what fails before the application exists, and the exit status afterwards.
// States, plug-ins and hooks are moved out of the builder, so a second run would find it empty.
Result<int> AppBuilder::run(Context context, int argc, char** argv) {
    // Tested first, since gtk_application_new gives no usable object for a bad id. A name without
    // a dot, such as "demo", is refused.
    if (!g_application_id_is_valid(context.identifier.c_str()))
        return fail(fmt::format("the identifier {} is not a valid application id", context.identifier));
    // GTK would end the process itself when it cannot reach a display; here that is a failure like any other.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = g_getenv("DISPLAY");
        return fail(fmt::format("cannot open display: {}", display ? display : ""));
    }
    // Comes before AppImpl creates its workers, so the main thread is known by the time one of
    // them sends work to it.
    set_main_thread();
    auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                (single_instance_ ? 0 : G_APPLICATION_NON_UNIQUE));
    GtkApplication* application = gtk_application_new(context.identifier.c_str(), flags);
    GError* error = nullptr;
    // Registered ahead of g_application_run, so that a failure can still be met by making a
    // second, non-unique application.
    if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
        // Without a session bus nothing can be handed to a running instance: run on our own.
        std::cerr << "Running as a separate instance: " << (error ? error->message : "registration failed") << '\n';
        if (error) g_clear_error(&error);
        g_object_unref(application);
        application = gtk_application_new(context.identifier.c_str(),
                                          static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE));
    }
    auto app = std::make_unique<gtk::AppImpl>(std::move(context), std::move(states_), std::move(plugins_),
                                              std::move(setup_), std::move(handler_), workers_);
    app->set_task_commands(std::move(runs_as_task_));
    g_signal_connect(application, "command-line", G_CALLBACK(on_command_line), app.get());
    int status = 0;
    {
        // The inner block ends the signal sources as soon as the loop returns, before app.reset()
        // destroys the object they call.
        EndingSignals ending_signals(*app);
        status = g_application_run(G_APPLICATION(application), argc, argv);
    }
    // A failed loop keeps its own status; otherwise the one given to exit() counts, so a loop
    // status of 0 after exit(3) gives 3.
    if (status == 0) status = app->exit_status();
    // Goes before the GtkApplication, since its destructor destroys windows that belong to that
    // application.
    app.reset();
    g_object_unref(application);
    return status;
}

} // namespace fw
