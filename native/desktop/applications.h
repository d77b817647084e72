#pragma once
// Applications: the installed ones are the desktop entries GIO knows; a running one is a process with a top-level
// window. An application's bundle identifier is its desktop-entry id without ".desktop". A window's identifier is
// the first of these that names an existing entry (entries hidden from menus included): its _GTK_APPLICATION_ID;
// then each WM_CLASS half against the entries' StartupWMClass, against their ids, and against their ids in lower
// case; then the process's executable, when exactly one entry runs it. A window matching none has no identifier.
// Identifiers are compared byte for byte.

#include "native/desktop/x11_windows.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace native::desktop {

struct InstalledApplication {
    std::string bundle;
    std::string name;
    std::string executable; // canonical path of the program its Exec line starts; empty when not found
    std::string startup_wm_class;
    bool shown = true;     // listed in menus: not NoDisplay, and meant for this desktop
    bool terminal = false; // runs inside a terminal emulator, whose window is not its own
};

struct RunningApplication {
    std::optional<std::string> bundle;
    std::string name;
    pid_t pid = 0;
};

// What a desktop entry says about the kind of application it starts.
struct ApplicationTraits {
    bool installed = false;
    bool browser = false;         // a web browser: WebBrowser, or the handler of http or https addresses
    bool never_automated = false; // a shell, terminal, file manager, system or security settings, password store
};

// Every desktop entry, hidden ones included, in GIO's order. GIO watches the entry folders, so an application
// installed a moment ago is there.
std::vector<InstalledApplication> installed_applications();

// The bundle identifier of a window's application, or none.
std::optional<std::string> window_bundle(const WindowInfo& window, const std::vector<InstalledApplication>& installed);

// One entry per process with a top-level window, in the front-to-back order of their front windows.
std::vector<RunningApplication> running_applications();
// The same, naming the applications from an installed list the caller already read.
std::vector<RunningApplication> running_applications(const std::vector<InstalledApplication>& installed);

// The process of the first running application with exactly this bundle identifier.
std::optional<pid_t> running_process(std::string_view bundle);

// Whether process `pid` is `ancestor` or was started by it, or by a process it started (a few generations at most).
bool descends_from(pid_t pid, pid_t ancestor);

// What the entry of this bundle identifier says; all false when there is no such entry.
ApplicationTraits application_traits(std::string_view bundle);

enum class LaunchOutcome { Opened, NotInstalled, Failed, StillOpening };

// Starts the installed (shown) application from its desktop entry with an argument vector (never a shell) and
// waits, at most `limit`, until it runs: a window of the started process (or of a process it started), or any window
// identified as this application. Blocks the calling thread; it needs no main loop.
LaunchOutcome launch_application(std::string_view bundle, std::chrono::milliseconds limit);

} // namespace native::desktop
