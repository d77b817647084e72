#include "native/desktop/applications.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <memory>
#include <thread>
#include <unistd.h>

namespace native::desktop {

namespace {

constexpr std::string_view kDesktopSuffix = ".desktop";
// How often a launch looks for the new application's window.
constexpr auto kLaunchPollInterval = std::chrono::milliseconds(50);

struct GFree {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GText = std::unique_ptr<gchar, GFree>;

std::string canonical(const char* path) {
    if (!path) return {};
    char* resolved = ::realpath(path, nullptr);
    if (!resolved) return {};
    std::string result(resolved);
    std::free(resolved);
    return result;
}

std::string bundle_of(const char* desktop_id) {
    std::string_view id = desktop_id ? desktop_id : "";
    if (id.ends_with(kDesktopSuffix)) id.remove_suffix(kDesktopSuffix.size());
    return std::string(id);
}

// The visible entries with their GIO objects, for the one caller that launches.
template <class Visit> void for_each_visible_entry(Visit visit) {
    GList* all = g_app_info_get_all();
    for (GList* item = all; item; item = item->next) {
        GAppInfo* info = G_APP_INFO(item->data);
        if (G_IS_DESKTOP_APP_INFO(info) && g_app_info_should_show(info) && g_app_info_get_id(info))
            if (!visit(G_DESKTOP_APP_INFO(info))) break;
    }
    g_list_free_full(all, g_object_unref);
}

std::string process_executable(pid_t pid) {
    if (pid <= 0) return {};
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    return canonical(link.c_str());
}

} // namespace

std::vector<InstalledApplication> installed_applications() {
    std::vector<InstalledApplication> installed;
    for_each_visible_entry([&](GDesktopAppInfo* info) {
        InstalledApplication entry;
        entry.bundle = bundle_of(g_app_info_get_id(G_APP_INFO(info)));
        const char* name = g_app_info_get_name(G_APP_INFO(info));
        entry.name = name ? name : entry.bundle;
        if (const char* executable = g_app_info_get_executable(G_APP_INFO(info))) {
            GText found(g_find_program_in_path(executable));
            entry.executable = canonical(found.get());
        }
        if (const char* wm_class = g_desktop_app_info_get_startup_wm_class(info)) entry.startup_wm_class = wm_class;
        installed.push_back(std::move(entry));
        return true;
    });
    return installed;
}

std::optional<std::string> window_bundle(const WindowInfo& window, const std::vector<InstalledApplication>& installed) {
    if (!window.application_id.empty()) return window.application_id;
    for (const std::string& wm_class : {window.class_class, window.class_name}) {
        if (wm_class.empty()) continue;
        for (const InstalledApplication& entry : installed)
            if (!entry.startup_wm_class.empty() && entry.startup_wm_class == wm_class) return entry.bundle;
        for (const InstalledApplication& entry : installed)
            if (entry.bundle == wm_class) return entry.bundle;
    }
    std::string executable = process_executable(window.pid);
    if (!executable.empty())
        for (const InstalledApplication& entry : installed)
            if (entry.executable == executable) return entry.bundle;
    return std::nullopt;
}

namespace {

std::vector<RunningApplication> running_in(const std::vector<WindowInfo>& windows,
                                           const std::vector<InstalledApplication>& installed) {
    std::vector<RunningApplication> running;
    for (const WindowInfo& window : windows) {
        if (window.pid <= 0) continue;
        bool known = std::ranges::any_of(running, [&](const RunningApplication& app) { return app.pid == window.pid; });
        if (known) continue;
        RunningApplication app;
        app.pid = window.pid;
        app.bundle = window_bundle(window, installed);
        if (app.bundle) {
            auto entry = std::ranges::find(installed, *app.bundle, &InstalledApplication::bundle);
            if (entry != installed.end()) app.name = entry->name;
        }
        if (app.name.empty()) app.name = !window.class_class.empty() ? window.class_class : window.title;
        running.push_back(std::move(app));
    }
    return running;
}

} // namespace

std::vector<RunningApplication> running_applications() {
    std::vector<WindowInfo> windows = list_windows();
    if (windows.empty()) return {};
    return running_in(windows, installed_applications());
}

std::vector<RunningApplication> running_applications(const std::vector<InstalledApplication>& installed) {
    return running_in(list_windows(), installed);
}

std::optional<pid_t> running_process(std::string_view bundle) {
    for (const RunningApplication& app : running_applications())
        if (app.bundle && *app.bundle == bundle) return app.pid;
    return std::nullopt;
}

LaunchOutcome launch_application(std::string_view bundle, std::chrono::milliseconds limit) {
    GDesktopAppInfo* chosen = nullptr;
    for_each_visible_entry([&](GDesktopAppInfo* info) {
        if (bundle_of(g_app_info_get_id(G_APP_INFO(info))) != bundle) return true;
        chosen = G_DESKTOP_APP_INFO(g_object_ref(info));
        return false;
    });
    if (!chosen) return LaunchOutcome::NotInstalled;
    std::unique_ptr<GDesktopAppInfo, void (*)(gpointer)> info(chosen, g_object_unref);

    GError* error = nullptr;
    // GIO turns the entry's Exec line into an argument vector and spawns it directly.
    gboolean started = g_desktop_app_info_launch_uris_as_manager(info.get(), nullptr, nullptr, G_SPAWN_SEARCH_PATH,
                                                                 nullptr, nullptr, nullptr, nullptr, &error);
    if (error) g_error_free(error);
    if (!started) return LaunchOutcome::Failed;

    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (running_process(bundle)) return LaunchOutcome::Opened;
        if (std::chrono::steady_clock::now() >= deadline) return LaunchOutcome::StillOpening;
        std::this_thread::sleep_for(kLaunchPollInterval);
    }
}

} // namespace native::desktop
