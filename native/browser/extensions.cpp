/*
 * Turns an extension folder into the script and style sources to run on one host. read_extension
 * resolves the folder, checks the manifest, then takes each content script in turn: its patterns
 * go through pattern_covers_host and its files through extension_file. The read is all or nothing,
 * since the first bad entry or file ends it with an error text. Two further functions put
 * extension names in order and write them out as JSON.
 */
#include "native/browser/extensions.h"

#include "framework/json.h"
#include "framework/utf8.h"
#include "native/browser/logins.h"

#include <algorithm>
#include <fmt/format.h>
#include <glib.h>

namespace native::browser {

namespace {

constexpr std::string_view kManifestName = "manifest.json";
constexpr std::string_view kUnreadableManifest = "The folder has no readable manifest.json.";
constexpr std::string_view kInvalidManifest = "The manifest.json of the folder is not a valid extension manifest.";
constexpr std::string_view kOutsideFolder = "The extension names a file outside its folder: {}";
constexpr std::string_view kUnreadableFile = "The extension's file {} is missing, unreadable or too large.";

// The file a manifest names, resolved inside the folder (`root` is the folder's canonical path).
fw::Result<std::string> extension_file(const std::filesystem::path& root, const fw::json& name) {
    if (!name.is_string()) return fw::fail(std::string(kInvalidManifest));
    const std::string& text = name.get_ref<const std::string&>();
    const std::filesystem::path relative(text);
    bool climbs = false;
    // Refuses even a ".." that would stay inside the folder, as in "a/../b.js".
    for (const auto& part : relative)
        if (part == "..") climbs = true;
    // Tested on the text before the disk is touched. A null character would cut the name short
    // wherever the path is passed as a C string.
    if (text.empty() || relative.is_absolute() || climbs || text.find('\0') != std::string::npos)
        return fw::fail(fmt::format(fmt::runtime(kOutsideFolder), text));
    std::error_code error;
    // Follows links, so one that leads out of the folder shows its real target. A file that does
    // not exist gets past this step and is reported as unreadable below.
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(root / relative, error);
    // Compares whole path parts, not characters: with the root /a/ext, the path /a/ext2/x.js stops
    // at ext against ext2 and is refused, where a text prefix would have matched.
    auto [end, ignored] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    if (error || end != root.end()) return fw::fail(fmt::format(fmt::runtime(kOutsideFolder), text));
    auto bytes = read_export(resolved, kMaxExtensionFileBytes);
    if (!bytes || !fw::valid_utf8(*bytes)) return fw::fail(fmt::format(fmt::runtime(kUnreadableFile), text));
    return *bytes;
}

// For "*.example.com" both example.com and a.example.com match, but badexample.com does not: the
// character before its 11-character tail is "d", not a dot. The comparison is exact, so the host
// has to be lower case already.
bool host_matches(std::string_view pattern_host, std::string_view host) {
    if (pattern_host == "*") return true;
    if (pattern_host.starts_with("*.")) {
        const std::string_view parent = pattern_host.substr(2);
        return host == parent ||
               (host.size() > parent.size() && host.ends_with(parent) && host[host.size() - parent.size() - 1] == '.');
    }
    return pattern_host == host;
}

} // namespace

bool pattern_covers_host(std::string_view pattern, std::string_view host) {
    if (pattern == "<all_urls>") return true;
    const auto scheme_end = pattern.find("://");
    if (scheme_end == std::string_view::npos) return false;
    const std::string_view scheme = pattern.substr(0, scheme_end);
    if (scheme != "*" && scheme != "https") return false;
    const std::string_view rest = pattern.substr(scheme_end + 3);
    const auto path_start = rest.find('/');
    if (path_start == std::string_view::npos) return false;
    std::string pattern_host(rest.substr(0, path_start));
    for (char& c : pattern_host)
        c = g_ascii_tolower(c);
    return host_matches(pattern_host, host);
}

fw::Result<Extension> read_extension(const std::filesystem::path& folder, std::string_view host) {
    std::error_code error;
    // extension_file compares resolved paths with this one part by part, so links in the folder's
    // own path have to be resolved first.
    const std::filesystem::path root = std::filesystem::canonical(folder, error);
    if (error || !std::filesystem::is_directory(root, error)) return fw::fail(std::string(kUnreadableManifest));
    auto manifest_text = read_export(root / kManifestName, kMaxManifestBytes);
    if (!manifest_text) return fw::fail(std::string(kUnreadableManifest));
    const auto parsed = fw::parse_json(*manifest_text);
    if (!parsed || !parsed->is_object()) return fw::fail(std::string(kInvalidManifest));
    const fw::json& manifest = *parsed;
    auto version = manifest.find("manifest_version");
    if (version == manifest.end() || !version->is_number_integer() || (*version != 2 && *version != 3))
        return fw::fail(std::string(kInvalidManifest));

    Extension extension;
    if (auto name = manifest.find("name"); name != manifest.end()) {
        if (!name->is_string()) return fw::fail(std::string(kInvalidManifest));
        extension.name = name->get<std::string>();
    }
    if (auto permissions = manifest.find("permissions"); permissions != manifest.end() && permissions->is_array())
        extension.wants_storage = std::find(permissions->begin(), permissions->end(), "storage") != permissions->end();

    auto scripts = manifest.find("content_scripts");
    // A manifest without content scripts is valid and gives an extension with nothing to run.
    if (scripts == manifest.end()) return extension;
    if (!scripts->is_array()) return fw::fail(std::string(kInvalidManifest));
    for (const fw::json& entry : *scripts) {
        if (!entry.is_object()) return fw::fail(std::string(kInvalidManifest));
        auto matches = entry.find("matches");
        if (matches == entry.end() || !matches->is_array()) return fw::fail(std::string(kInvalidManifest));
        bool covers = false;
        for (const fw::json& pattern : *matches) {
            if (!pattern.is_string()) return fw::fail(std::string(kInvalidManifest));
            // Matching stops at the first hit, but the loop goes on so that a later entry that is
            // not a string still fails the manifest.
            covers = covers || pattern_covers_host(pattern.get_ref<const std::string&>(), host);
        }
        ContentScript script;
        // Every file is checked, also of scripts that do not run on this host.
        for (const char* member : {"js", "css"}) {
            auto files = entry.find(member);
            if (files == entry.end()) continue;
            if (!files->is_array()) return fw::fail(std::string(kInvalidManifest));
            for (const fw::json& file : *files) {
                std::string source = TRY(extension_file(root, file));
                (std::string_view(member) == "js" ? script.scripts : script.style_sheets).push_back(std::move(source));
            }
        }
        // This member and "run_at" are optional hints: one of the wrong type is ignored and its
        // default stays.
        if (auto frames = entry.find("all_frames"); frames != entry.end() && frames->is_boolean())
            script.all_frames = frames->get<bool>();
        if (auto run_at = entry.find("run_at"); run_at != entry.end() && run_at->is_string())
            script.at_document_start = *run_at == "document_start";
        if (covers) extension.content_scripts.push_back(std::move(script));
    }
    return extension;
}

std::vector<std::string> sorted_names(std::vector<std::string> names) {
    auto key = [](const std::string& name) {
        // GLib hands over a new buffer, which is freed once its text is copied.
        gchar* folded = g_utf8_casefold(name.c_str(), -1);
        std::string text(folded);
        g_free(folded);
        return text;
    };
    // Stable, so names that differ only in case keep the order they came in. The collation follows
    // the current locale.
    std::stable_sort(names.begin(), names.end(), [&key](const std::string& left, const std::string& right) {
        return g_utf8_collate(key(left).c_str(), key(right).c_str()) < 0;
    });
    return names;
}

std::string extensions_status(bool supported, const std::vector<std::string>& names) {
    return fw::json{{"names", names}, {"supported", supported}}.dump();
}

} // namespace native::browser
