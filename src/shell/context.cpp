/*
 * Assembles the configuration the program starts from: the main window, plugin settings, package
 * details, icon, command permissions, assets and page scripts. The shorter `build_context` takes
 * the release source from the build settings and leaves the work to the longer one, which throws
 * when the version or the permissions cannot be resolved, so a caller never gets a half-filled
 * context. `apply_guest_mode` then edits a context already built, finding the main window by its
 * label.
 */
#include "src/shell/context.h"

#include "build_settings.h"
#include "framework/builder.h"
#include "framework/embedded.h"
#include "src/shell/main_window.h"
#include "src/shell/permissions.h"

#include <fmt/format.h>
#include <stdexcept>

FW_EMBEDDED_FILE(window_icon_rgba)

namespace q0rv {

namespace {

fw::WindowConfig main_window() {
    fw::WindowConfig window;
    // `apply_guest_mode` finds the window by this label; with another one here it would change
    // nothing.
    window.label = std::string(kMainLabel);
    window.create = true;
    window.url = std::string(kStartPage);
    window.title = std::string(kProductName);
    window.width = 1440;
    window.height = 960;
    window.min_width = 512;
    window.min_height = 500;
    window.center = true;
    window.transparent = true;
    window.title_bar_overlay = true;
    window.hidden_title = true;
    window.visible = true;
    window.focus = true;
    window.resizable = window.maximizable = window.minimizable = window.closable = true;
    window.decorations = true;
    window.incognito = false;
    window.devtools = false;
    window.drag_drop = true;
    return window;
}

} // namespace

fw::Context build_context(std::shared_ptr<const fw::AssetTable> files) {
    return build_context(std::move(files), ReleaseSource{build::kReleaseHost, build::kUpdatePublicKey});
}

fw::Context build_context(std::shared_ptr<const fw::AssetTable> files, ReleaseSource release) {
    fw::Context context;
    context.product_name = std::string(kProductName);
    context.version_text = std::string(kVersionText);
    context.identifier = std::string(build::kIdentifier);
    context.asset_scheme = std::string(kAssetScheme);
    context.windows.push_back(main_window());

    context.plugin_settings["deep-link"] = {{"desktop", {{"schemes", {std::string(kDeepLinkScheme)}}}}};
    // Without both a host and a key there is no "updater" entry at all, and `has_updater_entry`
    // answers false.
    if (!release.host.empty() && !release.public_key.empty()) {
        context.plugin_settings["updater"] = {
            {"endpoints", {fmt::format("https://{}{}", release.host, kReleaseManifestPath)}},
            {"pubkey", std::string(release.public_key)},
            {"requireSignedVersion", true},
        };
    }

    // `version_text` above keeps the text as written, while the package details need it parsed;
    // text that does not parse stops the build here.
    auto version = fw::Version::parse(kVersionText);
    if (!version) throw std::runtime_error("the package version is not a semantic version: " + version.error());
    context.package = fw::PackageInfo{std::string(kProductName), *version, std::string(build::kAuthors),
                                      std::string(kDescription), std::string(build::kPackageName)};
    context.window_icon_rgba = {reinterpret_cast<const std::uint8_t*>(window_icon_rgba), window_icon_rgba_size};

    auto permissions = built_in_permissions();
    if (!permissions)
        throw std::runtime_error("the built-in command permissions do not resolve: " + permissions.error());
    context.acl = std::move(*permissions);
    context.assets = std::move(files);
    context.page_scripts = {fw::core_page_script(), fw::deep_link_page_script(), fw::opener_page_script(),
                            fw::updater_page_script()};
    return context;
}

// Looks at the finished context and not at the build settings, so the answer also holds for a
// context built from another release source.
bool has_updater_entry(const fw::Context& context) {
    return context.plugin_settings.contains("updater");
}

// Turns the main window private and points it at the guest page, leaving its size and other
// settings alone. It stops at the first window with the main label, and a context without one
// stays as it was.
void apply_guest_mode(fw::Context& context) {
    for (fw::WindowConfig& window : context.windows) {
        if (window.label != kMainLabel) continue;
        window.incognito = true;
        window.url = std::string(kGuestPage);
        return;
    }
}

} // namespace q0rv
