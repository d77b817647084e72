#pragma once
// The application on GTK and WebKitGTK. Internal to the framework: every object here lives on the main thread
// unless a member says otherwise.

#include "framework/app.h"
#include "framework/builder.h"
#include "framework/runtime.h"

#include <deque>
#include <functional>
#include <gtk/gtk.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace fw::gtk {

class AppImpl;

class WindowImpl final : public Window, public std::enable_shared_from_this<WindowImpl> {
public:
    WindowImpl(std::string label, GtkWindow* window, GtkOverlay* overlay);
    ~WindowImpl() override;
    const std::string& label() const override { return label_; }
    void present() override;
    void unminimize() override;
    void set_focus() override;
    void request_attention() override;
    void beep() override;
    Result<bool> is_focused() const override;

    // A primary-button press on one of the window's web views, in root coordinates: where a window move starts.
    struct Press {
        guint button;
        int x_root;
        int y_root;
        guint32 time;
    };
    std::optional<Press> last_press;
    // A move a page asked for from a held press: it starts once the pointer has gone a drag's distance from the
    // press, so a press that is only a click (or half of a double press) never hands the window to the manager.
    std::optional<Press> pending_move;
    // Starts the pending move when the pointer at this root point is a drag away from its press.
    void move_if_dragged(int x_root, int y_root, guint32 time);

    GtkWindow* gtk_window() const { return window_; }
    GtkOverlay* overlay() const { return overlay_; }
    bool alive() const { return window_ != nullptr; }
    void forget() {
        window_ = nullptr;
        overlay_ = nullptr;
    }

private:
    std::string label_;
    GtkWindow* window_;
    GtkOverlay* overlay_;
};

class WebviewImpl final : public Webview, public std::enable_shared_from_this<WebviewImpl> {
public:
    WebviewImpl(AppImpl& app, std::string label, WebKitWebView* view, std::weak_ptr<WindowImpl> window);
    ~WebviewImpl() override;
    const std::string& label() const override { return label_; }
    Result<std::string> url() const override;
    Result<std::shared_ptr<Window>> window() const override;
    Result<> stop_capture(CaptureDevice device) override;
    App& app() const override;
    void* platform_view() const override { return view_; }

    WebKitWebView* view() const { return view_; }
    std::shared_ptr<WindowImpl> window_impl() const { return window_.lock(); }
    std::string window_label() const;
    bool alive() const { return view_ != nullptr; }
    void forget();

    // Marks the document loaded and runs what waited for that; a waiter that waits again waits for the next load.
    void finish_load();

    bool loaded = false;
    std::vector<std::function<void()>> load_waiters;

    // The document the view shows: a new number for every committed main-frame load and for every end of the web
    // process, so whatever a page subscribed to can be told apart from what a later page in the same view may see.
    std::uint64_t document = 0;
    // Whether that document is the embedded interface; nothing else is ever handed events or channel messages.
    bool document_is_interface = false;

private:
    AppImpl& app_;
    std::string label_;
    WebKitWebView* view_;
    std::weak_ptr<WindowImpl> window_;
};

struct Listener {
    std::weak_ptr<WebviewImpl> webview;
    std::uint64_t document; // the document that subscribed: its subscriptions end with it
    std::string event;
    std::uint64_t event_id;
    std::uint64_t handler;
    std::optional<std::string> target_label; // only events sent to this window or web view
};

// Hands calls on in the order they arrived while some wait for their arguments to be read. Main thread only.
class CallLine {
public:
    struct Place {
        std::function<void()> hand_on; // empty while the call's arguments are still being read
    };
    // A place for a call whose arguments are still being read.
    std::shared_ptr<Place> hold();
    // Hands the call on once all before it have been handed on: at once when none waits.
    void hand_on(std::function<void()> hand_on);
    // The held call's arguments are read: it goes on in its turn.
    void fill(const std::shared_ptr<Place>& place, std::function<void()> hand_on);
    // Whether no call waits, so that the next one may be handed on at once.
    bool empty() const { return places_.empty(); }

private:
    void drain();
    std::deque<std::shared_ptr<Place>> places_;
};

class AppImpl final : public App {
public:
    AppImpl(Context context, StateRegistry states, std::vector<std::unique_ptr<Plugin>> plugins,
            std::function<void(App&)> setup, CommandHandler handler, unsigned workers);
    ~AppImpl() override;

    const Context& context() const override { return context_; }
    const StateRegistry& states() const override { return states_; }
    Runtime& runtime() const override { return *runtime_; }
    void emit(std::string_view event, const json& payload) override;
    void emit_to(std::string_view window_label, std::string_view event, const json& payload) override;
    std::shared_ptr<Window> window(std::string_view label) const override;
    std::shared_ptr<Webview> webview(std::string_view label) const override;
    std::vector<std::shared_ptr<Webview>> webviews() const override;
    Result<std::shared_ptr<Webview>> add_child_webview(const ChildWebviewConfig& config) override;
    Result<> set_webview_bounds(std::string_view label, const Bounds& bounds) override;
    Result<> close_webview(std::string_view label) override;
    Result<std::shared_ptr<Webview>> add_page_webview(const PageWebviewConfig& config) override; // page_views.cpp
    Result<std::shared_ptr<WindowImpl>> host_for_new_webview(const std::string& label, const std::string& window_label);
    void run_script(std::string_view webview_label, std::string body, std::function<void(Result<json>)> done) override;
    void when_loaded(std::string_view webview_label, std::function<void()> fn) override;
    Result<std::filesystem::path> config_dir() const override;
    std::filesystem::path resource_dir() const override;
    void exit(int status) override;

    // Start-up, from the GtkApplication's first command line.
    void start(GtkApplication* application);
    void command_line(const std::vector<std::string>& arguments, bool first);
    int exit_status() const { return exit_status_; }

    // Calls from pages (framework/gtk/ipc.cpp).
    void handle_ipc(WebKitURISchemeRequest* request);
    void set_task_commands(std::function<bool(std::string_view)> runs_as_task) {
        runs_as_task_ = std::move(runs_as_task);
    }
    void handle_asset(WebKitURISchemeRequest* request);
    Plugin* plugin(std::string_view name) const;
    std::shared_ptr<WebviewImpl> find_webview(WebKitWebView* view) const;

    // Listener registry of the event commands.
    std::uint64_t add_listener(const std::shared_ptr<WebviewImpl>& webview, std::string event, std::uint64_t handler,
                               std::optional<std::string> target_label);
    void remove_listener(const WebviewImpl& webview, std::string_view event, std::uint64_t event_id);
    void deliver(std::string_view event, const json& payload, std::optional<std::string_view> target);

    // A new document in the view (or none, when its web process ended): the old one's subscriptions end.
    void begin_document(WebviewImpl& webview, bool is_interface);
    // Whether the view still shows `document`, and that document is the embedded interface, so that what was meant
    // for it may be delivered now.
    bool shows_document(const WebviewImpl& webview, std::uint64_t document) const;
    // Whether an address lies in the embedded interface's origin.
    bool is_interface_address(std::string_view address) const;

    // Evaluates script in a page, fire and forget.
    void evaluate(const std::shared_ptr<WebviewImpl>& webview, const std::string& script);

private:
    Result<std::shared_ptr<WindowImpl>> create_window(const WindowConfig& config);
    std::shared_ptr<WebviewImpl> create_webview(const std::string& label, const std::shared_ptr<WindowImpl>& window,
                                                bool incognito);
    WebKitWebContext* web_context(bool incognito);
    std::string page_address(const std::string& url) const;

    Context context_;
    StateRegistry states_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::function<void(App&)> setup_;
    CommandHandler handler_;
    std::function<bool(std::string_view)> runs_as_task_;
    // Calls in the order they arrived, held while an earlier one's arguments are read on a worker. Main thread only.
    std::shared_ptr<CallLine> call_line_ = std::make_shared<CallLine>();
    std::unique_ptr<Runtime> runtime_;
    GtkApplication* application_ = nullptr;
    WebKitWebContext* persistent_context_ = nullptr;
    std::vector<WebKitWebContext*> ephemeral_contexts_;
    mutable std::mutex windows_mutex_;
    std::map<std::string, std::shared_ptr<WindowImpl>, std::less<>> windows_;
    std::map<std::string, std::shared_ptr<WebviewImpl>, std::less<>> webviews_;
    std::vector<Listener> listeners_;
    std::uint64_t next_event_id_ = 1;
    int exit_status_ = 0;
    bool started_ = false;
};

// Registers the framework's schemes on a web context and routes their requests to the application.
void register_schemes(WebKitWebContext* context, AppImpl& app);

} // namespace fw::gtk
