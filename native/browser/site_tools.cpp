/*
 * Runs the tools a user starts for the site a page shows: importing, filling or forgetting a saved
 * login, importing preference cookies, and managing extensions. brisel_profile_action takes the
 * site origin once, refuses a profile other than the one attached to the view, and hands the
 * origin to the chosen tool. Modal dialogs let the page navigate or close in the meantime, so the
 * tools check the page again after them before going on. Logins pass as JSON text through the
 * keychain wrappers, keyed by profile and origin. Cookie import goes on after the call returns and
 * reloads the page at its end.
 */
#include "native/browser/site_tools.h"

#include "build_settings.h"
#include "native/browser/cookies.h"
#include "native/browser/extensions.h"
#include "native/browser/logins.h"
#include "native/browser/site_tools_dialogs.h"
#include "native/browser/site_tools_page.h"
#include "native/shell/keychain.h"

#include <fmt/format.h>
#include <glib-object.h>
#include <libsoup/soup.h>
#include <string>
#include <string_view>
#include <webkit2/webkit2.h>

namespace native::browser {

namespace {

constexpr std::string_view kNoSiteTitle = "Open an HTTPS site first";
constexpr std::string_view kNoSiteText = "Tab settings apply to the website currently open.";
constexpr std::string_view kOtherProfileTitle = "Site tools unavailable";
constexpr std::string_view kOtherProfileText = "This tab belongs to another brisel profile.";
constexpr std::string_view kSignInTitle = "Sign in to use saved logins";
constexpr std::string_view kSignInText = "Each brisel account has its own Keychain entries.";
constexpr std::string_view kCancel = "Cancel";

constexpr std::size_t kUuidLength = 36;

// A UUID in its 8-4-4-4-12 form of hexadecimal digits, in either case.
bool is_uuid(std::string_view text) {
    // The length is settled first: 8+4+4+4+12 digits and 4 dashes make 36, and the dashes then
    // fall at indexes 8, 13, 18 and 23.
    if (text.size() != kUuidLength) return false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const bool dash = at == 8 || at == 13 || at == 18 || at == 23;
        if (dash ? text[at] != '-' : !g_ascii_isxdigit(text[at])) return false;
    }
    return true;
}

// Whether the user chose the first button, the one that goes ahead.
bool confirmed(void* view, std::string title, std::string informative, std::string_view go_ahead) {
    AlertAnswer answer = site_tools_dialogs()->alert(
        view, Alert{std::move(title), std::move(informative), {std::string(go_ahead), std::string(kCancel)}, {}});
    // A dismissed alert leaves the button empty, which does not equal 0, so closing the window
    // counts as Cancel.
    return answer.button == 0u;
}

// After a dialog: the page is still open and still shows the site the tool started for.
bool still_on(void* view, const std::string& origin) {
    // An address without a site origin gives an empty optional, which equals no string, so a page
    // that moved to plain HTTP fails the check as well.
    return page_open(view) && site_origin(page_address(view)) == origin;
}

// Reads the chosen CSV, lets the user pick among the logins for this origin, and stores the picked
// one. Nothing is written to the keyring before the alert is confirmed.
void import_login(void* view, const std::string& profile, const std::string& origin) {
    auto file = site_tools_dialogs()->choose(view, "Select a password CSV for " + origin, false);
    if (!file || !page_open(view)) return;
    auto bytes = read_export(*file);
    // An unreadable or oversized file ends up as an empty list, so it gets the same message as a
    // file without a matching row.
    const std::vector<Login> logins = bytes ? matching_logins(*bytes, origin) : std::vector<Login>{};
    if (logins.empty()) {
        message(view, "No matching login", "Choose a CSV with URL, Username and Password columns for this HTTPS site.");
        return;
    }
    Alert choose{"Save login for " + origin,
                 "Choose the login to keep in your macOS Keychain for this Tandrel OS profile. This replaces its "
                 "saved login for the site.",
                 {"Save login", std::string(kCancel)},
                 {}};
    // One entry per login in the same order, since the answer's index is used on `logins`
    // directly. Usernames "ann", "" and "ann" show as "ann", "Unnamed login", "ann", and choice 2
    // is the third login. Skipping or merging entries here would save the wrong one.
    for (const Login& login : logins)
        choose.choices.push_back(login.username.empty() ? "Unnamed login" : login.username);
    AlertAnswer answer = site_tools_dialogs()->alert(view, choose);
    // The index is checked as well because the dialogs can be replaced, and another implementation
    // may answer with one outside the list.
    if (answer.button != 0u || answer.choice >= logins.size()) return;
    if (!still_on(view, origin)) return;
    const int status = save_login(profile, origin, login_json(logins[answer.choice]));
    message(view, status == kDesktopSessionOk ? "Login saved" : "Could not save login", origin);
}

// The password is read from the keyring only after the user has agreed and the page has been found
// still on the same site.
void fill_login(void* view, const std::string& profile, const std::string& origin) {
    if (!confirmed(view, "Fill saved login on " + origin, "", "Fill login")) return;
    if (!still_on(view, origin)) return;
    std::optional<std::string> data;
    if (read_login(profile, origin, data) != kDesktopSessionOk || !data) {
        message(view, "No saved login available", origin);
        return;
    }
    std::optional<Login> login = login_from_json(*data);
    if (!login) return;
    // The origin goes along as `site`, so the script can hold the form's target against the site
    // the user confirmed.
    call_page_function(
        view, kFillScript, {{"site", origin}, {"username", login->username}, {"password", login->password}},
        [view](bool filled) {
            if (!filled) message(view, "No matching login form", "Open the site\u2019s sign-in page and try again.");
        });
}

// The cookie stores still under way for one import; the page reloads when the last has ended.
struct CookieImport {
    std::size_t remaining = 0;
    std::string origin;
    // Weak, so a pending import does not keep a closed page alive.
    GWeakRef view;
};

// Runs once for each cookie, all of them sharing one CookieImport. The call that brings the count
// to zero reloads the page and frees the import; it must not be touched after that.
void on_cookie_added(GObject* source, GAsyncResult* result, gpointer data) {
    auto* import = static_cast<CookieImport*>(data);
    // The outcome is dropped: a cookie that could not be stored still counts as ended, or the
    // reload would never come.
    webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
    // With three cookies the count goes 2, 1, 0, and only the third call gets past this line.
    if (--import->remaining > 0) return;
    // Gives a strong reference, or null when the view is gone; the reference keeps the view alive
    // through the reload and is given back below.
    if (auto* view = static_cast<GObject*>(g_weak_ref_get(&import->view))) {
        if (still_on(view, import->origin)) reload_page(view);
        g_object_unref(view);
    }
    // GObject keeps track of the weak reference by its address, so it is cleared before the memory
    // is freed.
    g_weak_ref_clear(&import->view);
    delete import;
}

void import_cookies(void* view, const std::string& origin) {
    auto file = site_tools_dialogs()->choose(view, "Import site preferences (JSON cookie export)", false);
    if (!file || !page_open(view)) return;
    auto bytes = read_export(*file);
    const std::string host = page_host(view);
    const std::map<std::string, std::string> cookies =
        bytes ? preference_cookies(*bytes, host) : std::map<std::string, std::string>{};
    // Going on with no cookies would start no store, so no callback would ever free the import.
    if (cookies.empty()) {
        message(view, "No matching preference cookies",
                "Supported names: theme, locale, language, color_scheme and timezone. The domain must match this "
                "tab.");
        return;
    }
    if (!confirmed(view, fmt::format("Import {} preferences for {}?", cookies.size(), origin), "", "Import")) return;
    if (!still_on(view, origin)) return;
    WebKitCookieManager* manager =
        webkit_website_data_manager_get_cookie_manager(webkit_web_view_get_website_data_manager(WEBKIT_WEB_VIEW(view)));
    // The full count is set before the first store starts, so an early callback cannot take the
    // import for finished. It lives on the heap because the callbacks run after this function has
    // returned and the weak reference must stay at one address.
    auto* import = new CookieImport{cookies.size(), origin, {}};
    g_weak_ref_init(&import->view, view);
    for (const auto& [name, value] : cookies) {
        // No domain attribute: the cookie belongs to the page's host alone.
        SoupCookie* cookie = soup_cookie_new(name.c_str(), value.c_str(), host.c_str(), "/",
                                             static_cast<int>(kPreferenceLifetimeSeconds));
        soup_cookie_set_secure(cookie, true);
        // Scripts of the page can read the cookie, which a theme or language preference may need.
        soup_cookie_set_http_only(cookie, false);
        webkit_cookie_manager_add_cookie(manager, cookie, nullptr, on_cookie_added, import);
        soup_cookie_free(cookie);
    }
}

void forget_login(void* view, const std::string& profile, const std::string& origin) {
    // The login of the site the alert named goes, wherever the page went meanwhile; but not for a closed page.
    if (!confirmed(view, "Remove saved login for " + origin, "", "Remove login") || !page_open(view)) return;
    // A missing item has a title of its own, so forgetting a login that was never saved does not
    // read as a failure.
    const int status = remove_login(profile, origin);
    const char* title = status == kDesktopSessionOk         ? "Login removed"
                        : status == kDesktopSessionNotFound ? "No saved login"
                                                            : "Could not remove login";
    message(view, title, origin);
}

} // namespace

// Storing, reading and removing all build the service name here. Changing its form leaves logins
// saved under the old name out of reach.
std::string login_service(const std::string& profile) {
    return std::string(q0rv::build::kIdentifier) + ".brisel.login." + profile;
}

// Storing under the same service and account replaces the item's secret, so one item per profile and site remains.
// A new item is labelled with the site's origin.
int save_login(const std::string& profile, const std::string& origin, const std::string& data) {
    // The origin is passed twice, as the item's account and as its label.
    return native::keychain::store(login_service(profile), origin, origin, data);
}

int read_login(const std::string& profile, const std::string& origin, std::optional<std::string>& data) {
    const int status = native::keychain::read(login_service(profile), origin, data);
    // Success without data is turned into "not found", so a caller that sees kDesktopSessionOk can
    // rely on `data` holding a value.
    if (status == kDesktopSessionOk && !data) return kDesktopSessionNotFound;
    return status;
}

int remove_login(const std::string& profile, const std::string& origin) {
    return native::keychain::remove(login_service(profile), origin);
}

} // namespace native::browser

using namespace native::browser;

extern "C" void brisel_site_tools_attach(void* view, const char* profile) {
    // The view owns this copy of the profile and deletes it when the view goes or another profile
    // is attached.
    g_object_set_data_full(G_OBJECT(view), kProfileKey, new std::string(profile),
                           [](gpointer kept) { delete static_cast<std::string*>(kept); });
}

extern "C" void brisel_profile_action(void* view, const char* action_text, const char* profile_text) {
    const std::string_view action(action_text);
    const std::string profile(profile_text);
    // Declared before the view is first used and kept to the end of the call, across every modal
    // dialog below.
    const HeldPage held(view);
    std::optional<std::string> origin = site_origin(page_address(view));
    if (!origin) {
        message(view, kNoSiteTitle, kNoSiteText);
        return;
    }
    // One page never reads or fills the saved logins of a profile other than its own.
    const auto* own = static_cast<const std::string*>(g_object_get_data(G_OBJECT(view), kProfileKey));
    // A view that was never given a profile is refused just like one with a different profile.
    if (!own || *own != profile) {
        message(view, kOtherProfileTitle, kOtherProfileText);
        return;
    }
    // Extensions and cookies are handled before the UUID check because they use no keyring entry;
    // the login tools below are keyed by the profile and need a real one.
    if (action == "extensions") {
        extensions_tool(view, *origin);
        return;
    }
    if (action == "cookies") {
        import_cookies(view, *origin);
        return;
    }
    if (!is_uuid(profile)) {
        message(view, kSignInTitle, kSignInText);
        return;
    }
    if (action == "login-import")
        import_login(view, profile, *origin);
    else if (action == "autofill")
        fill_login(view, profile, *origin);
    else if (action == "forget-login")
        forget_login(view, profile, *origin);
}
