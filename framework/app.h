#pragma once
// The application: its context, shared states, windows and events. One per process.

#include "framework/call.h"
#include "framework/context.h"
#include "framework/json.h"
#include "framework/result.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace fw {

class Runtime;
class Plugin;

[[noreturn]] void fatal(std::string_view message);

// Application-wide objects registered once before the event loop starts and fetched by type from any thread.
class StateRegistry {
public:
    template <class T> void manage(std::shared_ptr<T> state) { states_[std::type_index(typeid(T))] = std::move(state); }
    template <class T> T* try_get() const {
        auto found = states_.find(std::type_index(typeid(T)));
        return found == states_.end() ? nullptr : static_cast<T*>(found->second.get());
    }
    template <class T> std::shared_ptr<T> shared() const {
        auto found = states_.find(std::type_index(typeid(T)));
        if (found == states_.end()) fatal(std::string("state not managed: ") + typeid(T).name());
        return std::static_pointer_cast<T>(found->second);
    }
    // A state that was never registered is a programming error: the process ends with a message.
    template <class T> T& get() const { return *shared<T>(); }

private:
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

struct Bounds {
    double x = 0, y = 0, width = 0, height = 0;
};

struct ChildWebviewConfig {
    std::string window_label;
    std::string label;
    std::string url; // an absolute address, or a page of the embedded files
    Bounds bounds;
    bool incognito = false;
};

// What an in-app browser page tells its owner. Each is called on the main thread; any may be empty.
struct PageHandlers {
    // A request for a new window (a link with a target, window.open). The page never opens one.
    std::function<void(const std::string& address)> new_window;
    // Whether the page may go to the address. Asked for every navigation of every frame.
    std::function<bool(const std::string& address)> navigation;
    // A download has its destination (a new file of its own in the Downloads folder).
    std::function<void(const std::string& address, const std::string& destination)> download_started;
    // A download ended: once, with its path when one is known and whether it succeeded.
    std::function<void(const std::string& address, const std::optional<std::string>& path, bool succeeded)>
        download_finished;
    // A load of the page's main frame started (true) or finished (false), at the page's address then.
    std::function<void(const std::string& address, bool started)> load;
};

// A web view that shows any web site: it carries none of the framework's page scripts and reaches no command.
struct PageWebviewConfig {
    std::string window_label;
    std::string label;
    std::string url; // an absolute address
    Bounds bounds;
    // A folder that keeps the page's website data for as long as the folder lives, shared by every page that names
    // it; none: a store of the page's own that lives in memory and goes with the page.
    std::optional<std::filesystem::path> data_folder;
    PageHandlers handlers;
};

class App {
public:
    virtual ~App() = default;

    virtual const Context& context() const = 0;
    virtual const StateRegistry& states() const = 0;
    template <class T> T& state() const { return states().get<T>(); }
    template <class T> std::shared_ptr<T> shared_state() const { return states().shared<T>(); }

    virtual Runtime& runtime() const = 0;

    // Sends a named event to every page that listens for it, or only to the web views of one window.
    virtual void emit(std::string_view event, const json& payload) = 0;
    virtual void emit_to(std::string_view window_label, std::string_view event, const json& payload) = 0;

    // The window with this label, if it exists.
    virtual std::shared_ptr<Window> window(std::string_view label) const = 0;

    // Web views by label; a window's own web view has the window's label. Main thread only.
    virtual std::shared_ptr<Webview> webview(std::string_view label) const = 0;
    virtual std::vector<std::shared_ptr<Webview>> webviews() const = 0;
    // Places a web view of its own inside a window, at bounds in the window's logical pixels. Main thread only.
    virtual Result<std::shared_ptr<Webview>> add_child_webview(const ChildWebviewConfig& config) = 0;
    virtual Result<> set_webview_bounds(std::string_view label, const Bounds& bounds) = 0;
    virtual Result<> close_webview(std::string_view label) = 0;
    // Places a browser page inside a window. Main thread only.
    virtual Result<std::shared_ptr<Webview>> add_page_webview(const PageWebviewConfig&) {
        return fail("Browser pages are not available here.");
    }

    // Runs `body` as the body of an async function in the page of a web view and hands back the JSON of what it
    // returns (a promise is awaited). Main thread only.
    virtual void run_script(std::string_view webview_label, std::string body,
                            std::function<void(Result<json>)> done) = 0;
    // Calls `fn` on the main thread once the web view's current page has finished loading (at once when it has).
    virtual void when_loaded(std::string_view webview_label, std::function<void()> fn) = 0;

    // The application's configuration folder: $XDG_CONFIG_HOME (or ~/.config) followed by the identifier.
    virtual Result<std::filesystem::path> config_dir() const = 0;
    // The folder of files shipped beside the executable.
    virtual std::filesystem::path resource_dir() const = 0;

    // Ends the event loop; run() then returns this status.
    virtual void exit(int status) = 0;
};

} // namespace fw
