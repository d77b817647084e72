/*
 * Loads web extensions from folders into a single page and lists or disables them. The state hangs
 * on the view as a PageExtensions object, made when first needed and deleted with the view.
 * extensions_tool shows what is loaded and leads to load_extension, which reads the folder, asks
 * for consent, registers scripts and style sheets with the page's content manager and reloads.
 * Registered content takes effect when a page loads, which is why both enabling and disabling end
 * in a reload.
 */
#include "native/browser/extensions.h"
#include "native/browser/logins.h"
#include "native/browser/site_tools_dialogs.h"
#include "native/browser/site_tools_page.h"

#include <fmt/format.h>
#include <webkit2/webkit2.h>

namespace native::browser {

namespace {

constexpr const char* kExtensionsKey = "brisel-extensions";
constexpr const char* kSampleFolder = "page-tint";
// Followed by a number; apart from the world of the program's own scripts.
constexpr const char* kExtensionWorldPrefix = "brisel-extension-";
constexpr std::string_view kUnnamed = "Unnamed extension";
constexpr std::string_view kConsentText =
    "This extension can read and change pages on this host in this tab, including form fields. Enable only an "
    "extension you trust. Closing the tab removes it.";

// One extension put into a page: what it added to the page's content manager.
struct LoadedExtension {
    std::string name;
    // Each pointer here and in style_sheets holds one reference of ours, given back by unload_all
    // or by the destructor of PageExtensions.
    std::vector<WebKitUserScript*> scripts;
    std::vector<WebKitUserStyleSheet*> style_sheets;
};

// The extensions of one view. It owns a reference to the content manager and to each script and
// sheet in `loaded`, and the raw pointers make a copy of this object release them twice.
struct PageExtensions {
    WebKitUserContentManager* manager = nullptr; // the page's own, referenced
    std::vector<LoadedExtension> loaded;
    unsigned worlds_made = 0; // numbers the script worlds, never reused in the page's life

    // Takes every extension out of the page's manager, then drops our references; removal comes
    // first because it needs the live object. The world counter is left alone: after two
    // extensions are loaded and disabled, the next one gets "brisel-extension-3". The page keeps
    // what already ran until it is reloaded.
    void unload_all() {
        for (LoadedExtension& extension : loaded) {
            for (WebKitUserScript* script : extension.scripts) {
                webkit_user_content_manager_remove_script(manager, script);
                webkit_user_script_unref(script);
            }
            for (WebKitUserStyleSheet* sheet : extension.style_sheets) {
                webkit_user_content_manager_remove_style_sheet(manager, sheet);
                webkit_user_style_sheet_unref(sheet);
            }
        }
        loaded.clear();
    }
    // Runs when the view drops its data. It only gives back references and leaves the manager's
    // content as it is.
    ~PageExtensions() {
        for (LoadedExtension& extension : loaded) {
            for (WebKitUserScript* script : extension.scripts)
                webkit_user_script_unref(script);
            for (WebKitUserStyleSheet* sheet : extension.style_sheets)
                webkit_user_style_sheet_unref(sheet);
        }
        if (manager) g_object_unref(manager);
    }
};

// Returns the view's state, creating it on first use. The reference stays valid as long as the
// view keeps the object under kExtensionsKey.
PageExtensions& page_extensions(void* view) {
    auto* kept = static_cast<PageExtensions*>(g_object_get_data(G_OBJECT(view), kExtensionsKey));
    if (kept) return *kept;
    kept = new PageExtensions;
    kept->manager =
        WEBKIT_USER_CONTENT_MANAGER(g_object_ref(webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view))));
    // From here on the view owns the object, and the callback deletes it when the view goes.
    g_object_set_data_full(G_OBJECT(view), kExtensionsKey, kept,
                           [](gpointer data) { delete static_cast<PageExtensions*>(data); });
    return *kept;
}

// Only the presence of the data under the key counts, not what it holds.
bool is_demo_page(void* view) {
    return g_object_get_data(G_OBJECT(view), kDemoHtmlKey) != nullptr;
}

// The sample lies beside the running program: for an executable /opt/app/bin/tool this gives
// /opt/app/bin/resources/page-tint.
std::filesystem::path sample_folder() {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    return executable.parent_path() / "resources" / kSampleFolder;
}

// Reads the extension, asks the user, and puts its content scripts into the page for the page's host alone.
void load_extension(void* view, const std::filesystem::path& folder, const std::string& origin) {
    const std::string host = page_host(view);
    // Read before the alert, so that the question can name the extension and a folder that cannot
    // be loaded is reported without asking.
    fw::Result<Extension> extension = read_extension(folder, host);
    if (!extension) {
        message(view, "Could not load extension", extension.error());
        return;
    }
    const std::string shown = extension->name.empty() ? "extension" : extension->name;
    AlertAnswer answer = site_tools_dialogs()->alert(
        view,
        Alert{fmt::format("Enable {} on {}?", shown, origin), std::string(kConsentText), {"Enable", "Cancel"}, {}});
    // Cancel and a dismissed alert both end here, before anything has been added to the page.
    if (answer.button != 0u || !page_open(view)) return;
    // Consent was given for one named origin. If the page moved on while the alert was open, that
    // consent does not cover the new site.
    if (site_origin(page_address(view)) != origin) return;

    // The extension reaches the page's own host over HTTPS and nothing else.
    const std::string pattern = "https://" + host + "/*";
    // WebKit expects an array of patterns ended by a null pointer. The entry points into
    // `pattern`, which therefore has to live until the loops below are done.
    const char* allowed[] = {pattern.c_str(), nullptr};
    PageExtensions& page = page_extensions(view);
    LoadedExtension loaded{extension->name.empty() ? std::string(kUnnamed) : extension->name, {}, {}};
    // Each extension's scripts run in a script world of their own: they share the page's document but neither
    // the page's globals nor another extension's, so neither side can read or replace what the other defines.
    const std::string world = fmt::format("{}{}", kExtensionWorldPrefix, ++page.worlds_made);
    for (const ContentScript& content : extension->content_scripts) {
        // Chosen for each content script: either all frames, or the top frame alone.
        const auto frames =
            content.all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
        for (const std::string& source : content.style_sheets) {
            WebKitUserStyleSheet* sheet =
                webkit_user_style_sheet_new(source.c_str(), frames, WEBKIT_USER_STYLE_LEVEL_USER, allowed, nullptr);
            // The manager takes its own reference; the one from creation goes into `loaded`, so
            // that the same sheet can be removed later.
            webkit_user_content_manager_add_style_sheet(page.manager, sheet);
            loaded.style_sheets.push_back(sheet);
        }
        for (const std::string& source : content.scripts) {
            WebKitUserScript* script =
                webkit_user_script_new_for_world(source.c_str(), frames,
                                                 content.at_document_start ? WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START
                                                                           : WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
                                                 world.c_str(), allowed, nullptr);
            // Scripts are added in the order the extension lists them, so a later script can build
            // on what an earlier one defined in their shared world.
            webkit_user_content_manager_add_script(page.manager, script);
            loaded.scripts.push_back(script);
        }
    }
    // Recorded once everything is registered. An extension missing from this list could neither be
    // shown nor disabled.
    page.loaded.push_back(std::move(loaded));
    reload_page(view);
}

} // namespace

std::vector<std::string> loaded_extension_names(void* view) {
    std::vector<std::string> names;
    // Looks the state up directly rather than through page_extensions, so asking for names does
    // not create state on a page that has no extensions.
    if (auto* kept = static_cast<PageExtensions*>(g_object_get_data(G_OBJECT(view), kExtensionsKey)))
        for (const LoadedExtension& extension : kept->loaded)
            names.push_back(extension.name);
    return sorted_names(std::move(names));
}

// Shows the alert with two fixed buttons and at most one more, then acts on the answer. The third
// button depends on the page: "Disable all" when something is loaded, the sample on a demo page
// with nothing loaded, and otherwise none.
void extensions_tool(void* view, const std::string& origin) {
    const std::vector<std::string> names = loaded_extension_names(view);
    std::string listed;
    for (const std::string& name : names)
        listed += (listed.empty() ? "" : ", ") + name;
    Alert alert{"Tab extensions",
                names.empty() ? "No extensions enabled for this tab." : listed,
                {"Load extension folder", "Done"},
                {}};
    const bool any = !names.empty();
    const bool sample = !any && is_demo_page(view);
    if (any)
        alert.buttons.push_back("Disable all");
    else if (sample)
        alert.buttons.push_back("Try Brisel Page Tint");
    AlertAnswer answer = site_tools_dialogs()->alert(view, alert);
    if (!page_open(view)) return;
    // Index 2 stands for either extra button. The flags were set before the alert and cannot both
    // be true, so they tell which one was shown.
    if (answer.button == 2u && any) {
        page_extensions(view).unload_all();
        reload_page(view);
    } else if (answer.button == 2u && sample) {
        std::error_code error;
        const std::filesystem::path folder = sample_folder();
        // Checked here so that a missing sample gets its own message instead of the general
        // loading error.
        if (!std::filesystem::is_directory(folder, error)) {
            message(view, "Sample extension unavailable", "The extension folder is missing from this app bundle.");
            return;
        }
        load_extension(view, folder, origin);
    } else if (answer.button == 0u) {
        auto folder = site_tools_dialogs()->choose(view, "Select a WebExtension folder with manifest.json", true);
        // The chooser is a second modal wait, so the page is checked once more; load_extension
        // compares the origin itself after its alert.
        if (folder && page_open(view)) load_extension(view, *folder, origin);
    }
}

} // namespace native::browser

// Calls emit exactly once, before returning. The JSON text belongs to this function and is gone
// afterwards, so the receiver must copy what it wants to keep.
extern "C" void brisel_extensions_status(void* view, void* context, void (*emit)(void* context, const char* json)) {
    const std::string status = native::browser::extensions_status(true, native::browser::loaded_extension_names(view));
    emit(context, status.c_str());
}
