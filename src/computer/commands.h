#pragma once
// The five computer-use commands: computer_start (the user's approval of one task), computer_observe,
// computer_act, computer_pointer and computer_stop.

#include "src/computer/session.h"
#include "src/shell/dispatch.h"

#include <optional>
#include <string>
#include <vector>

namespace q0rv::computer {

inline constexpr std::string_view kChooseRoleAndTask = "Choose a tandrel and enter a task.";
inline constexpr std::string_view kAnotherTandrel = "Another tandrel is using this Mac. Stop its task first.";
inline constexpr std::string_view kEnableComputerAccess = "Enable Computer access in Settings → Computer use first.";
inline constexpr std::string_view kInvalidScope = "Select a valid app and exact window title.";
inline constexpr std::string_view kAllowAccessibility = "Allow Q0RV in macOS Accessibility settings first.";
inline constexpr std::string_view kTaskCancelled = "Mac task cancelled.";
inline constexpr std::string_view kConsentTitle = "Allow this tandrel to use your Mac?";
inline constexpr std::string_view kConsentParagraph =
    "Approve this task once to allow its ordinary clicks, scrolling and typing for up to 10 minutes. Accessible app "
    "text and permitted window screenshots go through Supabase to OpenRouter or directly to OpenAI if OpenRouter is "
    "out of credits. Blocked apps, folders and protected fields remain restricted; consequential actions require a "
    "handoff. Stop ends the session.";
inline constexpr std::string_view kProcessorConsent = "openrouter-or-openai-v1";

inline constexpr std::string_view kComputerAccessTurnedOff = "Computer access was turned off.";
inline constexpr std::string_view kLimitedToWindow = "This task is limited to the approved app window.";
inline constexpr std::string_view kProtectedContent = "Visual input is unavailable while protected content is present.";

inline constexpr std::string_view kObservationChanged = "The Mac observation changed. Observe again.";
inline constexpr std::string_view kScopedLaunch = "A scoped task cannot launch or switch apps.";
inline constexpr std::string_view kSelectObservedApp = "Select an observed installed app.";
inline constexpr std::string_view kObserveFirst = "Observe an app before acting.";
inline constexpr std::string_view kActStopped = "Mac task stopped";
inline constexpr std::string_view kObserveUnprotected = "Observe an unprotected window before visual input.";

inline constexpr std::size_t kMaxRoleBytes = 80;
inline constexpr std::size_t kMaxTaskBytes = 4'000;
inline constexpr std::size_t kMaxScopeBundleBytes = 200;
inline constexpr std::size_t kMaxScopeTitleBytes = 200;

// Role: 1 to 80 ASCII letters, digits, "-" or "_". Task: not blank, at most 4000 bytes.
bool valid_role(std::string_view role);
bool valid_task(std::string_view task);
// Bundle: 1 to 200 ASCII letters, digits, ".", "-" or "_". Title: at most 200 bytes, not blank, no control
// character (C0, DEL or C1).
bool valid_scope_limits(std::string_view bundle, std::string_view title);
// The consent alert's message for a role, a task as sent and an optional scope.
std::string consent_message(std::string_view role, std::string_view task, const std::optional<ComputerScope>& scope);

// The rows of the five commands, part of the program's command table.
std::vector<CommandRow> commands();

} // namespace q0rv::computer
