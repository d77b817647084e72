#pragma once
// The record the framework sets an application up from. Built once at start from constants of the build.

#include "framework/acl.h"
#include "framework/assets.h"
#include "framework/json.h"
#include "framework/semver.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fw {

struct WindowConfig {
    std::string label = "main";
    bool create = true;
    std::string url = "index.html"; // a page of the embedded files, or an absolute address
    std::string title;
    int width = 800;
    int height = 600;
    std::optional<int> min_width, min_height, max_width, max_height;
    std::optional<int> x, y;
    bool center = false;
    bool transparent = false;
    bool title_bar_overlay = false; // content fills the title-bar area
    bool hidden_title = false;
    bool visible = true;
    bool focus = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool decorations = true;
    bool incognito = false; // an ephemeral web context: nothing the page stores outlives the window
    bool devtools = false;
    bool drag_drop = true;
};

struct PackageInfo {
    std::string name;
    Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct Context {
    std::string product_name;
    std::string version_text;
    std::string identifier;
    // The scheme the embedded files are served under, with the host "localhost"; pages there are the interface's own.
    std::string asset_scheme = "app";
    // The first definition is the main window.
    std::vector<WindowConfig> windows;
    // Settings by plug-in name ("deep-link", "updater"); a plug-in without an entry has none.
    std::map<std::string, json> plugin_settings;
    PackageInfo package;
    // The default window icon: 32 x 32 RGBA pixels, 8 bits a channel.
    std::span<const std::uint8_t> window_icon_rgba;
    Acl acl;
    std::shared_ptr<const AssetTable> assets;
    // A call whose body is larger is refused while it is read; media files are the largest bodies pages send.
    std::size_t max_call_body_bytes = 512u * 1024 * 1024;
    // Scripts injected into every page of every web view, in order, before the page's own scripts run.
    std::vector<std::string_view> page_scripts;
};

} // namespace fw
