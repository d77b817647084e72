// The framework's published permission data: for every built-in command group, the commands it offers and the
// default set that a program can grant with one name.

#include "framework/acl.h"

#include <string>
#include <string_view>
#include <vector>

namespace fw {
namespace {

// One row of the source table. The key becomes the manifest key, and the two lists differ only in
// whether a command's allow permission joins the default set; build_manifests creates permissions
// for both. The views refer to string literals, so they never dangle.
struct Group {
    std::string_view key;
    // Allowed by the group's default set.
    std::vector<std::string_view> granted_by_default;
    // Only by their own permissions: creating, changing or closing windows, web views and the application itself.
    std::vector<std::string_view> others;
};

// Command names are spelled here as they appear in the keys that are checked, with underscores.
// Moving a name from the second list to the first grants it to every program that names the
// group's default set, and for a core group also to those that name "core:default".
const std::vector<Group>& groups() {
    static const std::vector<Group> all = {
        {"core:app",
         {"version", "name", "framework_version", "identifier", "bundle_type", "supports_multiple_windows",
          "register_listener", "remove_listener"},
         {"app_show", "app_hide", "set_app_theme", "exit", "restart", "default_window_icon", "set_dock_visibility",
          "clear_data_store"}},
        {"core:event", {"listen", "unlisten", "emit", "emit_to"}, {}},
        {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
        {"core:menu",
         {"new",
          "append",
          "prepend",
          "insert",
          "remove",
          "remove_at",
          "items",
          "get",
          "popup",
          "create_default",
          "set_as_app_menu",
          "set_as_window_menu",
          "text",
          "set_text",
          "is_enabled",
          "set_enabled",
          "set_accelerator",
          "set_as_windows_menu_for_nsapp",
          "set_as_help_menu_for_nsapp",
          "is_checked",
          "set_checked",
          "set_icon"},
         {}},
        {"core:path",
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
         {}},
        {"core:resources", {"close"}, {}},
        {"core:tray",
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
          "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"},
         {}},
        {"core:webview",
         {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
         {"create_webview", "create_webview_window", "set_webview_position", "set_webview_size", "webview_show",
          "webview_hide", "set_webview_focus", "set_webview_zoom", "print", "clear_all_browsing_data", "webview_close",
          "reparent", "set_webview_background_color", "set_webview_auto_resize"}},
        {"core:window",
         {"get_all_windows",
          "scale_factor",
          "inner_position",
          "outer_position",
          "inner_size",
          "outer_size",
          "is_fullscreen",
          "is_minimized",
          "is_maximized",
          "is_focused",
          "is_decorated",
          "is_resizable",
          "is_maximizable",
          "is_minimizable",
          "is_closable",
          "is_visible",
          "is_enabled",
          "is_always_on_top",
          "title",
          "current_monitor",
          "primary_monitor",
          "monitor_from_point",
          "available_monitors",
          "cursor_position",
          "theme",
          "activity_name",
          "scene_identifier",
          "internal_toggle_maximize"},
         {"create",
          "show",
          "hide",
          "close",
          "destroy",
          "set_size",
          "set_position",
          "set_title",
          "set_decorations",
          "start_dragging",
          "start_resize_dragging",
          "minimize",
          "unminimize",
          "maximize",
          "unmaximize",
          "toggle_maximize",
          "center",
          "set_focus",
          "set_focusable",
          "set_fullscreen",
          "set_simple_fullscreen",
          "set_resizable",
          "set_maximizable",
          "set_minimizable",
          "set_closable",
          "set_enabled",
          "set_always_on_top",
          "set_always_on_bottom",
          "set_min_size",
          "set_max_size",
          "set_size_constraints",
          "set_shadow",
          "set_effects",
          "set_icon",
          "set_skip_taskbar",
          "set_cursor_grab",
          "set_cursor_visible",
          "set_cursor_icon",
          "set_cursor_position",
          "set_ignore_cursor_events",
          "request_user_attention",
          "set_progress_bar",
          "set_badge_count",
          "set_badge_label",
          "set_overlay_icon",
          "set_title_bar_style",
          "set_theme",
          "set_background_color",
          "set_visible_on_all_workspaces",
          "set_content_protected",
          "set_traffic_light_position"}},
        {"deep-link", {"get_current"}, {"is_registered", "register", "unregister"}},
        {"opener", {"open_url", "reveal_item_in_dir"}, {"open_path"}},
        {"updater", {"check", "download", "install", "download_and_install"}, {}},
    };
    return all;
}

// Permission identifiers use dashes where commands use underscores: "open_url" becomes "open-url",
// and add_command puts "allow-" or "deny-" in front.
std::string dashed(std::string_view command) {
    std::string name(command);
    for (auto& c : name) {
        if (c == '_') c = '-';
    }
    return name;
}

// Gives a command its two permissions, each naming just that command and no addresses. The command
// itself keeps its underscores, because Acl::resolve builds the lookup key from it; only the
// identifier is dashed. The deny form lets a capability take a single command back out of a
// default set, since a refusal outweighs grants.
void add_command(Manifest& manifest, std::string_view command) {
    manifest.permissions["allow-" + dashed(command)] = Permission{{std::string(command)}, {}, {}};
    manifest.permissions["deny-" + dashed(command)] = Permission{{}, {std::string(command)}, {}};
}

// Derives the manifests from the table. The set of "core" is written out by hand, so a new core
// group has to be added there as well or "core:default" will not include it. The groups
// "deep-link", "opener" and "updater" are not part of it and must be named on their own.
std::map<std::string, Manifest> build_manifests() {
    std::map<std::string, Manifest> manifests;

    // "core" only gathers the groups' default sets.
    manifests["core"].default_set = {"core:path:default",      "core:event:default", "core:window:default",
                                     "core:webview:default",   "core:app:default",   "core:image:default",
                                     "core:resources:default", "core:menu:default",  "core:tray:default"};

    for (const auto& group : groups()) {
        auto& manifest = manifests[std::string(group.key)];
        for (auto command : group.granted_by_default) {
            add_command(manifest, command);
            // Stored without the group's key, which expand puts in front of members that have no
            // colon. Deny permissions never enter the set.
            manifest.default_set.push_back("allow-" + dashed(command));
        }
        // These commands are known but stay out of the default set, so a capability has to name
        // each one, for example "core:window:allow-create".
        for (auto command : group.others)
            add_command(manifest, command);
    }

    // Ordinary outside links: the opener may hand these to the system's default handler from any page it serves.
    auto& opener = manifests["opener"];
    opener.permissions["allow-default-urls"] =
        Permission{{}, {}, Scope{{{"mailto:*", {}}, {"tel:*", {}}, {"http://*", {}}, {"https://*", {}}}, {}}};
    // With this, "opener:default" brings both its commands and the addresses they need.
    // "opener:allow-open-url" alone grants the command but no address, so check_open_url refuses
    // until a capability adds entries or this permission.
    opener.default_set.push_back("allow-default-urls");
    return manifests;
}

} // namespace

// Built on the first call and constant from then on. Acl::resolve holds views and pointers into
// this map while it expands identifiers, so it must stay a single object that is never rebuilt.
const std::map<std::string, Manifest>& builtin_manifests() {
    static const std::map<std::string, Manifest> manifests = build_manifests();
    return manifests;
}

} // namespace fw
