/*
 * Implements five commands that report on or act on the window, the privacy settings and the
 * sign-in callback. Each returns a JSON value or a failure text, and TRY ends a command early with
 * the failure it meets. They keep no state between calls. All are registered as synchronous rows,
 * so a slow native call holds up the thread that delivered the call.
 */
#include "src/shell/shell_commands.h"

#include "framework/args.h"
#include "framework/url.h"
#include "native/desktop/desktop.h"
#include "native/computer/launcher.h"
#include "native/shell/media.h"
#include "src/shell/context.h"
#include "src/shell/main_window.h"
#include "src/local_data/messages.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace q0rv {

namespace {

constexpr std::string_view kIncomingCallsMainOnly = "Incoming calls are available in the main desktop window.";
constexpr std::string_view kUnknownPane = "Unknown privacy settings pane";
constexpr std::string_view kCouldNotOpenSettings = "Could not open System Settings";

// A privacy pane's settings address is this followed directly by the pane's anchor.
constexpr std::string_view kSettingsAddress = "x-apple.systempreferences:com.apple.preference.security?";

struct PrivacyPane {
    std::string_view pane;
    std::string_view anchor;
};

// These pane words are also the keys that system_permission_status answers with, so a page can
// pass a key straight to open_privacy_settings; change both together.
constexpr std::array kPrivacyPanes{
    PrivacyPane{"disk", "Privacy_AllFiles"},
    PrivacyPane{"microphone", "Privacy_Microphone"},
    PrivacyPane{"screen", "Privacy_ScreenCapture"},
    PrivacyPane{"accessibility", "Privacy_Accessibility"},
};

constexpr std::string_view kGranted = "granted";
constexpr std::string_view kDenied = "denied";

// The program's own executable, as the kernel names it.
constexpr const char* kOwnExecutable = "/proc/self/exe";

// Releases launcher text with std::free in place of unique_ptr's default delete. A null pointer
// never reaches it.
struct FreeText {
    void operator()(char* text) const { std::free(text); }
};
using NativeText = std::unique_ptr<char, FreeText>;

// A status outside the four named ones becomes "unknown" instead of a failure, so the other
// permissions are still reported.
std::string_view microphone_word(std::int32_t status) {
    switch (status) {
    case kMediaNotDetermined:
        return "prompt";
    case kMediaRestricted:
        return "restricted";
    case kMediaDenied:
        return kDenied;
    case kMediaAuthorized:
        return kGranted;
    default:
        return "unknown";
    }
}

std::string_view granted_word(bool granted) {
    return granted ? kGranted : kDenied;
}

// Leaves the minimized state first and asks for focus last, once the window has been presented.
fw::Result<fw::json> show_auth_window(fw::Call& call) {
    std::shared_ptr<fw::Window> window = TRY(call.webview->window());
    window->unminimize();
    window->present();
    window->set_focus();
    return fw::json(nullptr);
}

// The window, the sound argument and the address are all read before the origin is checked, so a
// bad argument is reported first. Nothing is shown or sounded until the origin has passed.
fw::Result<fw::json> notify_tandrel_call(fw::Call& call) {
    fw::Args args(call);
    std::shared_ptr<fw::Window> window = TRY(call.webview->window());
    const bool sound = TRY(args.boolean("sound"));

    const std::string address = TRY(call.webview->url());
    auto url = fw::Url::parse(address);
    // An address that does not parse gets the same refusal as a wrong window, and testing it first
    // keeps the dereference valid.
    if (!url || !allowed_origin(call.webview->label(), *url)) return fw::fail(std::string(kIncomingCallsMainOnly));

    // An informational request: the window is marked as wanting attention until the user comes to it.
    if (!window_has_focus(*window)) window->request_attention();
    // Independent of focus: a focused window with sound set to true beeps without asking for
    // attention.
    if (sound) window->beep();
    return fw::json(nullptr);
}

// The page's word only selects a table row, so the opened address is made of constants alone:
// "disk" gives the settings prefix followed by "Privacy_AllFiles".
fw::Result<fw::json> open_privacy_settings(fw::Call& call) {
    fw::Args args(call);
    const std::string pane = TRY(args.string("pane"));

    const PrivacyPane* found = nullptr;
    for (const PrivacyPane& candidate : kPrivacyPanes)
        if (candidate.pane == pane) found = &candidate;
    if (!found) return fw::fail(std::string(kUnknownPane));

    const std::string address = fmt::format("{}{}", kSettingsAddress, found->anchor);
    char* raw_error = nullptr;
    const std::int32_t outcome = quorv_launcher_open(address.c_str(), &raw_error);
    // Takes ownership before the outcome is examined, so each return below frees the text.
    NativeText error(raw_error);
    if (outcome == kLauncherOpened) return fw::json(nullptr);
    // The launcher's own text is passed on only for this outcome and only when there is one;
    // otherwise the general message is used.
    if (outcome == kLauncherFailed && error) return fw::fail(std::string(error.get()));
    return fw::fail(std::string(kCouldNotOpenSettings));
}

// Another copy of the application, at another path, does not count: its callbacks would sign in that copy.
fw::Result<fw::json> desktop_callback_ready(fw::Call&) {
    // The temporary string supplies the terminating NUL that a string_view does not promise, and
    // it lives until the call has returned.
    NativeText handler(quorv_launcher_scheme_handler(std::string(kDeepLinkScheme).c_str()));
    if (!handler) return fw::json(false);
    std::error_code error;
    // With the error_code overload, a path that cannot be resolved leads to the answer false and
    // not to an exception.
    const std::filesystem::path own = std::filesystem::canonical(kOwnExecutable, error);
    if (error) return fw::json(false);
    return fw::json(own.native() == handler.get());
}

// None of the four questions asks the user anything or changes a permission.
fw::Result<fw::json> system_permission_status(fw::Call&) {
    const std::int32_t microphone = quorv_media_authorization_status(QUORV_MEDIA_AUDIO);
    const fw::json messages = messages_permission_status();
    // Only the JSON value true counts; a result that is not an object finds no member.
    const auto available = messages.find("available");
    // The type is tested before the value is taken, so {"available": "true"}, a string, counts as
    // denied.
    const bool disk = available != messages.end() && available->is_boolean() && available->get<bool>();
    const bool screen = quorv_screen_capture_preflight();
    const bool accessibility = quorv_desktop_accessibility_trusted();
    return fw::json{
        {"accessibility", granted_word(accessibility)},
        {"disk", granted_word(disk)},
        {"microphone", microphone_word(microphone)},
        {"screen", granted_word(screen)},
    };
}

} // namespace

std::vector<CommandRow> shell_commands() {
    return {
        {"show_auth_window", SyncCommand(show_auth_window)},
        {"notify_tandrel_call", SyncCommand(notify_tandrel_call)},
        {"open_privacy_settings", SyncCommand(open_privacy_settings)},
        {"desktop_callback_ready", SyncCommand(desktop_callback_ready)},
        {"system_permission_status", SyncCommand(system_permission_status)},
    };
}

} // namespace q0rv
