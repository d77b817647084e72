/*
 * Carries out the interface's browser commands. brisel_page reads the arguments, admits only calls
 * from the main window, then settles the actions that need no page (external browser, Downloads
 * folder) in the coroutine itself. The rest hop to the main thread, where on_page finds the page
 * by its label and creates it on the first navigate or demo. Waits for the user or for a snapshot
 * go to the blocking pool. Callback contexts and page state are handed to the native view together
 * with a function that frees them.
 */
#include "src/browser/page_command.h"

#include "framework/app.h"
#include "framework/args.h"
#include "framework/downloads.h"
#include "framework/main_thread.h"
#include "framework/runtime.h"
#include "framework/url.h"
#include "native/browser/comment_bar.h"
#include "native/browser/demo.h"
#include "native/browser/extensions.h"
#include "native/browser/http_status.h"
#include "native/browser/page_view.h"
#include "native/browser/site_tools.h"
#include "native/browser/tools_panel.h"
#include "native/computer/launcher.h"
#include "src/browser/demo_page.h"
#include "src/browser/page_arguments.h"
#include "src/browser/page_events.h"
#include "src/browser/page_handlers.h"
#include "src/browser/page_scripts.h"
#include "src/browser/profiles.h"
#include "src/browser/site.h"
#include "src/shell/main_window.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>

namespace q0rv::browser {

namespace {

constexpr const char* kStateKey = "brisel-page-state";
constexpr std::string_view kScreenshotPrefix = "Tandrel OS ";
// The engine answers a snapshot in well under a second; a page that never does counts as a failed capture.
constexpr auto kSnapshotWait = std::chrono::seconds(30);
constexpr const char* kOrbFolder = "comment-orb";
// The comment bar draws the orb from this picture (the folder holds no web-drawn orb page for the bar).
constexpr const char* kOrbImage = "assets/orb-textures/orb-reference-2026-10-22.png";
constexpr std::string_view kNoHandler = "No application is set up to open {}.";

std::mutex external_mutex;
ExternalBrowser installed_external; // guarded by external_mutex

struct FreeText {
    void operator()(char* text) const { std::free(text); }
};
using NativeText = std::unique_ptr<char, FreeText>;

// The launcher may hand back an allocated message, which NativeText takes over at once so that
// each return path frees it. Its text is used only for an outright failure; a failure without a
// message, or another outcome, reports that no handler is set up.
fw::Result<> open_with_desktop(const std::string& address) {
    char* raw_error = nullptr;
    const std::int32_t outcome = quorv_launcher_open(address.c_str(), &raw_error);
    NativeText error(raw_error);
    if (outcome == kLauncherOpened) return {};
    if (outcome == kLauncherFailed && error) return fw::fail(std::string(error.get()));
    return fw::fail(fmt::format(fmt::runtime(kNoHandler), address));
}

// Works on a copy so that the mutex is not held while a dialog waits or a browser starts. The two
// parts are filled in separately, so an installed opener can go with the default dialog and the
// other way round.
ExternalBrowser external_browser() {
    std::lock_guard lock(external_mutex);
    ExternalBrowser external = installed_external;
    if (!external.open) external.open = open_with_desktop;
    if (!external.prompter)
        external.prompter =
            std::make_shared<ZenityPrompter>(std::filesystem::path(ZenityPrompter::kProgram), std::string(kOpenLabel));
    return external;
}

// Parses a web address and requires a plain web site.
fw::Result<fw::Url> web_site(std::string_view text, std::string_view refusal) {
    // Text that does not parse returns the parser's own error; the given refusal is for addresses
    // that parse but are not a plain site.
    fw::Url url = TRY(fw::Url::parse_normalized(text));
    if (!site(url)) return fw::fail(std::string(refusal));
    return url;
}

std::string host_text(const fw::Url& url) {
    const std::string host = url.host.value_or("");
    // A colon in the host marks an IPv6 address, which is shown in brackets as in a URL: ::1
    // becomes [::1], while example.com stays as it is.
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The user's answer; the dialog blocks the calling thread, so this runs on the blocking pool.
auto ask_open(std::string host) {
    // The host is moved into the lambda because it runs later on another thread and must not refer
    // to the caller's string.
    return [host = std::move(host)]() -> bool {
        return external_browser().prompter->confirm(kOpenInBrowserTitle, open_in_browser_message(host));
    };
}

// The view's attached data is a plain pointer, so this small heap object carries the shared
// pointer. The page handlers hold the same state, which therefore lasts until both have let go.
struct StateHolder {
    std::shared_ptr<PageState> state;
};

std::shared_ptr<PageState> state_of(void* view) {
    auto* holder = static_cast<StateHolder*>(brisel_view_attached(view, kStateKey));
    return holder ? holder->state : nullptr;
}

void evaluate(void* view, const std::string& script) {
    brisel_view_evaluate(view, script.c_str(), std::string(kScriptWorld).c_str());
}

// The comment bar's orb picture, read once from the application's resources; empty when it is not there.
const std::string& orb_image(fw::App& app) {
    // The static is filled on the first call and kept for the life of the process. A failed read
    // is kept too, as an empty picture, so a file that appears later is not picked up.
    static const std::string image = [&app] {
        std::ifstream file(app.resource_dir() / kOrbFolder / kOrbImage, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }();
    return image;
}

// Creates the page for "navigate": an empty page at its frame with its profile's store, then the status observer,
// then the first navigation; for "demo" (no address) the demonstration page instead. Main thread.
fw::Result<fw::json> create_page(fw::Call& call, const PageArguments& args, const std::string& label,
                                 const std::optional<fw::Url>& address) {
    fw::App& app = call.webview->app();
    const std::string profile = args.profile.value_or("");
    // The profile is later passed on as a C string, which would end at an embedded NUL and name a
    // different profile than the one checked here.
    if (has_nul(profile)) return fw::fail(std::string(kInvalidProfile));
    const std::optional<std::filesystem::path> folder = TRY(profile_folder(app.context().identifier, profile));
    if (folder) {
        // A folder that already exists is no error, so opening a second page with the same profile
        // passes.
        std::error_code error;
        std::filesystem::create_directories(*folder, error);
        if (error) return fw::fail(std::string(kCouldNotCreateProfile));
    }
    std::shared_ptr<fw::Window> window = TRY(call.webview->window());

    auto state = std::make_shared<PageState>();
    fw::PageWebviewConfig config;
    config.window_label = window->label();
    config.label = label;
    // No first load of its own: a refused "about:blank" still under way could cancel the real first navigation.
    config.url.clear();
    config.bounds = fw::Bounds{args.frame.x, args.frame.y, args.frame.width, args.frame.height};
    config.data_folder = folder;
    // The fourth argument is true for the demonstration page, which is recognised by having no
    // address.
    config.handlers = page_handlers(app, args.id, state, !address, label);
    std::shared_ptr<fw::Webview> page = TRY(app.add_page_webview(config));
    void* view = page->platform_view();
    if (!view) return fw::fail("The page's web view is no longer available.");
    // The holder now belongs to the view and is freed by the function passed with it. It has to be
    // attached before loading, as state_of finds the picker state through it.
    brisel_view_attach(view, kStateKey, new StateHolder{state},
                       [](void* holder) { delete static_cast<StateHolder*>(holder); });
    brisel_site_tools_attach(view, profile.c_str());
    // The demonstration page returns before the status observer is set, so it reports no HTTP
    // status.
    if (!address) {
        brisel_demo_load(view, demo_html().c_str());
        return fw::json(nullptr);
    }
    // Observing starts before the load so that the first response is not missed. The context is on
    // the heap because reports arrive after this function has returned; release_comment deletes
    // it.
    brisel_observe_http_status(view, new PageCallbackContext{call.webview, args.id}, send_http_status, release_comment);
    brisel_view_load(view, address->text.c_str());
    return fw::json(nullptr);
}

// Every action on a page, run on the main thread, which owns the page.
fw::Result<fw::json> on_page(fw::Call& call, const PageArguments& args, const std::optional<fw::Url>& address) {
    fw::App& app = call.webview->app();
    const std::string label = page_label(args.id);
    std::shared_ptr<fw::Webview> page = app.webview(label);
    const std::string& action = args.action;
    if (action == "navigate" || action == "demo") {
        // Frame and profile count only at creation. For a page that exists, navigating changes the
        // address alone.
        if (!page) return create_page(call, args, label, address);
        brisel_view_load(page->platform_view(), address ? address->text.c_str() : "about:blank");
        return fw::json(nullptr);
    }
    // An action for a page that is not there has nothing to do, whatever its name.
    if (!page || !page->platform_view()) return fw::json(nullptr);
    void* view = page->platform_view();

    if (action == "show") {
        // The frame is set first so that the page does not appear for a moment at its old place.
        TRY(app.set_webview_bounds(label, fw::Bounds{args.frame.x, args.frame.y, args.frame.width, args.frame.height}));
        brisel_view_set_visible(view, true);
    } else if (action == "hide") {
        brisel_tools_hide(view);
        brisel_comment_hide(view);
        brisel_view_set_visible(view, false);
    } else if (action == "close") {
        // Closing comes last because the three calls before it still need the view.
        brisel_tools_hide(view);
        brisel_comment_hide(view);
        brisel_stop_observing_http_status(view);
        TRY(app.close_webview(label));
    } else if (action == "cancel") {
        brisel_comment_hide(view);
        // Both sides of the picker are stopped: the state kept here and the script in the page.
        // The optional call does nothing when the page has no picker.
        if (std::shared_ptr<PageState> state = state_of(view)) state->stop_picker();
        evaluate(view, "window.__briselPicker?.abort()");
    } else if (action == "back") {
        evaluate(view, "history.back()");
    } else if (action == "forward") {
        evaluate(view, "history.forward()");
    } else if (action == "reload") {
        brisel_view_reload(view);
    } else if (action == "print") {
        brisel_view_print(view);
    } else if (action == "clear") {
        brisel_view_clear_data(view);
    } else if (action == "zoom") {
        // The factor is parsed before the view is touched, so a refused value leaves the current
        // zoom in place.
        brisel_view_set_zoom(view, TRY(parse_zoom(args.value)));
    } else if (action == "find") {
        // script_literal adds the quotes and escapes, so the search text stays one argument even
        // when it contains quotes or backslashes.
        evaluate(view, fmt::format("window.find({})", script_literal(args.value)));
    } else if (action == "point-text") {
        evaluate(view, fmt::format("window.__briselPicker?.pointToText({})", script_literal(args.value)));
    } else if (action == "replace") {
        evaluate(view, replace_script(script_literal(args.value)));
    } else if (action == "annotate") {
        std::shared_ptr<PageState> state = state_of(view);
        if (!state) return fw::json(nullptr);
        // The script is built from what start_picker returns, so without state there is nothing to
        // run and the answer is null.
        evaluate(view, picker_script(state->start_picker()));
    } else if (action == "extensions-status") {
        // This context lives on the stack and no release function goes with it, so it is valid
        // only for callbacks made before brisel_extensions_status returns. The other callbacks
        // here get a heap context.
        PageCallbackContext lent{call.webview, args.id};
        brisel_extensions_status(view, &lent, send_extensions_status);
    } else if (action == "extensions" || action == "cookies" || action == "login-import" || action == "autofill" ||
               action == "forget-login") {
        // The value crosses over as a C string, and a NUL inside it would silently cut it short.
        if (has_nul(args.value)) return fw::fail(std::string(kInvalidProfileValue));
        brisel_profile_action(view, action.c_str(), args.value.c_str());
    } else if (action == "comment") {
        // Parsing comes before the context is allocated, so a refused point leaves nothing to
        // free.
        const auto [x, y] = TRY(parse_annotation_point(args.value));
        const std::string& orb = orb_image(app);
        // The picture is passed with its length because PNG data contains zero bytes; a missing
        // picture arrives with length 0.
        brisel_comment_show(view, new PageCallbackContext{call.webview, args.id},
                            reinterpret_cast<const std::uint8_t*>(orb.data()), orb.size(), send_comment,
                            release_comment, x, y);
    } else if (action == "tools-show") {
        if (has_nul(args.value)) return fw::fail(std::string(kInvalidToolsModel));
        brisel_tools_show(view, args.value.c_str(), new PageCallbackContext{call.webview, args.id}, send_tools_action,
                          release_comment);
    } else if (action == "tools-hide") {
        brisel_tools_hide(view);
    } else {
        return fw::fail(std::string(kUnknownAction));
    }
    return fw::json(nullptr);
}

// Milliseconds since 1970 for the screenshot's name.
fw::Result<std::uint64_t> milliseconds_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // Checked before the cast, which would turn a negative count into a huge unsigned number.
    if (since.count() < 0) return fw::fail("The system clock is set before 1970.");
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

using Written = std::shared_ptr<std::promise<bool>>;

// The picture of the page goes into the Downloads folder as a file of its own, reported as a download.
asio::awaitable<fw::Result<fw::json>> screenshot(fw::Call& call, const PageArguments& args) {
    // Goes back and forth between threads: the main thread looks up the page and starts the
    // capture, the pool waits for the result, and the coroutine then checks the file and reports
    // it.
    fw::App& app = call.webview->app();
    const std::string label = page_label(args.id);
    // A missing page answers null whatever else could fail, so the page is looked up before anything is resolved.
    const bool exists = fw::run_on_main_sync([&app, &label] { return app.webview(label) != nullptr; });
    if (!exists) co_return fw::json(nullptr);
    const std::filesystem::path folder = CO_TRY(fw::downloads_folder());
    const std::uint64_t stamp = CO_TRY(milliseconds_now());
    const std::string name = fmt::format("{}{}.png", kScreenshotPrefix, stamp);
    const std::filesystem::path path = folder / name;

    // The promise is shared between this coroutine and the callback's context. If the wait gives
    // up after 30 seconds, a late callback still has a live promise to set, and its unique_ptr
    // then frees the context.
    auto written = std::make_shared<std::promise<bool>>();
    std::future<bool> answer = written->get_future();
    const bool started = fw::run_on_main_sync([&app, &label, &path, written]() -> bool {
        // Looked up again because the page may have been closed since the first check; in that
        // case the answer is null, not an error.
        std::shared_ptr<fw::Webview> page = app.webview(label);
        if (!page || !page->platform_view()) return false;
        brisel_view_snapshot_png(
            page->platform_view(), path.c_str(),
            [](void* context, bool done) {
                std::unique_ptr<Written> promise(static_cast<Written*>(context));
                (*promise)->set_value(done);
            },
            new Written(written));
        return true;
    });
    if (!started) co_return fw::json(nullptr);

    // A future can only be moved, so the shared pointer is what makes this lambda copyable.
    // Testing for readiness first matters, since get alone would wait without limit.
    auto wait = [answer = std::make_shared<std::future<bool>>(std::move(answer))]() -> bool {
        return answer->wait_for(kSnapshotWait) == std::future_status::ready && answer->get();
    };
    const bool done = co_await app.runtime().blocking(std::move(wait));
    std::error_code error;
    // A reported success is not enough: the file must also be on disk, or the capture counts as
    // cancelled.
    if (!done || !std::filesystem::is_regular_file(path, error)) co_return fw::fail(std::string(kScreenshotCancelled));
    const auto size = std::filesystem::file_size(path, error);
    // The event lists page, name, success and size. A size that cannot be read is sent as null,
    // because file_size returns a meaningless maximum on error.
    emit_page_event(app, kDownloadEvent,
                    fw::json::array({args.id, name, true, error ? fw::json(nullptr) : fw::json(size)}));
    co_return fw::json(nullptr);
}

asio::awaitable<fw::Result<fw::json>> brisel_page(fw::Call& call) {
    // Arguments are read before the window is checked, so a malformed call gets the argument
    // message whichever window sent it.
    const PageArguments args = CO_TRY(read_page_arguments(call));
    if (call.webview->label() != kMainLabel) co_return fw::fail(std::string(kNotFromDesktop));
    const std::string& action = args.action;

    if (action == "open-external" || action == "confirm-open-external") {
        const fw::Url url = CO_TRY(web_site(args.value, kEnterWebAddress));
        // Taken before the question is asked, so the opener used afterwards is the one installed
        // at this point, even if another is installed while the dialog is up.
        ExternalBrowser external = external_browser();
        if (action == "confirm-open-external") {
            auto ask = ask_open(host_text(url));
            const bool open = co_await call.webview->app().runtime().blocking(std::move(ask));
            if (!open) co_return fw::json(nullptr);
        }
        CO_TRY(external.open(url.text));
        co_return fw::json(nullptr);
    }
    if (action == "open-downloads") {
        const std::filesystem::path folder = CO_TRY(fw::downloads_folder());
        // A null result means the folder was opened; otherwise it is the error text, freed by
        // NativeText.
        NativeText error(brisel_open_folder(folder.c_str()));
        if (error) co_return fw::fail(std::string(error.get()));
        co_return fw::json(nullptr);
    }

    // Stays empty for every action but navigate; on_page reads an empty address as the
    // demonstration page when it creates one.
    std::optional<fw::Url> address;
    if (action == "navigate") address = CO_TRY(web_site(args.value, kEnterWebAddress));
    if (action == "screenshot") co_return co_await screenshot(call, args);
    // The references stay valid because this call returns only after on_page has finished on the
    // main thread.
    co_return fw::run_on_main_sync([&call, &args, &address] { return on_page(call, args, address); });
}

asio::awaitable<fw::Result<fw::json>> confirm_external_browser(fw::Call& call) {
    fw::Args args(call);
    const fw::Url given = CO_TRY(args.url("url"));
    auto url = fw::Url::parse_normalized(given.text);
    // A wrong window and an unsuitable address get the same refusal, before any dialog appears.
    if (call.webview->label() != kMainLabel || !url || !site(*url))
        co_return fw::fail(std::string(kConfirmNotFromDesktop));
    auto ask = ask_open(host_text(*url));
    const bool open = co_await call.webview->app().runtime().blocking(std::move(ask));
    // Only the answer goes back, as true or false; nothing is opened here.
    co_return fw::json(open);
}

} // namespace

void install_external_browser(ExternalBrowser external) {
    // Replaces both parts for later calls; a call that has already taken its copy carries on with
    // that one.
    std::lock_guard lock(external_mutex);
    installed_external = std::move(external);
}

std::string open_in_browser_message(std::string_view host) {
    return fmt::format("Open {} in your default browser.", host);
}

std::vector<CommandRow> browser_commands() {
    return {
        {"brisel_page", AsyncCommand(brisel_page)},
        {"confirm_external_browser", AsyncCommand(confirm_external_browser)},
    };
}

} // namespace q0rv::browser
