/*
 * Turns an operation name and a JSON text into one JSON reply. quorv_computer parses the payload
 * and keeps exceptions inside, and run picks the operation by name. Operations that need no window
 * are answered first; the others must find the running application and its settled window before
 * observe or act is called. Expected failures travel as ordinary replies with an "error" text, not
 * as exceptions.
 */
#include "native/computer/computer.h"

#include "framework/json.h"
#include "framework/utf8.h"
#include "native/support/c_text.h"
#include "native/computer/input.h"
#include "native/computer/key_codes.h"
#include "native/computer/observe.h"
#include "native/computer/orb.h"
#include "native/computer/window_identity.h"
#include "native/desktop/desktop.h"
#include "native/desktop/applications.h"
#include "native/desktop/x11_windows.h"

#include <chrono>
#include <glib.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

using native::desktop::LaunchOutcome;

constexpr std::string_view kOperationFailed = "Native Mac operation failed. Observe again before retrying.";
constexpr std::string_view kNotInstalled = "The selected app is not installed.";
constexpr std::string_view kStillOpening = "The app is still opening. Observe before retrying.";
constexpr std::string_view kCouldNotOpen = "macOS could not open the selected app.";
constexpr std::string_view kOpenTargetApp = "Open the target app, then observe it again.";
constexpr std::string_view kUnknownOperation = "Unknown native operation.";
// Put before the missing-window message for "act" only; the stale-window errors that act itself
// returns begin with the same marker.
constexpr std::string_view kStalePrefix = "MAC_OBSERVATION_STALE: ";
// Ends open because the description of the diagnostics is appended to it.
constexpr std::string_view kWindowNotAvailable = "The focused window is not available yet. Observe again. Window "
                                                 "diagnostics: ";

// The header promises callers this limit, so the two change together.
constexpr auto kLaunchWait = std::chrono::seconds(8);

fw::json failure(std::string_view text) {
    return fw::json{{"error", text}};
}

// A missing key and a value of another type both give an empty string, so {"bundle": 5} reads like
// a payload without a bundle.
std::string payload_text(const fw::json& payload, std::string_view key) {
    auto found = payload.find(key);
    return found != payload.end() && found->is_string() ? found->get<std::string>() : std::string();
}

fw::json permissions() {
    return fw::json{{"screen", native::desktop::x11_display_available()},
                    {"accessibility", quorv_desktop_accessibility_trusted()}};
}

// Running applications first, then the installed ones not already listed; each identifier once.
fw::json apps() {
    struct Entry {
        std::string bundle;
        std::string name;
        bool running;
    };
    std::vector<Entry> entries;
    // Answers entries.size() when the identifier is not listed, so callers test for "less than
    // size".
    auto index_of = [&](const std::string& bundle) {
        for (std::size_t index = 0; index < entries.size(); ++index)
            if (entries[index].bundle == bundle) return index;
        return entries.size();
    };
    // Read once and used for both passes, so the running and the installed applications are
    // matched against the same list.
    const std::vector<native::desktop::InstalledApplication> installed = native::desktop::installed_applications();
    for (const auto& application : native::desktop::running_applications(installed)) {
        // The identifier is the key of the list and what "launch" is given, so a process without
        // one is left out.
        if (!application.bundle) continue;
        Entry entry{*application.bundle, application.name.empty() ? *application.bundle : application.name, true};
        // A later process of the same application replaces the earlier entry.
        std::size_t at = index_of(entry.bundle);
        // The replacement keeps the earlier entry's place, so the order is that of first
        // appearance.
        if (at < entries.size())
            entries[at] = std::move(entry);
        else
            entries.push_back(std::move(entry));
    }
    // Entries hidden from menus name running windows, but are not applications to open.
    for (const auto& application : installed) {
        // Entries added by this loop are found too, so an identifier installed twice is listed
        // once, with the first one's name.
        if (!application.shown || index_of(application.bundle) < entries.size()) continue;
        entries.push_back({application.bundle, application.name, false});
    }
    fw::json list = fw::json::array();
    // Converted to UTF-8 only here, so the comparisons above work on the unchanged identifiers.
    for (const Entry& entry : entries)
        list.push_back({{"bundle", fw::lossy_utf8(entry.bundle)},
                        {"name", fw::lossy_utf8(entry.name)},
                        {"running", entry.running}});
    return fw::json{{"apps", std::move(list)}};
}

fw::json launch(const fw::json& payload) {
    // The launch waits for the new window; on the main loop's own thread that wait would hold up everything else.
    if (g_main_context_is_owner(g_main_context_default())) return failure(kOperationFailed);
    switch (native::desktop::launch_application(payload_text(payload, "bundle"), kLaunchWait)) {
    case LaunchOutcome::Opened:
        return fw::json{{"ok", true}};
    case LaunchOutcome::NotInstalled:
        return failure(kNotInstalled);
    case LaunchOutcome::StillOpening:
        return failure(kStillOpening);
    // Leaves the switch for the shared failure below. With no default case, a compiler that warns
    // about unhandled enumerators can point out a new outcome.
    case LaunchOutcome::Failed:
        break;
    }
    return failure(kCouldNotOpen);
}

// Only an unsigned integer counts: 7 gives 7, while -7, 7.5, "7" and a missing value all give 0.
std::uint64_t generation_of(const fw::json& payload) {
    auto found = payload.find("generation");
    if (found == payload.end()) return 0;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    return 0;
}

fw::json run(std::string_view operation, const fw::json& payload) {
    // "ok" means the update was queued, not that the orb has moved. Like the other operations
    // before the process lookup, it works with no target application running.
    if (operation == "pointer") {
        native::computer::queue_orb_update(payload);
        return fw::json{{"ok", true}};
    }
    if (operation == "stop") {
        native::computer::release_spare_codes();
        return fw::json{{"ok", true}};
    }
    if (operation == "permissions") return permissions();
    if (operation == "apps") return apps();
    if (operation == "launch") return launch(payload);
    // Any other name: the application and its window must be there first, so that their failures come before the
    // unknown name.
    auto pid = native::desktop::running_process(payload_text(payload, "bundle"));
    if (!pid) return failure(kOpenTargetApp);
    // Stays unset when no title was sent, which the functions below can tell apart from an empty
    // title.
    std::optional<std::string> title;
    if (auto found = payload.find("title"); found != payload.end() && found->is_string())
        title = found->get<std::string>();
    // Handed to the window search so that a failed search can be explained in the reply.
    native::computer::WindowDiagnostics diagnostics;
    // One object serves both the search and act, which identifies the window again through it
    // before sending input.
    native::computer::TaskProcess process(*pid);
    auto window = native::computer::settled_window(process, title, diagnostics);
    if (!window)
        return failure(std::string(operation == "act" ? kStalePrefix : "") + std::string(kWindowNotAvailable) +
                       native::computer::describe(diagnostics));
    const std::uint64_t generation = generation_of(payload);
    if (operation == "observe") return native::computer::observe(*pid, title, *window, generation);
    // Gets the whole payload, because act reads the step from it and compares the window the
    // caller observed with the one found here.
    if (operation == "act") return native::computer::act(process, title, *window, generation, payload);
    return failure(kUnknownOperation);
}

} // namespace

extern "C" char* quorv_computer(const char* operation, const char* payload) {
    // An exception must not cross into C callers, so everything that can throw, including the copy
    // of the reply, is inside the try.
    try {
        auto parsed = fw::parse_json_strict(payload ? payload : "");
        // Text that does not parse or is no object, such as [1], becomes an empty object.
        // "permissions" then still answers, and run can rely on having an object to search.
        fw::json arguments = parsed && parsed->is_object() ? *parsed : fw::json::object();
        return native::copy_out(fw::to_text(run(operation ? operation : "", arguments)));
    } catch (...) {
        // Building the failure reply allocates as well, so it can throw in turn; a null pointer is
        // the answer that needs no memory.
        try {
            return native::copy_out(fw::to_text(failure(kOperationFailed)));
        } catch (...) {
            return nullptr;
        }
    }
}
