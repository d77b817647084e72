/*
 * Takes the application from its updater settings to a verified, installed release. AppUpdater
 * keeps the raw settings and the facts known at start, and build() turns them into a separate
 * Updater for each use. An Updater remembers nothing between steps: the caller hands the release
 * from check() to download() and verify(), and the downloaded bytes to verify() and install().
 * Since install() does not call verify(), the caller must have verified the same bytes first. The
 * plug-in takes no part in this and only rejects commands.
 */
#include "framework/updater/updater.h"

#include "framework/updater/http.h"
#include "framework/updater/manifest.h"
#include "framework/url.h"

#include <fmt/format.h>

namespace fw {

namespace {

constexpr std::string_view kPluginName = "updater";
constexpr std::string_view kPluginCommandUnavailable =
    "Command plugin:updater|{} is not available: the application's own commands install updates.";

constexpr std::string_view kSettingsNotObject = "The updater settings are not an object.";
constexpr std::string_view kBadEndpoints = "The updater settings need \"endpoints\": a list of https addresses.";
constexpr std::string_view kBadPublicKeySetting = "The updater's public key is not valid: {}";
constexpr std::string_view kBadRequirement = "The updater setting \"requireSignedVersion\" must be true or false.";
constexpr std::string_view kNoUpdater = "The updater has no settings.";
constexpr std::string_view kNoArchiveForPlatform = "Release {} has no archive for {}.";
constexpr std::string_view kSignatureNotBase64 = "The update signature is not valid Base64.";
constexpr std::string_view kVersionNotSigned = "The update signature was not made for version {}.";

constexpr std::string_view kManifestType = "application/json";
constexpr std::string_view kArchiveType = "application/octet-stream";

constexpr http::FailureTexts kCheckTexts{
    "Update check request failed with status: `{}`",
    "The update check timed out after {}.",
    "The update check failed: {}",
};
constexpr http::FailureTexts kDownloadTexts{
    "Download request failed with status: `{}`",
    "The update download timed out after {}.",
    "The update download failed: {}",
};

// The type test comes first because only a string can be read as one. Url::parse drops an empty
// host, so an address without a host is refused here too.
bool is_https_address(const json& value) {
    if (!value.is_string()) return false;
    auto url = Url::parse(value.get<std::string>());
    return url && url->scheme == "https" && url->host;
}

// The view borrows the bytes, so the vector must outlive it.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

class UpdaterPlugin final : public Plugin {
public:
    std::string_view name() const override { return kPluginName; }
    void invoke(std::string_view command, BuiltinCall& builtin) override {
        // fmt::runtime skips the compile-time format check, so the placeholders in the constants
        // must be kept in step with the arguments by hand.
        builtin.call.responder.reject(fmt::format(fmt::runtime(kPluginCommandUnavailable), command));
    }
};

} // namespace

// Stops at the first fault and returns no partial settings. Keys other than the three read here
// are ignored.
Result<UpdaterSettings> UpdaterSettings::from_json(const json& settings) {
    if (!settings.is_object()) return fail(std::string(kSettingsNotObject));
    UpdaterSettings parsed;

    auto endpoints = settings.find("endpoints");
    if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty())
        return fail(std::string(kBadEndpoints));
    for (const json& endpoint : *endpoints) {
        // One bad address refuses the whole list instead of being skipped.
        if (!is_https_address(endpoint)) return fail(std::string(kBadEndpoints));
        parsed.endpoints.push_back(endpoint.get<std::string>());
    }

    auto pubkey = settings.find("pubkey");
    if (pubkey == settings.end() || !pubkey->is_string())
        return fail(fmt::format(fmt::runtime(kBadPublicKeySetting), "\"pubkey\" is not a text"));
    // The setting wraps the whole key file in Base64, and the key line inside is Base64 again, so
    // decoding happens here and once more in parse_public_key.
    auto key_file = minisign::decode_base64(pubkey->get<std::string>());
    if (!key_file) return fail(fmt::format(fmt::runtime(kBadPublicKeySetting), key_file.error()));
    auto key = minisign::parse_public_key(*key_file);
    if (!key) return fail(fmt::format(fmt::runtime(kBadPublicKeySetting), key.error()));
    parsed.public_key = *key;

    // A missing entry keeps the default of false, while an explicit null is present but not a
    // boolean and is refused.
    if (auto requirement = settings.find("requireSignedVersion"); requirement != settings.end()) {
        if (!requirement->is_boolean()) return fail(std::string(kBadRequirement));
        parsed.require_signed_version = requirement->get<bool>();
    }
    return parsed;
}

// Later endpoints are fallbacks only: the first manifest that parses decides the result. If the
// first of three endpoints times out and the second announces the running version, the answer is
// "no update" and the third is not asked.
Result<std::optional<UpdateRelease>> Updater::check() const {
    std::string failure;
    for (const std::string& endpoint : settings_.endpoints) {
        // Each endpoint gets the full time-out, so three endpoints at 10 seconds each may take
        // about 30 seconds in all.
        http::Request request{endpoint, check_timeout_, std::string(kManifestType), user_agent_, ca_file_, kCheckTexts};
        auto body = http::get(request);
        if (!body) {
            failure = body.error();
            continue;
        }
        auto manifest = ReleaseManifest::parse(as_text(*body));
        if (!manifest) {
            failure = manifest.error();
            continue;
        }
        // An equal or older release is a success with an empty optional: running 1.3.0 against an
        // announced 1.2.9 offers nothing.
        if (manifest->version <= running_) return std::optional<UpdateRelease>();
        const ReleaseArchive* archive = manifest->archive_for(current_platform());
        // A newer release without an archive for this platform is an error, not "no update", and
        // ends the search.
        if (!archive)
            return fail(fmt::format(fmt::runtime(kNoArchiveForPlatform), manifest->version_text, current_platform()));
        // The three strings are positional, so swapping two would still compile. The download
        // time-out keeps its default until the caller changes it.
        return std::optional<UpdateRelease>(UpdateRelease{manifest->version_text, archive->signature, archive->url});
    }
    // Reached only when every endpoint failed, with the last failure as the text. from_json
    // refuses an empty list, so there has been at least one.
    return fail(std::move(failure));
}

// The returned bytes are not yet verified. Both callbacks are optional and tested first, since
// calling an empty std::function throws. TRY returns early on failure, so on_finished runs only
// after a complete download.
Result<std::vector<std::uint8_t>> Updater::download(const UpdateRelease& release, const DownloadEvents& events) const {
    http::Request request{release.url,   release.download_timeout, std::string(kArchiveType), user_agent_, ca_file_,
                          kDownloadTexts};
    auto bytes = TRY(http::get(request, [&](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> total) {
        if (events.on_chunk) events.on_chunk(chunk.size(), total);
    }));
    if (events.on_finished) events.on_finished();
    return bytes;
}

// The version is compared only when the settings require it; otherwise a valid signature by the
// configured key is enough.
Result<> Updater::verify(const UpdateRelease& release, std::span<const std::uint8_t> archive) const {
    auto signature_file = minisign::decode_base64(release.signature);
    if (!signature_file) return fail(std::string(kSignatureNotBase64));
    auto signature = TRY(minisign::parse_signature(*signature_file));
    TRY(minisign::verify(settings_.public_key, signature, archive));
    // The trusted comment is authentic only now, after the global signature held.
    if (settings_.require_signed_version && !minisign::names_version(signature.trusted_comment, release.version))
        return fail(fmt::format(fmt::runtime(kVersionNotSigned), release.version));
    return {};
}

Result<> Updater::install(std::span<const std::uint8_t> archive) const {
    // A failure to find the installation was stored at start and surfaces only here and in
    // restart(), so checking and downloading work without one.
    const Installation& installation = TRY(installation_);
    return install_release(archive, installation);
}

AppUpdater::AppUpdater(const Context& context, Result<Installation> installation, UpdaterOptions options)
    : running_(context.package.version), user_agent_(fmt::format("{}/{}", context.product_name, context.version_text)),
      installation_(std::move(installation)), options_(std::move(options)) {
    // Without an entry settings_ stays null, which build() reports as having no settings.
    if (auto entry = context.plugin_settings.find(std::string(kPluginName)); entry != context.plugin_settings.end())
        settings_ = entry->second;
}

// Settings are parsed on each call, so a bad entry shows up here and not at construction.
Result<Updater> AppUpdater::build(std::chrono::milliseconds check_timeout) const {
    if (settings_.is_null()) return fail(std::string(kNoUpdater));
    Updater updater;
    updater.settings_ = TRY(UpdaterSettings::from_json(settings_));
    updater.running_ = running_;
    updater.check_timeout_ = check_timeout;
    updater.user_agent_ = user_agent_;
    updater.ca_file_ = options_.ca_file;
    updater.installation_ = installation_;
    return updater;
}

Result<> AppUpdater::restart() const {
    const Installation& installation = TRY(installation_);
    // The replacement is used only once the installation is known to be good; a stored failure
    // returns before it.
    if (options_.relaunch) return options_.relaunch(installation);
    return relaunch(installation);
}

std::unique_ptr<Plugin> updater_plugin() {
    return std::make_unique<UpdaterPlugin>();
}

} // namespace fw
