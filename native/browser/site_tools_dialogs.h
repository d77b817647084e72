#pragma once
// The site tools' dialogs: alerts with named buttons (and, for choosing a login, a pop-up list) and a file or folder
// chooser. Each runs modally on the main thread and returns the user's answer. Tests install a stand-in.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace native::browser {

inline constexpr const char* kOkLabel = "OK";

struct Alert {
    std::string title;
    std::string informative;
    // In the order shown; empty: a single "OK".
    std::vector<std::string> buttons;
    // Entries of a pop-up list below the texts, the first one selected; empty: no list.
    std::vector<std::string> choices;
    bool operator==(const Alert&) const = default;
};

struct AlertAnswer {
    // Index into the alert's buttons; nothing when the alert was dismissed otherwise.
    std::optional<std::size_t> button;
    // The selected entry of the pop-up list.
    std::size_t choice = 0;
};

class SiteToolsDialogs {
public:
    virtual ~SiteToolsDialogs() = default;
    virtual AlertAnswer alert(void* view, const Alert& alert) = 0;
    // A file (or, with `folders`, a folder) the user chose; nothing when the chooser was cancelled.
    virtual std::optional<std::filesystem::path> choose(void* view, const std::string& title, bool folders) = 0;
};

// The GTK dialogs, kept over the page's window.
class GtkSiteToolsDialogs final : public SiteToolsDialogs {
public:
    AlertAnswer alert(void* view, const Alert& alert) override;
    std::optional<std::filesystem::path> choose(void* view, const std::string& title, bool folders) override;
};

// nullptr brings the GTK dialogs back. Main thread.
void install_site_tools_dialogs(std::shared_ptr<SiteToolsDialogs> dialogs);
std::shared_ptr<SiteToolsDialogs> site_tools_dialogs();

} // namespace native::browser
