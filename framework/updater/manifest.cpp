/*
 * Turns the text of a release manifest into a ReleaseManifest, or into a message about the first
 * thing found wrong. parse() works from the outside in: the JSON itself, the root object, the
 * version, then each platform's archive. One bad archive entry refuses the whole manifest, even if
 * it is for another platform than the running one. archive_for() then looks up an entry by a key
 * of the kind current_platform() returns.
 */
#include "framework/updater/manifest.h"

#include "framework/json.h"
#include "framework/url.h"

#include <fmt/format.h>

namespace fw {

namespace {

constexpr std::string_view kNotJson = "The release manifest is not valid JSON: {}";
constexpr std::string_view kNotObject = "The release manifest is not a JSON object.";
constexpr std::string_view kMissingText = "The release manifest has no text \"{}\".";
constexpr std::string_view kBadVersion = "The release manifest announces an invalid version: {}";
constexpr std::string_view kMissingArchives = "The release manifest has no object \"archives\".";
constexpr std::string_view kBadArchive = "The release manifest's archive for \"{}\" is not an object.";
constexpr std::string_view kMissingArchiveText = "The release manifest's archive for \"{}\" has no text \"{}\".";
constexpr std::string_view kNotHttps = "The release manifest's archive for \"{}\" is not an https address.";

// A missing member, one that is not text and an empty text all fail alike. The failure carries
// just the key; parse() puts its own message in its place.
Result<std::string> text_member(const json& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
        return fail(std::string(key));
    return found->get<std::string>();
}

} // namespace

Result<ReleaseManifest> ReleaseManifest::parse(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed) return fail(fmt::format(fmt::runtime(kNotJson), parsed.error()));
    const json& root = *parsed;
    if (!root.is_object()) return fail(std::string(kNotObject));

    ReleaseManifest manifest;
    auto version_text = text_member(root, "version");
    if (!version_text) return fail(fmt::format(fmt::runtime(kMissingText), "version"));
    manifest.version_text = std::move(*version_text);
    auto version = Version::parse(manifest.version_text);
    if (!version) return fail(fmt::format(fmt::runtime(kBadVersion), version.error()));
    manifest.version = std::move(*version);

    auto archives = root.find("archives");
    // An empty object passes: the manifest is then valid, and archive_for() finds nothing for any
    // platform.
    if (archives == root.end() || !archives->is_object()) return fail(std::string(kMissingArchives));
    for (const auto& [platform, entry] : archives->items()) {
        if (!entry.is_object()) return fail(fmt::format(fmt::runtime(kBadArchive), platform));
        ReleaseArchive archive;
        // Each key is paired with the field it fills, so both go through the same check. An entry
        // lacking both is reported for "url", which comes first.
        for (auto [key, target] : {std::pair{"url", &archive.url}, std::pair{"signature", &archive.signature}}) {
            auto value = text_member(entry, key);
            if (!value) return fail(fmt::format(fmt::runtime(kMissingArchiveText), platform, key));
            *target = std::move(*value);
        }
        // The signature protects the bytes; https keeps what is fetched, and from where, private.
        auto address = Url::parse(archive.url);
        // An address that cannot be parsed or has no host gets the same message as one with
        // another scheme.
        if (!address || address->scheme != "https" || !address->host || address->host->empty())
            return fail(fmt::format(fmt::runtime(kNotHttps), platform));
        manifest.archives.emplace(platform, std::move(archive));
    }
    return manifest;
}

// The pointer leads into this manifest's map, so it is valid only while the manifest lives and
// keeps that entry. Null means the release has no archive for the platform.
const ReleaseArchive* ReleaseManifest::archive_for(std::string_view platform) const {
    auto found = archives.find(platform);
    return found == archives.end() ? nullptr : &found->second;
}

std::string_view current_platform() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
#error "no release platform key for this processor"
#endif
}

} // namespace fw
