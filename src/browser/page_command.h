#pragma once
// The in-app browser's commands: `brisel_page`, which creates and drives the pages, and `confirm_external_browser`.

#include "framework/result.h"
#include "src/shell/consent.h"
#include "src/shell/dispatch.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace q0rv::browser {

inline constexpr std::string_view kNotFromDesktop = "Open Tandrel OS from the desktop app.";
inline constexpr std::string_view kEnterWebAddress = "Enter a web address.";
inline constexpr std::string_view kConfirmNotFromDesktop = "Enter a web address from the desktop app.";
inline constexpr std::string_view kInvalidProfileValue = "Invalid profile";
inline constexpr std::string_view kInvalidToolsModel = "Invalid tools model";
inline constexpr std::string_view kUnknownAction = "Unknown browser action";
inline constexpr std::string_view kScreenshotCancelled = "Screenshot cancelled";
inline constexpr std::string_view kOpenInBrowserTitle = "Open in your browser?";
inline constexpr std::string_view kOpenLabel = "Open";

// How an address leaves the application and how the user is asked first. Empty parts fall back to the desktop's
// default handler (through GIO) and a dialog with the buttons "Open" and "Cancel".
struct ExternalBrowser {
    std::function<fw::Result<>(const std::string& address)> open;
    std::shared_ptr<ConsentPrompter> prompter;
};
void install_external_browser(ExternalBrowser external);

// "Open <host> in your default browser."
std::string open_in_browser_message(std::string_view host);

// The rows of `brisel_page` and `confirm_external_browser`.
std::vector<CommandRow> browser_commands();

} // namespace q0rv::browser
