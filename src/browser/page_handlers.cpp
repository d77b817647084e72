/*
 * Builds the callbacks that decide where an in-app page may go and turn what happens in it into
 * interface events. Addresses arrive as text, are parsed, and are then refused, allowed or
 * reported. A picker report arrives as a navigation that is always refused, and it counts only if
 * its nonce matches the one held in the shared page state, which a mutex guards. The two download
 * callbacks share one queue of destinations, so a start has to be recorded before its finish can
 * be matched.
 */
#include "src/browser/page_handlers.h"

#include "framework/main_thread.h"
#include "native/browser/demo.h"
#include "src/browser/demo_page.h"
#include "src/browser/page_events.h"
#include "src/browser/site.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <sys/random.h>

namespace q0rv::browser {

namespace {
constexpr std::size_t kNonceBytes = 16;

// The parser's normalised text of an address; an address it cannot read is passed on as it came.
std::string normalised(const std::string& address) {
    auto url = fw::Url::parse_normalized(address);
    return url ? url->text : address;
}

// A "brisel-note:" address never loads; a report of the current picker becomes an event.
void note(fw::App& app, std::uint32_t page, const PageState& state, const fw::Url& address) {
    // The pairs are read once and serve both the nonce check and the selection. The nonce is
    // checked before anything else in the address is used, so a report from a replaced or stopped
    // picker emits nothing.
    const auto pairs = form_pairs(address.query.value_or(""));
    const auto nonce = form_value(pairs, "nonce");
    if (!nonce || !state.current_picker(*nonce)) return;
    const std::string host = address.host.value_or("");
    if (host == "selection") {
        Selection selection = read_selection(pairs);
        // The payload is [page, target or null, [x, y]]. A report without coordinates yields [0.5,
        // 0.5], the default of the selection.
        emit_page_event(app, kSelectionEvent,
                        fw::json::array({page, selection.target ? fw::json(*selection.target) : fw::json(nullptr),
                                         fw::json::array({selection.x, selection.y})}));
    } else if (host == "missing" || host == "cancel") {
        // The host itself is the state sent to the interface. Other hosts fall through without an
        // event.
        emit_page_event(app, kPickerStateEvent, fw::json::array({page, host}));
    }
}
// A demonstration button: the action runs on the main thread once the navigation has been answered.
void demo_action(fw::App& app, const std::string& label, const fw::Url& address) {
    const std::string action = address.host.value_or("");
    // Just these three words reach the native call; a different host ends here.
    if (action != "import" && action != "fill" && action != "reset") return;
    // The label and action are copied because the strings behind them may be gone when the task
    // runs. The app is held by reference and must outlive the task.
    fw::run_on_main([&app, label, action] {
        // The view is looked up by label when the task runs, not when it is queued, since the page
        // may have closed in between.
        std::shared_ptr<fw::Webview> page = app.webview(label);
        if (!page || !page->platform_view()) return;
        brisel_demo_action(page->platform_view(), action.c_str(), sample_login_csv().c_str());
    });
}
} // namespace

// The nonce is made before the lock is taken, so the mutex is not held during the system call.
// Storing it drops the previous one, which ends the reports of an earlier picker.
std::string PageState::start_picker() {
    std::string nonce = random_nonce();
    std::lock_guard lock(mutex_);
    picker_nonce_ = nonce;
    return nonce;
}

void PageState::stop_picker() {
    std::lock_guard lock(mutex_);
    picker_nonce_.clear();
}

// An empty stored nonce means that no picker is active. Without the first test, a report with
// "nonce=" would match that state.
bool PageState::current_picker(std::string_view nonce) const {
    std::lock_guard lock(mutex_);
    return !picker_nonce_.empty() && nonce == picker_nonce_;
}

std::string random_nonce() {
    std::array<unsigned char, kNonceBytes> bytes{};
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked for, or -1 when a signal interrupts it, so the
    // loop goes on from the bytes already filled.
    while (filled < bytes.size()) {
        ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got > 0) filled += static_cast<std::size_t>(got);
    }
    std::string text;
    // Two digits per byte keep the length fixed: the byte 10 becomes "0a", not "a".
    for (unsigned char byte : bytes)
        text += fmt::format("{:02x}", byte);
    return text;
}

// The callbacks keep a plain pointer to the app, which must therefore outlive them. The page state
// and the download queue are held by shared pointers and live as long as a callback that uses
// them.
fw::PageHandlers page_handlers(fw::App& app, std::uint32_t page, std::shared_ptr<PageState> state, bool demo,
                               std::string label) {
    fw::App* owner = &app;
    auto destinations = std::make_shared<DownloadDestinations>();
    fw::PageHandlers handlers;
    handlers.new_window = [owner, page](const std::string& address) {
        auto url = fw::Url::parse_normalized(address);
        if (url && site(*url)) emit_page_event(*owner, kOpenLinkEvent, fw::json::array({page, url->text}));
    };
    if (demo) {
        // The action is only queued here, and the answer is given at once. Addresses are compared
        // exactly as they came, so another spelling of the base address is refused.
        handlers.navigation = [owner, label](const std::string& address) {
            auto url = fw::Url::parse(address);
            if (url && url->scheme == kDemoScheme) demo_action(*owner, label, *url);
            return address == "about:blank" || address == native::browser::demo_base_address();
        };
    } else {
        // The normalised form is needed because site() compares hosts in lower case. An unreadable
        // address is refused, and so is "about:blank", whose scheme is not a web one.
        handlers.navigation = [owner, page, state](const std::string& address) {
            auto url = fw::Url::parse_normalized(address);
            if (!url) return false;
            if (url->scheme == kNoteScheme) {
                note(*owner, page, *state, *url);
                return false;
            }
            return site(*url);
        };
    }
    handlers.download_started = [destinations](const std::string& address, const std::string& destination) {
        destinations->requested(address, destination);
    };
    handlers.download_finished = [owner, page, destinations](const std::string& address,
                                                             const std::optional<std::string>& reported,
                                                             bool succeeded) {
        // The queued destination is taken out even when the callback reports a path. Otherwise it
        // would stay behind and be given to the next download of the same address.
        auto queued = destinations->finished(address);
        const std::optional<std::string> path = reported ? reported : queued;
        // The size stays null when the download failed, no path is known or the file cannot be
        // measured. The error_code form keeps file_size from throwing inside the callback.
        fw::json size = nullptr;
        if (succeeded && path) {
            std::error_code error;
            auto bytes = std::filesystem::file_size(*path, error);
            if (!error) size = static_cast<std::uint64_t>(bytes);
        }
        emit_page_event(*owner, kDownloadEvent,
                        fw::json::array({page, download_file_name(path, address), succeeded, size}));
    };
    // The flag is ignored, so the location is reported on each call, whatever its value.
    handlers.load = [owner, page](const std::string& address, bool) {
        emit_page_event(*owner, kLocationEvent, fw::json::array({page, normalised(address)}));
    };
    return handlers;
}

} // namespace q0rv::browser
