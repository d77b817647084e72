#pragma once
// The application updater: finds a newer release in the release manifest, downloads its archive, verifies the
// archive's signature and installs it over the running application.
//
// Start-up registers it only when the application context has an "updater" entry in its plug-in settings:
//     auto updater = std::make_shared<fw::AppUpdater>(context, fw::Installation::of_process(argc, argv));
//     builder.plugin(fw::updater_plugin());
//     builder.manage(updater);
// The application's own commands then take it as a state and build an updater for each check.

#include "framework/builder.h"
#include "framework/context.h"
#include "framework/json.h"
#include "framework/result.h"
#include "framework/semver.h"
#include "framework/updater/install.h"
#include "framework/updater/minisign.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace fw {

// Bounds a download when its caller sets no time-out of its own.
inline constexpr std::chrono::milliseconds kDefaultDownloadTimeout = std::chrono::minutes(15);

// One release that a check found newer than the running version.
struct UpdateRelease {
    std::string version;   // as the manifest announces it
    std::string signature; // as published with the release: Base64 of the signature file
    std::string url;       // the address of this platform's archive
    std::chrono::milliseconds download_timeout = kDefaultDownloadTimeout;
};

struct DownloadEvents {
    // Once per received chunk: its length in bytes, and the body's total size when the server announced one.
    std::function<void(std::uint64_t chunk_bytes, std::optional<std::uint64_t> total_bytes)> on_chunk;
    // Once, when the whole body has arrived.
    std::function<void()> on_finished;
};

// The updater's settings, from the "updater" entry of the plug-in settings.
struct UpdaterSettings {
    std::vector<std::string> endpoints; // addresses of the release manifest, tried in order
    minisign::PublicKey public_key;
    bool require_signed_version = false;

    // "endpoints": https addresses; "pubkey": Base64 of the public-key file; "requireSignedVersion": optional.
    static Result<UpdaterSettings> from_json(const json& settings);
};

struct UpdaterOptions {
    // Replaces the system's trust store. Only tests set it, to trust a server with a throw-away certificate.
    std::optional<std::filesystem::path> ca_file;
    // Replaces the restart. Only tests set it, since the restart replaces the process.
    std::function<Result<>(const Installation&)> relaunch;
};

class Updater {
public:
    // The newest release when it is newer than the running version; nothing when there is none.
    Result<std::optional<UpdateRelease>> check() const;
    // The archive's bytes, within the release's download time-out.
    Result<std::vector<std::uint8_t>> download(const UpdateRelease& release, const DownloadEvents& events) const;
    // The archive against the release's signature and the configured key, with the signed-version requirement.
    Result<> verify(const UpdateRelease& release, std::span<const std::uint8_t> archive) const;
    // The verified archive over the running application.
    Result<> install(std::span<const std::uint8_t> archive) const;

private:
    friend class AppUpdater;
    Updater() = default;

    UpdaterSettings settings_;
    Version running_;
    std::chrono::milliseconds check_timeout_{0};
    std::string user_agent_;
    std::optional<std::filesystem::path> ca_file_;
    Result<Installation> installation_;
};

// The updater as the application holds it: its settings, the running version and installation, taken at start.
class AppUpdater {
public:
    AppUpdater(const Context& context, Result<Installation> installation, UpdaterOptions options = {});

    // An updater from the settings, whose check request is bounded by `check_timeout`.
    Result<Updater> build(std::chrono::milliseconds check_timeout) const;
    // Starts the installed application afresh with the original arguments; returns only when that fails.
    Result<> restart() const;

private:
    json settings_;
    Version running_;
    std::string user_agent_;
    Result<Installation> installation_;
    UpdaterOptions options_;
};

// The plug-in "updater". Its own commands are not for pages: each answers that it is not available, since the
// application's commands drive updates.
std::unique_ptr<Plugin> updater_plugin();

} // namespace fw
