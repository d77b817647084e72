/*
 * Serves two page commands: one looks for a release, downloads it and verifies its archive, the
 * other installs that archive and restarts the application. They meet in the PendingUpdate state,
 * which is filled only after verification and emptied once an installation succeeds. Each command
 * holds the state's lock while its blocking work runs, so a download and an installation cannot
 * overlap. Installing therefore needs a successful preparation first, and the page must name the
 * version that was prepared.
 */
#include "src/shell/updates.h"

#include "framework/args.h"
#include "framework/runtime.h"

#include <chrono>
#include <limits>

namespace q0rv {

namespace {

constexpr std::string_view kUpdatesUnavailable = "Updates are unavailable in this build.";
constexpr std::string_view kCheckBeforeInstalling = "Check for updates before installing.";
constexpr std::string_view kUpdaterEntry = "updater";
constexpr auto kCheckTimeout = std::chrono::seconds(15);
constexpr auto kDownloadTimeout = std::chrono::seconds(900);
constexpr std::uint32_t kHighestPercent = 99;

// The build's updater, or none when the build has no "updater" settings.
const fw::AppUpdater* configured_updater(const fw::App& app) {
    if (!app.context().plugin_settings.contains(std::string(kUpdaterEntry))) return nullptr;
    return app.states().try_get<fw::AppUpdater>();
}

void send(const fw::Channel& channel, const UpdateProgress& progress) { channel.send(progress.to_json()); }

// The version alone does not decide: the same version under another signature counts as a
// different release and is downloaded again.
bool same_release(const fw::UpdateRelease& held, const fw::UpdateRelease& found) {
    return held.version == found.version && held.signature == found.signature;
}

// Check, download and verify, while the caller holds the lock. The result is the ready version, or null.
fw::Result<fw::json> prepare(PendingUpdate& state, const fw::AppUpdater& app_updater, const fw::Channel& progress) {
    fw::Updater updater = TRY(app_updater.build(kCheckTimeout));
    std::optional<fw::UpdateRelease> found = TRY(updater.check());
    if (!found) {
        // The check found no release, so an archive held from an earlier check is dropped too and
        // can no longer be installed.
        state.pending.reset();
        return nullptr;
    }
    fw::UpdateRelease release = std::move(*found);
    if (state.pending && same_release(state.pending->release, release)) return release.version;

    // Emptied before the download starts, so a failed download or verification leaves nothing to
    // install rather than the previous release.
    state.pending.reset();
    release.download_timeout = kDownloadTimeout;
    const std::string& version = release.version;
    send(progress, {UpdateProgress::Phase::downloading, version, std::nullopt});

    DownloadProgress tracker;
    fw::DownloadEvents events{
        [&](std::uint64_t bytes, std::optional<std::uint64_t> total) {
            // The outer optional says whether to send at all; the inner one may still be empty and
            // then goes out as a null percent.
            if (auto percent = tracker.add_chunk(bytes, total))
                send(progress, {UpdateProgress::Phase::downloading, version, *percent});
        },
        [&] {
            send(progress, {UpdateProgress::Phase::verifying, version, std::nullopt});
        },
    };
    std::vector<std::uint8_t> archive = TRY(updater.download(release, events));
    TRY(updater.verify(release, archive));

    // `version` refers into `release`, so the answer is copied out before the next line moves the
    // release away.
    fw::json result = version;
    state.pending = PendingRelease{std::move(release), std::move(archive)};
    return result;
}

// Verify the held archive again and install it, while the caller holds the lock. The pending update is emptied
// only once the installation stands.
fw::Result<> install(PendingUpdate& state, const fw::AppUpdater& app_updater) {
    fw::Updater updater = TRY(app_updater.build(kCheckTimeout));
    TRY(updater.verify(state.pending->release, state.pending->archive));
    TRY(updater.install(state.pending->archive));
    state.pending.reset();
    return {};
}

asio::awaitable<fw::Result<fw::json>> prepare_desktop_update(fw::Call& call) {
    fw::Args args(call);
    fw::Channel on_progress = CO_TRY(args.channel("onProgress"));

    fw::App& app = call.webview->app();
    const fw::AppUpdater* updater = configured_updater(app);
    if (!updater) co_return fw::fail(std::string(kUpdatesUnavailable));

    PendingUpdate& state = app.state<PendingUpdate>();
    auto guard = co_await state.lock.lock();
    // The guard lives in this coroutine until the blocking work ends, as do the locals that the
    // lambda captures by reference.
    co_return co_await app.runtime().blocking([&] { return prepare(state, *updater, on_progress); });
}

asio::awaitable<fw::Result<fw::json>> install_desktop_update(fw::Call& call) {
    fw::Args args(call);
    std::string version = CO_TRY(args.string("version"));

    fw::App& app = call.webview->app();
    PendingUpdate& state = app.state<PendingUpdate>();
    const fw::AppUpdater* updater = nullptr;
    {
        auto guard = co_await state.lock.lock();
        // The version named by the page must match the held one: once another preparation has
        // replaced 1.1 by 1.2, a request for 1.1 is refused.
        if (!state.pending || state.pending->release.version != version)
            co_return fw::fail(std::string(kCheckBeforeInstalling));
        updater = configured_updater(app);
        if (!updater) co_return fw::fail(std::string(kUpdatesUnavailable));
        fw::Result<> installed = co_await app.runtime().blocking([&] { return install(state, *updater); });
        CO_TRY(installed);
    }
    // The lock is free again before the restart, which replaces the process and so never answers.
    CO_TRY(updater->restart());
    co_return nullptr;
}

} // namespace

fw::ordered_json UpdateProgress::to_json() const {
    fw::ordered_json message;
    message["phase"] = phase == Phase::downloading ? "downloading" : "verifying";
    message["version"] = version;
    if (phase == Phase::downloading) message["percent"] = percent ? fw::ordered_json(*percent) : nullptr;
    return message;
}

// Example: 500 of 1000 bytes gives 50000 / 1000 = 50, while 1000 of 1000 gives 100, which is cut
// to 99.
std::optional<std::uint32_t> download_percent(std::uint64_t received, std::optional<std::uint64_t> total) {
    if (!total || *total == 0) return std::nullopt;
    std::uint64_t hundredfold;
    if (__builtin_mul_overflow(received, std::uint64_t(100), &hundredfold))
        hundredfold = std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(hundredfold / *total, kHighestPercent));
}

std::optional<std::optional<std::uint32_t>> DownloadProgress::add_chunk(std::uint64_t bytes,
                                                                        std::optional<std::uint64_t> total) {
    received_ += bytes;
    std::optional<std::uint32_t> percent = download_percent(received_, total);
    // With a total of 1000, a first chunk of 5 bytes gives 0, which differs from the initial empty
    // value and is sent; 4 more bytes still give 0 and send nothing; 1 more gives 1.
    if (percent == last_sent_) return std::nullopt;
    last_sent_ = percent;
    return percent;
}

std::vector<CommandRow> update_commands() {
    return {
        {"prepare_desktop_update", AsyncCommand(prepare_desktop_update)},
        {"install_desktop_update", AsyncCommand(install_desktop_update)},
    };
}

} // namespace q0rv
