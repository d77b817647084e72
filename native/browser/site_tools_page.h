#pragma once
// What the site tools do to a page's web view: run a script of the program with values as arguments, write the
// demonstration page's status line, and reload the page. Main thread only; `view` is the page's WebKitWebView.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace native::browser {

// The script world of the program's scripts, apart from the page's own scripts.
inline constexpr const char* kToolsWorld = "brisel";

// The keys under which a page's web view keeps the site tools' state.
inline constexpr const char* kDemoHtmlKey = "brisel-demo-html";
inline constexpr const char* kSampleLoginKey = "brisel-sample-login";
inline constexpr const char* kProfileKey = "brisel-profile";

// Runs `body` as an async function of the named string arguments in the page's main frame. `done` gets true only
// when the function answered the boolean true; an error, a refusal or any other answer gives false. It runs later,
// on the main thread, and is dropped unrun when the view goes first.
void call_page_function(void* view, const char* body, const std::map<std::string, std::string>& arguments,
                        std::function<void(bool)> done);

// Fire and forget: document.querySelector('output').textContent = text.
void write_status(void* view, const std::string& text);

// The address the page shows now ("" before its first load).
std::string page_address(void* view);

// The host of the address the page shows now, in lower case ("" when it has none).
std::string page_host(void* view);

// Whether the page is still open. Closing a page takes its view out of its window; a reference held on the view
// keeps the object, not the page.
bool page_open(void* view);

// A reference on the page's view for as long as a site tool runs: its dialogs run a nested main loop, in which the
// page may be closed, and the tool must still be able to ask the view whether it is open.
class HeldPage {
public:
    explicit HeldPage(void* view);
    ~HeldPage();
    HeldPage(const HeldPage&) = delete;
    HeldPage& operator=(const HeldPage&) = delete;

private:
    void* view_;
};

// Shows an alert with only the default button.
void message(void* view, std::string_view title, std::string_view informative);

// The demonstration page loads its kept HTML again under its base address (a plain reload of HTML loaded under a
// base address comes back empty); every other page reloads.
void reload_page(void* view);

} // namespace native::browser
