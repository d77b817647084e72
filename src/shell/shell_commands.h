#pragma once
// The window, attention and permission commands: bringing the window forward after a sign-in, drawing the user's
// attention to an incoming call, the four privacy permission states and their settings pages, and whether sign-in
// callbacks reach this copy of the application.

#include "framework/call.h"
#include "framework/result.h"
#include "src/shell/dispatch.h"

#include <concepts>
#include <vector>

namespace q0rv {

// The rows of `show_auth_window`, `notify_tandrel_call`, `open_privacy_settings`, `desktop_callback_ready` and
// `system_permission_status`.
std::vector<CommandRow> shell_commands();

// Whether the window has the keyboard focus. A window whose answer fails counts as not focused: the callers then
// bring it forward or ask for attention, which does no harm to a focused window, whereas skipping them could leave
// the user unaware of a call.
inline bool window_has_focus(const fw::Window& window) {
    fw::Result<bool> focused = window.is_focused();
    return focused && *focused;
}

} // namespace q0rv
