// Opening addresses with the system's default application, or with a named one.

#include "framework/args.h"
#include "framework/gtk/app_impl.h"
#include "framework/plugins.h"

#include <filesystem>
#include <fmt/format.h>
#include <gio/gio.h>

namespace fw {

namespace {

// The application whose name, as its desktop entry gives it, is exactly `name`.
GAppInfo* find_application(std::string_view name) {
    GList* all = g_app_info_get_all();
    GAppInfo* found = nullptr;
    // The whole list is walked even after a match, but `found` is set just once, so the first of
    // several applications with the same name wins.
    for (GList* item = all; item; item = item->next) {
        auto* info = G_APP_INFO(item->data);
        const char* display = g_app_info_get_name(info);
        // The list's own references are dropped below, so the match needs one of its own. The
        // caller must release it; null means no application has this name.
        if (!found && display && name == display) found = G_APP_INFO(g_object_ref(info));
    }
    g_list_free_full(all, g_object_unref);
    return found;
}

// Carries the responder across the asynchronous launch: made on the heap in `open` and owned by
// `on_launched` from then on.
struct Launch {
    Responder responder;
};

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
    // Taking ownership first frees the `Launch` on both the success and the failure path.
    std::unique_ptr<Launch> launch(static_cast<Launch*>(data));
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error)) {
        launch->responder.resolve(nullptr);
        return;
    }
    // The message is copied out before `g_clear_error` frees the error that holds it.
    std::string message = error ? error->message : "The address could not be opened.";
    g_clear_error(&error);
    launch->responder.reject(message);
}

// Both commands end in `open`, and each path answers the responder once: at once for a refusal or
// a named application, later from `on_launched` for the default one.
class OpenerPlugin final : public Plugin {
public:
    std::string_view name() const override { return "opener"; }

    void invoke(std::string_view command, BuiltinCall& builtin) override {
        Call& call = builtin.call;
        Args args(call);
        if (command == "open_url") {
            auto url = args.string("url");
            if (!url) return call.responder.reject(url.error());
            auto with = args.optional_string("with");
            if (!with) return call.responder.reject(with.error());
            // A view into the string held by `with`, which must therefore outlive the check below.
            std::optional<std::string_view> app_name;
            if (*with) app_name = **with;
            // The check comes before `open`, so a refused address or application starts nothing.
            if (auto allowed = builtin.app.context().acl.check_open_url(builtin.grants, *url, app_name); !allowed)
                return call.responder.reject(allowed.error());
            open(*url, *with, call.responder);
            return;
        }
        if (command == "reveal_item_in_dir") {
            auto path = args.string("path");
            if (!path) return call.responder.reject(path.error());
            std::filesystem::path item(*path);
            // With an error code `exists` does not throw; a path that cannot be examined counts as
            // missing.
            std::error_code error;
            if (!std::filesystem::exists(item, error))
                return call.responder.reject(fmt::format("{} does not exist.", *path));
            // The folder that holds the item opens in the file manager.
            GFile* folder = g_file_new_for_path(item.parent_path().c_str());
            char* uri = g_file_get_uri(folder);
            g_object_unref(folder);
            open(uri, std::nullopt, call.responder);
            g_free(uri);
            return;
        }
        call.responder.reject(fmt::format("Command {} is not available on this platform.", call.command));
    }

private:
    // Returns once the handler has been started: nothing waits for the opened application.
    static void open(const std::string& url, const std::optional<std::string>& app_name, const Responder& responder) {
        if (!app_name) {
            g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, on_launched, new Launch{responder});
            return;
        }
        GAppInfo* info = find_application(*app_name);
        if (!info) return responder.reject(fmt::format("{} is not installed.", *app_name));
        // A list of one node on the stack, valid for this synchronous call and not to be freed
        // with GLib's list functions.
        GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
        GError* error = nullptr;
        gboolean launched = g_app_info_launch_uris(info, &uris, nullptr, &error);
        g_object_unref(info);
        if (launched) return responder.resolve(nullptr);
        std::string message = error ? error->message : "The address could not be opened.";
        g_clear_error(&error);
        responder.reject(message);
    }
};

// `start` must fill `schemes_` before `command_line` runs, or no argument is recognised as an
// address. The latest addresses stay in `current_` for `get_current`.
class DeepLinkPlugin final : public Plugin {
public:
    std::string_view name() const override { return "deep-link"; }

    void start(App& app) override {
        const auto& settings = app.context().plugin_settings;
        auto found = settings.find("deep-link");
        if (found == settings.end()) return;
        // A missing "desktop" or "schemes" entry falls back to an empty array, leaving no schemes.
        const json& schemes = found->second.value("desktop", json::object()).value("schemes", json::array());
        for (const json& scheme : schemes)
            if (scheme.is_string()) schemes_.push_back(scheme.get<std::string>());
    }

    void command_line(App& app, const std::vector<std::string>& arguments, bool first) override {
        std::vector<std::string> urls;
        for (std::size_t i = 1; i < arguments.size(); ++i)
            if (is_own_address(arguments[i])) urls.push_back(arguments[i]);
        // On the first launch the addresses are only kept, with no event; a page fetches them with
        // `get_current`.
        if (first) {
            if (!urls.empty()) current_ = urls;
            return;
        }
        // A later launch without addresses just raises the window and leaves `current_` as it was.
        if (urls.empty()) {
            if (auto main = first_window(app)) main->present();
            return;
        }
        // Set before the event goes out, so a listener that asks `get_current` finds the new
        // addresses.
        current_ = urls;
        app.emit("deep-link://new-url", json(urls));
        if (auto main = first_window(app)) main->present();
    }

    void invoke(std::string_view command, BuiltinCall& builtin) override {
        if (command == "get_current") {
            builtin.call.responder.resolve(current_ ? json(*current_) : json(nullptr));
            return;
        }
        builtin.call.responder.reject(
            fmt::format("Command {} is not available on this platform.", builtin.call.command));
    }

private:
    bool is_own_address(std::string_view argument) const {
        auto colon = argument.find(':');
        if (colon == std::string_view::npos) return false;
        std::string scheme(argument.substr(0, colon));
        for (char& c : scheme)
            c = g_ascii_tolower(c);
        for (const auto& own : schemes_)
            if (scheme == own) return true;
        return false;
    }

    static std::shared_ptr<Window> first_window(App& app) {
        const auto& windows = app.context().windows;
        return windows.empty() ? nullptr : app.window(windows.front().label);
    }

    std::vector<std::string> schemes_;
    // Empty until an address arrives, which `get_current` reports as null; an empty list is never
    // stored.
    std::optional<std::vector<std::string>> current_;
};

} // namespace

std::unique_ptr<Plugin> opener_plugin() {
    return std::make_unique<OpenerPlugin>();
}
std::unique_ptr<Plugin> deep_link_plugin() {
    return std::make_unique<DeepLinkPlugin>();
}

} // namespace fw
