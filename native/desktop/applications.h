#pragma once
// Applications: the installed ones are the visible desktop entries GIO knows; a running one is a process with a
// top-level window. An application's bundle identifier is its desktop-entry id without ".desktop"; for a running
// window it comes from _GTK_APPLICATION_ID, then WM_CLASS against the entries' StartupWMClass or id, then the
// process's executable against the entries' Exec. Identifiers are compared byte for byte, never case-folded.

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
};

struct RunningApplication {
    std::optional<std::string> bundle;
    std::string name;
    pid_t pid = 0;
};

// The visible desktop entries, in GIO's order.
std::vector<InstalledApplication> installed_applications();

// The bundle identifier of a window's application, or none.
std::optional<std::string> window_bundle(const WindowInfo& window, const std::vector<InstalledApplication>& installed);

// One entry per process with a top-level window, in the front-to-back order of their front windows.
std::vector<RunningApplication> running_applications();
// The same, naming the applications from an installed list the caller already read.
std::vector<RunningApplication> running_applications(const std::vector<InstalledApplication>& installed);

// The process of the first running application with exactly this bundle identifier.
std::optional<pid_t> running_process(std::string_view bundle);

enum class LaunchOutcome { Opened, NotInstalled, Failed, StillOpening };

// Starts the installed application from its desktop entry with an argument vector (never a shell) and waits, at most
// `limit`, for a window of it. Blocks the calling thread; it needs no main loop.
LaunchOutcome launch_application(std::string_view bundle, std::chrono::milliseconds limit);

} // namespace native::desktop
