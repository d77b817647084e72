#pragma once
// Web extensions of an in-app browser page: a folder with a "manifest.json" whose content scripts and style sheets
// are put into the page for its own host. Only what a manifest's "content_scripts" names is supported: no
// background pages, extension pages, messaging or extension APIs.

#include "framework/result.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace native::browser {

// A manifest larger than this is refused, and so is any script or style sheet.
inline constexpr std::size_t kMaxManifestBytes = 1'048'576;
inline constexpr std::size_t kMaxExtensionFileBytes = 4'194'304;

struct ContentScript {
    std::vector<std::string> scripts;      // sources, in manifest order
    std::vector<std::string> style_sheets; // sources, in manifest order
    bool all_frames = false;
    bool at_document_start = false; // else at the document's end
};

struct Extension {
    std::string name; // empty when the manifest names none
    bool wants_storage = false;
    // Only the content scripts whose match patterns cover the host the extension was read for.
    std::vector<ContentScript> content_scripts;
};

// Reads the extension in `folder` for the HTTPS site `host`. Every file the manifest names must lie inside the
// folder: a name that is absolute, holds "..", or leads out of the folder through a link is refused, and so are
// files over their size limits. The error is the text shown to the user.
fw::Result<Extension> read_extension(const std::filesystem::path& folder, std::string_view host);

// Whether a match pattern ("<all_urls>", "*://*/*", "https://*.example.com/*", …) covers https://host/.
bool pattern_covers_host(std::string_view pattern, std::string_view host);

// Names sorted without regard to case, as the user reads them.
std::vector<std::string> sorted_names(std::vector<std::string> names);

// {"names": [...], "supported": true|false} as text.
std::string extensions_status(bool supported, const std::vector<std::string>& names);

// The "extensions" site tool for the page and its site origin: lists the page's extensions, loads one from a folder
// the user picks (or, on the demonstration page, the bundled sample) after the user's consent, or unloads them all.
void extensions_tool(void* view, const std::string& origin);

// The display names of the extensions loaded in the page, sorted.
std::vector<std::string> loaded_extension_names(void* view);

} // namespace native::browser

extern "C" {
// Emits the page's extensions status once, through `emit`, before it returns. `context` is only lent.
void brisel_extensions_status(void* view, void* context, void (*emit)(void* context, const char* json));
}
