#pragma once
// The access policy and its commands: the user's standing decision about what the assistant may touch, kept in
// "access-policy.json" in the application's configuration folder and read afresh on every use.

#include "framework/json.h"
#include "framework/poisonable.h"
#include "framework/result.h"
#include "src/shell/dispatch.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fw {
class App;
}

namespace q0rv {

inline constexpr std::string_view kAccessBusy = "Access busy";

// Serialises the access commands; each holds it from start to end, across its confirmation. The policy itself is
// read from its file on every use.
struct AccessState {
    fw::Poisonable<> lock;
};

inline constexpr std::string_view kPolicyFileName = "access-policy.json";
// Saves write a temporary sibling named after this, with a suffix of its own, and rename it over the file.
inline constexpr std::string_view kPolicyTemporaryPrefix = "access-policy.json.";

inline constexpr std::string_view kPolicyUnreadable =
    "Access settings could not be read. Access is disabled until repaired.";
inline constexpr std::string_view kAppBlocked = "This app is blocked in Settings.";
inline constexpr std::string_view kComputerAccessOff = "Turn on computer access in Settings first.";
inline constexpr std::string_view kBrowserAccessOff = "Turn on browser access in Settings first.";
inline constexpr std::string_view kNeverAutomated =
    "Shells, file managers, Q0RV and system security settings cannot be automated.";
inline constexpr std::string_view kHomeUnavailable = "Home folder unavailable";
inline constexpr std::string_view kChooseExisting =
    "Choose an existing folder or file that macOS allows Q0RV to access.";
inline constexpr std::string_view kUnresolvable = "File could not be resolved";
inline constexpr std::string_view kFolderBlocked = "This folder is blocked in Settings.";
inline constexpr std::string_view kAppFilesBlocked = "This app’s files are blocked in Settings.";
inline constexpr std::string_view kAppDataBlocked = "This app’s data is blocked.";
inline constexpr std::string_view kNotInAllowedFolder = "Add this folder to allowed folders first.";
inline constexpr std::string_view kInvalidPath = "Invalid path";

// Well-known web browsers that also need the browser switch, compared byte for byte, besides every application whose
// desktop entry says it is a browser. Some of them have entries without categories; others are asked about by name.
inline constexpr std::string_view kBrowserBundles[] = {
    // the identifiers other platforms use, which other parts of the program ask about
    "com.apple.Safari",
    "com.google.Chrome",
    "org.mozilla.firefox",
    "com.microsoft.edgemac",
    "company.thebrowser.Browser",
    // the desktop-entry ids of this desktop's browsers
    "firefox-esr",
    "firefox",
    "chromium",
    "google-chrome",
    "google-chrome-beta",
    "microsoft-edge",
    "brave-browser",
    "com.brave.Browser",
    "vivaldi-stable",
    "opera",
    "org.gnome.Epiphany",
    "org.chromium.Chromium",
    "org.kde.falkon",
    "torbrowser",
    "konqueror",
};
// Well-known applications that are never automated (shells, terminals, file managers, the desktops' settings and
// script runners), besides this application itself and every application whose desktop entry says it is one of them.
inline constexpr std::string_view kNeverAutomatedBundles[] = {
    // the identifiers other platforms use
    "com.apple.finder",
    "com.apple.Terminal",
    "com.googlecode.iterm2",
    "com.apple.ScriptEditor2",
    "com.apple.systempreferences",
    // terminals
    "org.gnome.Terminal",
    "org.gnome.Console",
    "org.gnome.Ptyxis",
    "debian-xterm",
    "debian-uxterm",
    "xterm",
    "uxterm",
    "konsole",
    "org.kde.konsole",
    "xfce4-terminal",
    "lxterminal",
    "mate-terminal",
    "com.gexperts.Tilix",
    "terminator",
    "kitty",
    "Alacritty",
    "org.codeberg.dnkl.foot",
    "foot",
    // file managers
    "org.gnome.Nautilus",
    "nautilus",
    "org.kde.dolphin",
    "dolphin",
    "thunar",
    "Thunar",
    "pcmanfm",
    "pcmanfm-qt",
    "nemo",
    "caja",
    // the desktops' settings
    "org.gnome.Settings",
    "gnome-control-center",
    "systemsettings",
    "org.kde.systemsettings",
    "xfce-settings-manager",
    "xfce4-settings-manager",
    "lxqt-config",
    "mate-control-center",
    // password and key stores; script runners
    "org.gnome.seahorse.Application",
    "seahorse",
    "org.keepassxc.KeePassXC",
    "idle",
    "idle3",
};

// What an application's desktop entry says about it (the well-known lists above apply besides).
struct EntryTraits {
    bool browser = false;
    bool never_automated = false;
};
// Asks the desktop what the entry of this bundle identifier says: nothing for an identifier without an entry, and
// never automated when the desktop cannot answer.
EntryTraits entry_traits(std::string_view bundle);

struct Policy {
    bool computer = false;
    bool browser = false;
    std::vector<std::string> blocked_apps;
    // Paths as UTF-8 text, exactly as they stand in the file.
    std::vector<std::string> allowed_folders;
    std::vector<std::string> blocked_folders;

    bool operator==(const Policy&) const = default;

    // The record from a parsed JSON value: an object with only the five members, each of its own type; a missing
    // member keeps its default. Any other shape is refused with kPolicyUnreadable.
    static fw::Result<Policy> from_json(const fw::json& value);
    // The members in declared order.
    fw::ordered_json to_json() const;
    // The same members as a dynamic value, so its keys come out in ascending byte order.
    fw::json to_dynamic() const;
    // The file's layout: declared order, two-space indentation, no line break at the end. Refuses a path that is
    // not UTF-8 text, which the file could not hold.
    fw::Result<std::string> file_text() const;
    // Compact, declared order.
    std::string answer_text() const;
};

// The strict reader of the file's bytes: one JSON object with only whitespace around it, no byte-order mark, valid
// UTF-8, no member twice. Every refusal is kPolicyUnreadable.
fw::Result<Policy> parse_policy(std::string_view bytes);

// "access-policy.json" in the configuration folder, or the framework's text when it cannot give that folder.
fw::Result<std::filesystem::path> policy_path(const fw::App& app);
// A missing file (or one whose metadata cannot be read) is the default policy; a file that cannot be read gives the
// system's error text; one that does not parse, or anything but a regular file or a folder in its place (a named
// pipe, a device, a socket), gives kPolicyUnreadable. Reading never waits for a writer.
fw::Result<Policy> load_policy(const std::filesystem::path& path);
// Creates the folder, writes a temporary sibling, flushes it to disk and renames it over the file, then flushes the
// folder: a crash leaves the old or the new policy, never a torn one. Failures before the rename give the system's
// error text and leave the old file in place; once the rename is done the save has succeeded, and a failed flush of
// the folder is only reported on standard error.
fw::Result<> save_policy(const std::filesystem::path& path, const Policy& policy);

// A path as the user typed it: a leading "~/" stands for $HOME; the result is canonical and exists.
fw::Result<std::filesystem::path> expanded(std::string_view typed);

// Nothing when the application may be automated, else the first refusal among: blocked, computer access off,
// browser access off (for the browsers), never automated (including this application's own identifier). The
// entry's traits count together with the well-known lists.
fw::Result<> app_allowed(std::string_view bundle, const Policy& policy, const EntryTraits& entry);
// The same, with the traits of the application's desktop entry read now.
fw::Result<> app_allowed(std::string_view bundle, const Policy& policy);
// Loads the policy and applies the allow rule to one bundle identifier.
fw::Result<> automation_allowed(const fw::App& app, std::string_view bundle);

// "Starts with" by whole path components; repeated or trailing separators do not matter.
bool path_starts_with(std::string_view path, std::string_view prefix);
bool same_path(std::string_view left, std::string_view right);

// The canonical path when no blocking rule covers it: blocked folders, the stores of blocked applications under the
// home folder, and any path component named after a blocked application.
fw::Result<std::filesystem::path> checked_visible_document(const std::filesystem::path& path, const Policy& policy);
// checked_visible_document, then the path must lie in an allowed folder.
fw::Result<std::filesystem::path> checked_file(const std::filesystem::path& path, const Policy& policy);

// The running applications as the platform lists them ({"bundle", "name"} objects), reduced to those with a bundle
// identifier (a missing name shows the identifier) and sorted stably by their lower-cased names.
fw::json sorted_applications(const fw::json& listed);

// What every access command holds once its opening steps have passed: the lock (kept until the command answers)
// and the policy read under it.
struct AccessCommandStart {
    fw::Poisonable<>::Guard guard;
    std::filesystem::path policy_file;
    Policy policy;
};
// The opening steps every access command shares: the caller must be the main window showing the embedded
// interface; then the AccessState lock ("Access busy" once poisoned); then the policy, read under that lock.
fw::Result<AccessCommandStart> start_access_command(const fw::Call& call);

// access_status, access_update and access_file.
std::vector<CommandRow> access_commands();

} // namespace q0rv
