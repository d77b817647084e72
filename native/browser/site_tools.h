#pragma once
// The site tools of an in-app browser page: saved logins, preference cookies and web extensions for the web site the
// page shows. Main thread only; `view` is the page's WebKitWebView and strings are borrowed for the call.

#ifdef __cplusplus
#include <optional>
#include <string>
extern "C" {
#endif

// Remembers the profile the page was created with: a site tool acts for that profile alone.
void brisel_site_tools_attach(void* view, const char* profile);

// "autofill", "login-import" or "forget-login" for the site the page shows, with the page owner's profile
// identifier. All interaction is modal; the call returns when the modal part is done.
void brisel_profile_action(void* view, const char* action, const char* profile);

#ifdef __cplusplus
}

namespace native::browser {
// The keyring's service name of a profile's saved logins: the application identifier, ".brisel.login.", the profile.
std::string login_service(const std::string& profile);
// Saved-login keyring operations, answering statuses in the numbering of native/shell/keychain.h.
int save_login(const std::string& profile, const std::string& origin, const std::string& data);
int read_login(const std::string& profile, const std::string& origin, std::optional<std::string>& data);
int remove_login(const std::string& profile, const std::string& origin);
} // namespace native::browser
#endif
