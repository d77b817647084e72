// The site tools of in-app browser pages in the real window under X: the guest-login demonstration page, saved
// logins in the session's keyring, preference cookies and web extensions, with every dialog answered by a script.

#include "build_settings.h"
#include "interface_files.h"
#include "native/browser/demo.h"
#include "native/browser/site_tools.h"
#include "native/browser/site_tools_dialogs.h"
#include "native/browser/site_tools_page.h"
#include "src/browser/demo_page.h"
#include "src/browser/page_command.h"
#include "src/shell/permissions.h"
#include "tests/support/gui.h"

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsecret/secret.h>
#include <libsoup/soup.h>
#include <map>
#include <unistd.h>
#include <webkit2/webkit2.h>

namespace {

using fw::json;
using native::browser::Alert;
using native::browser::AlertAnswer;
using testing_support::eval_page;
using testing_support::page_invoke;
using testing_support::pump_until;

constexpr const char* kProfileA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kProfileB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Answers the site tools' dialogs from a script and keeps every alert and chooser title. Alerts with buttons take
// the answers in order (one the script has no answer for is dismissed); an alert with just its "OK" takes none. A
// chooser without an answer is cancelled. `meanwhile` runs while the `meanwhile_at`-th dialog (counted from 1) is up,
// as anything the main loop runs while a real dialog waits for the user.
class ScriptedDialogs final : public native::browser::SiteToolsDialogs {
public:
    AlertAnswer alert(void*, const Alert& alert) override {
        alerts.push_back(alert);
        while_up();
        if (alert.buttons.empty()) return AlertAnswer{0, 0};
        if (answers.empty()) return {};
        AlertAnswer answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::optional<std::filesystem::path> choose(void*, const std::string& title, bool folders) override {
        choosers.push_back({title, folders});
        while_up();
        if (files.empty()) return std::nullopt;
        auto file = files.front();
        files.pop_front();
        return file;
    }
    std::deque<AlertAnswer> answers;
    std::deque<std::optional<std::filesystem::path>> files;
    std::vector<Alert> alerts;
    std::vector<std::pair<std::string, bool>> choosers;
    std::function<void()> meanwhile;
    std::size_t meanwhile_at = 0;

private:
    void while_up() {
        if (meanwhile && alerts.size() + choosers.size() == meanwhile_at) std::exchange(meanwhile, nullptr)();
    }
};

std::shared_ptr<ScriptedDialogs> scripted_dialogs() {
    auto dialogs = std::make_shared<ScriptedDialogs>();
    native::browser::install_site_tools_dialogs(dialogs);
    return dialogs;
}

AlertAnswer choose_button(std::size_t button, std::size_t choice = 0) {
    return AlertAnswer{button, choice};
}

Alert message(std::string title, std::string informative) {
    return Alert{std::move(title), std::move(informative), {}, {}};
}

// Website data of every page stays in this test's own folders.
struct Folders {
    Folders() {
        root = std::filesystem::temp_directory_path() / fmt::format("site-tools-window-{}", getpid());
        std::filesystem::remove_all(root);
        for (const char* name : {"config", "data", "cache", "files"})
            std::filesystem::create_directories(root / name);
        setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    }
    // The web views' helper processes may still write or remove their website data as the program ends: what
    // they change while the folder is removed is removed again, and nothing of it may end the program.
    ~Folders() {
        std::error_code ignored;
        for (int attempt = 0; attempt < 5 && std::filesystem::exists(root, ignored); ++attempt)
            std::filesystem::remove_all(root, ignored);
    }
    std::filesystem::path root;
};
const Folders folders;

std::filesystem::path write_file(const std::string& name, const std::string& content) {
    std::filesystem::path path = folders.root / "files" / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

const json kOk = json{{"ok", nullptr}};

std::string label(std::uint32_t id) {
    return fmt::format("brisel-page-{}", id);
}

json page(fw::App& app, std::uint32_t id, const std::string& action, const std::string& value = "",
          json profile = nullptr) {
    json arguments = {{"id", id}, {"action", action}, {"value", value}, {"bounds", {10, 20, 500, 500}}};
    if (!profile.is_null()) arguments["profile"] = profile;
    return page_invoke(app, "main", "brisel_page", arguments);
}

void* view_of(fw::App& app, std::uint32_t id) {
    std::shared_ptr<fw::Webview> found = app.webview(label(id));
    return found ? found->platform_view() : nullptr;
}

// Runs `body` in the page and compares what it returns, waiting for the page to get there.
bool page_reaches(fw::App& app, std::uint32_t id, const std::string& body, const json& expected) {
    return pump_until([&] {
        auto now = eval_page(app, label(id), body);
        return now && *now == expected;
    });
}

std::string in_page(fw::App& app, std::uint32_t id, const std::string& body) {
    auto now = eval_page(app, label(id), body);
    return now ? now->dump() : now.error();
}

void run(const std::function<void(fw::App&)>& drive) {
    fw::Context context = testing_support::gui_context(q0rv_embedded_files(), *q0rv::built_in_permissions());
    testing_support::run_gui(testing_support::gui_builder(q0rv::browser::browser_commands()), std::move(context), drive,
                             std::chrono::seconds(240));
}

constexpr const char* kStatus = "return document.querySelector('output').textContent";
constexpr const char* kFields = "return [document.getElementById('username').value, "
                                "document.getElementById('password').value]";

void click(fw::App& app, std::uint32_t id, const std::string& element) {
    ASSERT_TRUE(eval_page(app, label(id), fmt::format("document.getElementById('{}').click(); return true", element)));
}

// Shows `html` in the page as the document of `base`.
// The document before is marked, so the wait ends only once the new one is there, also at the same address.
void show_html(fw::App& app, std::uint32_t id, const std::string& html, const std::string& base) {
    (void)eval_page(app, label(id), "window.__replaced = true; return true");
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view_of(app, id)), html.c_str(), base.c_str());
    ASSERT_TRUE(testing_support::wait_for_address(app, label(id), base));
    ASSERT_TRUE(
        page_reaches(app, id, "return window.__replaced === undefined && document.readyState === 'complete'", true));
}

// Creates a page of the profile at `base` showing `html`.
void open_page(fw::App& app, std::uint32_t id, const char* profile, const std::string& html, const std::string& base) {
    ASSERT_EQ(page(app, id, "navigate", base, profile), kOk);
    // The address never resolves, so the page's first load ends by failing; that failure is awaited. Stopping
    // a page's first load this early leaves the view reporting a load under way.
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view_of(app, id))); }));
    show_html(app, id, html, base);
}

// Every item with the two attributes, whatever schema it was stored under.
const SecretSchema kAnyItem = {
    "any",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

// The stored login of a profile and site, found by the keyring's own attributes.
std::optional<std::string> stored_login(const std::string& profile, const std::string& origin) {
    const std::string service = fmt::format("{}.brisel.login.{}", q0rv::build::kIdentifier, profile);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(&kAnyItem, nullptr, &error, "service", service.c_str(), "account",
                                                origin.c_str(), nullptr);
    if (error) g_error_free(error);
    if (!secret) return std::nullopt;
    std::string text(secret);
    secret_password_free(secret);
    return text;
}

int stored_items(const std::string& profile, const std::string& origin) {
    const std::string service = fmt::format("{}.brisel.login.{}", q0rv::build::kIdentifier, profile);
    GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(query, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(query, const_cast<char*>("account"), const_cast<char*>(origin.c_str()));
    GList* items = secret_password_searchv_sync(&kAnyItem, query, SECRET_SEARCH_ALL, nullptr, nullptr);
    g_hash_table_unref(query);
    const int count = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return count;
}

constexpr const char* kSignInForm = "<form method=post action=/session><input id=user autocomplete=username>"
                                    "<input id=pass type=password autocomplete=current-password>"
                                    "<button>Sign in</button></form>";
constexpr const char* kFormFields = "return [document.getElementById('user').value, "
                                    "document.getElementById('pass').value]";

TEST(SiteToolsWindow, LoginsImportFillAndForgetInTheKeyringOfThePagesProfile) {
    run([&](fw::App& app) {
        ASSERT_TRUE(testing_support::wait_loaded(app, "main"));
        auto dialogs = scripted_dialogs();
        const std::string base = "https://login.invalid/account/";
        const std::string origin = "https://login.invalid";
        open_page(app, 2, kProfileA, kSignInForm, base);
        const auto csv = write_file("passwords.csv", "name,url,username,password\r\n"
                                                     "a,https://login.invalid/,ann,\"first, \"\"one\"\"\"\r\n"
                                                     "b,https://www.login.invalid/,ann,www\r\n"
                                                     "c,https://LOGIN.invalid/deeper,ann,second\r\n");

        // Cancel writes nothing.
        dialogs->files = {csv};
        dialogs->answers = {choose_button(1, 1)};
        ASSERT_EQ(page(app, 2, "login-import", kProfileA), kOk);
        ASSERT_EQ(dialogs->choosers.size(), 1u);
        EXPECT_EQ(dialogs->choosers[0], std::make_pair(std::string("Select a password CSV for ") + origin, false));
        ASSERT_EQ(dialogs->alerts.size(), 1u);
        EXPECT_EQ(dialogs->alerts[0].title, "Save login for " + origin);
        EXPECT_EQ(dialogs->alerts[0].choices, (std::vector<std::string>{"ann", "ann"}));
        EXPECT_EQ(dialogs->alerts[0].buttons, (std::vector<std::string>{"Save login", "Cancel"}));
        EXPECT_EQ(stored_login(kProfileA, origin), std::nullopt);

        // The second of two equal names is the second row; a second import replaces the first.
        for (auto [choice, password] : {std::pair<std::size_t, const char*>{1, "second"}, {0, "first, \"one\""}}) {
            dialogs->alerts.clear();
            dialogs->files = {csv};
            dialogs->answers = {choose_button(0, choice)};
            ASSERT_EQ(page(app, 2, "login-import", kProfileA), kOk);
            ASSERT_EQ(dialogs->alerts.size(), 2u);
            EXPECT_EQ(dialogs->alerts[1], message("Login saved", origin));
            EXPECT_EQ(stored_login(kProfileA, origin), json({{"username", "ann"}, {"password", password}}).dump());
            EXPECT_EQ(stored_items(kProfileA, origin), 1);
        }
        EXPECT_EQ(stored_login(kProfileB, origin), std::nullopt);

        // A file without a row for the site, and a cancelled chooser.
        dialogs->alerts.clear();
        dialogs->files = {write_file("other.csv", "url,username,password\nhttps://other.invalid/,x,y\n"), std::nullopt};
        ASSERT_EQ(page(app, 2, "login-import", kProfileA), kOk);
        ASSERT_EQ(page(app, 2, "login-import", kProfileA), kOk);
        ASSERT_EQ(dialogs->alerts.size(), 1u);
        EXPECT_EQ(dialogs->alerts[0].title, "No matching login");

        // Another profile's value on this page is refused before anything is read.
        dialogs->alerts.clear();
        ASSERT_EQ(page(app, 2, "autofill", kProfileB), kOk);
        ASSERT_EQ(dialogs->alerts.size(), 1u);
        EXPECT_EQ(dialogs->alerts[0], message("Site tools unavailable", "This tab belongs to another brisel profile."));

        // Filling: declined, then accepted.
        dialogs->alerts.clear();
        dialogs->answers = {choose_button(1), choose_button(0)};
        ASSERT_EQ(page(app, 2, "autofill", kProfileA), kOk);
        ASSERT_EQ(page(app, 2, "autofill", kProfileA), kOk);
        EXPECT_TRUE(page_reaches(app, 2, kFormFields, json{"ann", "first, \"one\""})) << in_page(app, 2, kFormFields);
        ASSERT_EQ(dialogs->alerts.size(), 2u);
        EXPECT_EQ(dialogs->alerts[1].title, "Fill saved login on " + origin);
        EXPECT_EQ(dialogs->alerts[1].buttons, (std::vector<std::string>{"Fill login", "Cancel"}));

        // Forms the fill refuses: two password fields, a new password, a form posting elsewhere, no form.
        const char* refused_forms[] = {
            "<form><input id=user><input id=pass type=password><input type=password></form>",
            "<form><input id=user><input id=pass type=password autocomplete=new-password></form>",
            "<form action='https://elsewhere.invalid/login'><input id=user><input id=pass type=password></form>",
            "<input id=user><input id=pass type=password>",
        };
        for (const char* form : refused_forms) {
            show_html(app, 2, form, base);
            dialogs->alerts.clear();
            dialogs->answers = {choose_button(0)};
            ASSERT_EQ(page(app, 2, "autofill", kProfileA), kOk);
            EXPECT_TRUE(pump_until([&] { return dialogs->alerts.size() == 2; }))
                << form << " " << (dialogs->alerts.empty() ? "" : dialogs->alerts.back().title) << " "
                << dialogs->alerts.size() << " " << in_page(app, 2, "return location.href");
            if (dialogs->alerts.size() == 2) {
                EXPECT_EQ(dialogs->alerts[1],
                          message("No matching login form", "Open the site\u2019s sign-in page and try again."));
            }
            EXPECT_EQ(in_page(app, 2, "return document.getElementById('pass').value"), "\"\"") << form;
        }

        // Forgetting: declined, removed, then nothing left to remove or fill.
        dialogs->alerts.clear();
        dialogs->answers = {choose_button(1), choose_button(0), choose_button(0), choose_button(0)};
        ASSERT_EQ(page(app, 2, "forget-login", kProfileA), kOk);
        EXPECT_TRUE(stored_login(kProfileA, origin));
        ASSERT_EQ(page(app, 2, "forget-login", kProfileA), kOk);
        ASSERT_EQ(page(app, 2, "forget-login", kProfileA), kOk);
        ASSERT_EQ(page(app, 2, "autofill", kProfileA), kOk);
        ASSERT_EQ(dialogs->alerts.size(), 7u);
        EXPECT_EQ(dialogs->alerts[0].title, "Remove saved login for " + origin);
        EXPECT_EQ(dialogs->alerts[2], message("Login removed", origin));
        EXPECT_EQ(dialogs->alerts[4], message("No saved login", origin));
        EXPECT_EQ(dialogs->alerts[6], message("No saved login available", origin));
        EXPECT_EQ(stored_login(kProfileA, origin), std::nullopt);
    });
}

// The page's cookies for an address, as its own cookie manager reports them: name=value pairs.
std::map<std::string, std::string> page_cookies(fw::App& app, std::uint32_t id, const std::string& address) {
    struct Answer {
        bool done = false;
        std::map<std::string, std::string> cookies;
    } answer;
    WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(
        webkit_web_view_get_website_data_manager(WEBKIT_WEB_VIEW(view_of(app, id))));
    webkit_cookie_manager_get_cookies(
        manager, address.c_str(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* answer = static_cast<Answer*>(data);
            GList* cookies = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
            for (GList* at = cookies; at; at = at->next) {
                auto* cookie = static_cast<SoupCookie*>(at->data);
                answer->cookies[soup_cookie_get_name(cookie)] = soup_cookie_get_value(cookie);
            }
            g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
            answer->done = true;
        },
        &answer);
    EXPECT_TRUE(pump_until([&] { return answer.done; }));
    return answer.cookies;
}

TEST(SiteToolsWindow, PreferenceCookiesGoIntoThePagesStoreAndThePageReloads) {
    run([&](fw::App& app) {
        ASSERT_TRUE(testing_support::wait_loaded(app, "main"));
        auto dialogs = scripted_dialogs();
        const std::string base = "https://prefs.invalid/";
        open_page(app, 4, kProfileA, "<p>preferences</p>", base);
        const json entries = json::array({
            {{"name", "theme"}, {"value", "dark"}, {"domain", ".prefs.invalid"}},
            {{"name", "locale"}, {"value", "de"}, {"domain", "invalid"}},
            {{"name", "session"}, {"value", "secret"}, {"domain", "prefs.invalid"}},
            {{"name", "language"}, {"value", "fr"}, {"domain", "prefs.invalid"}, {"httpOnly", true}},
            {{"name", "timezone"}, {"value", "UTC"}, {"domain", "PREFS.invalid"}, {"httpOnly", "no"}},
        });
        const auto file = write_file("cookies.json", entries.dump());

        dialogs->files = {file};
        dialogs->answers = {choose_button(1)};
        ASSERT_EQ(page(app, 4, "cookies", kProfileA), kOk);
        EXPECT_EQ(dialogs->choosers.at(0),
                  std::make_pair(std::string("Import site preferences (JSON cookie export)"), false));
        ASSERT_EQ(dialogs->alerts.size(), 1u);
        EXPECT_EQ(dialogs->alerts[0].title, "Import 2 preferences for https://prefs.invalid?");
        EXPECT_EQ(dialogs->alerts[0].buttons, (std::vector<std::string>{"Import", "Cancel"}));
        EXPECT_TRUE(page_cookies(app, 4, base).empty());

        ASSERT_TRUE(eval_page(app, label(4), "window.marker = 1; return true"));
        dialogs->files = {file};
        dialogs->answers = {choose_button(0)};
        ASSERT_EQ(page(app, 4, "cookies", kProfileA), kOk);
        EXPECT_TRUE(page_reaches(app, 4, "return window.marker === undefined", true));
        const std::map<std::string, std::string> expected = {{"theme", "dark"}, {"timezone", "UTC"}};
        EXPECT_EQ(page_cookies(app, 4, base), expected);
        // The cookies belong to the page's host alone.
        EXPECT_TRUE(page_cookies(app, 4, "https://sub.prefs.invalid/").empty());

        dialogs->alerts.clear();
        dialogs->files = {write_file("not-array.json", R"({"name":"theme"})")};
        ASSERT_EQ(page(app, 4, "cookies", kProfileA), kOk);
        ASSERT_EQ(dialogs->alerts.size(), 1u);
        EXPECT_EQ(dialogs->alerts[0].title, "No matching preference cookies");
    });
}

// An extension folder: its manifest and files.
std::filesystem::path extension_folder(const std::string& name, const json& manifest,
                                       const std::map<std::string, std::string>& files = {}) {
    const std::filesystem::path folder = folders.root / "files" / name;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "manifest.json") << manifest.dump();
    for (const auto& [file, content] : files)
        std::ofstream(folder / file) << content;
    return folder;
}

json marking_manifest(const std::string& name, const std::string& script = "mark.js") {
    return json{{"manifest_version", 3},
                {"name", name},
                {"content_scripts",
                 json::array({{{"matches", json::array({"https://*.invalid/*"})}, {"js", json::array({script})}}})}};
}

// The names the page's last "brisel-extensions" event carried, as the interface hears them.
json heard_extensions(fw::App& app, std::uint32_t id) {
    if (page(app, id, "extensions-status") != kOk) return "no answer";
    json last;
    pump_until([&] {
        auto heard = eval_page(app, "main", "const all = window.heardExtensions; return all[all.length - 1] ?? null");
        if (!heard || heard->is_null()) return false;
        last = *heard;
        eval_page(app, "main", "window.heardExtensions = []; return true");
        return true;
    });
    if (!last.is_array() || last.size() != 2 || last[0] != id || !last[1].is_string()) return last;
    return json::parse(last[1].get<std::string>());
}

TEST(SiteToolsWindow, ExtensionsRunOnThePagesHostAfterConsentAndReportSortedNames) {
    run([&](fw::App& app) {
        ASSERT_TRUE(testing_support::wait_loaded(app, "main"));
        ASSERT_TRUE(eval_page(app, "main", R"(
            window.heardExtensions = [];
            await window.__FW__.event.listen('brisel-extensions',
                                             (event) => window.heardExtensions.push(event.payload));
            return true;)"));
        auto dialogs = scripted_dialogs();

        // The sample extension is offered on the demonstration page while none is loaded.
        ASSERT_EQ(page(app, 5, "demo"), kOk);
        ASSERT_TRUE(testing_support::wait_for_address(app, label(5), native::browser::demo_base_address()));
        EXPECT_EQ(heard_extensions(app, 5), (json{{"names", json::array()}, {"supported", true}}));
        dialogs->answers = {choose_button(1), choose_button(2), choose_button(0)};
        ASSERT_EQ(page(app, 5, "extensions"), kOk);
        ASSERT_EQ(page(app, 5, "extensions"), kOk);
        ASSERT_EQ(dialogs->alerts.size(), 3u);
        EXPECT_EQ(dialogs->alerts[0], (Alert{"Tab extensions",
                                             "No extensions enabled for this tab.",
                                             {"Load extension folder", "Done", "Try Brisel Page Tint"},
                                             {}}));
        EXPECT_EQ(dialogs->alerts[2].title, "Enable Brisel Page Tint on " + native::browser::demo_origin() + "?");
        EXPECT_EQ(dialogs->alerts[2].buttons, (std::vector<std::string>{"Enable", "Cancel"}));
        // The page comes back as the demonstration page, tinted.
        EXPECT_TRUE(page_reaches(app, 5, "return document.documentElement.dataset.pageTint ?? null", "on"));
        EXPECT_TRUE(
            page_reaches(app, 5, "return getComputedStyle(document.body).backgroundColor", "rgb(238, 245, 255)"));
        EXPECT_TRUE(page_reaches(app, 5, "return document.title", "Guest login demo"));
        EXPECT_EQ(heard_extensions(app, 5), (json{{"names", {"Brisel Page Tint"}}, {"supported", true}}));

        // With one loaded, the third button disables them all.
        dialogs->alerts.clear();
        dialogs->answers = {choose_button(2)};
        ASSERT_EQ(page(app, 5, "extensions"), kOk);
        EXPECT_EQ(dialogs->alerts.at(0).informative, "Brisel Page Tint");
        EXPECT_EQ(dialogs->alerts.at(0).buttons.back(), "Disable all");
        EXPECT_TRUE(page_reaches(app, 5, "return document.documentElement.dataset.pageTint ?? null", nullptr));
        EXPECT_TRUE(page_reaches(app, 5, "return document.title", "Guest login demo"));
        EXPECT_EQ(heard_extensions(app, 5), (json{{"names", json::array()}, {"supported", true}}));

        // Folders the user picks: names come sorted without regard to case.
        open_page(app, 6, kProfileA, "<p>extensions</p>", "https://ext.invalid/");
        const std::string mark = "document.documentElement.dataset.marks = "
                                 "(document.documentElement.dataset.marks ?? '') + '{} ';";
        for (const char* name : {"Zeta", "alpha", "Beta"}) {
            dialogs->files = {
                extension_folder(name, marking_manifest(name), {{"mark.js", fmt::format(fmt::runtime(mark), name)}})};
            dialogs->answers = {choose_button(0), choose_button(0)};
            ASSERT_EQ(page(app, 6, "extensions", kProfileA), kOk);
        }
        ASSERT_FALSE(dialogs->choosers.empty());
        EXPECT_EQ(dialogs->choosers.back(),
                  std::make_pair(std::string("Select a WebExtension folder with manifest.json"), true));
        EXPECT_EQ(heard_extensions(app, 6), (json{{"names", {"alpha", "Beta", "Zeta"}}, {"supported", true}}));
        // A page shown from a text comes back empty from a plain reload, so it is shown again.
        show_html(app, 6, "<p>again</p>", "https://ext.invalid/");
        // Each extension runs in a script world of its own; the order between worlds is the engine's.
        EXPECT_TRUE(page_reaches(app, 6, "return (document.documentElement.dataset.marks ?? '').split(' ').sort()",
                                 json{"", "Beta", "Zeta", "alpha"}))
            << in_page(app, 6, "return document.documentElement.outerHTML");
        // Another host in the same page gets none of them.
        show_html(app, 6, "<p>other</p>", "https://other.example.invalid/");
        EXPECT_TRUE(page_reaches(app, 6, "return document.documentElement.dataset.marks ?? null", nullptr));
        show_html(app, 6, "<p>back</p>", "https://ext.invalid/");

        // Files outside the folder, by "..", by an absolute name or through a link, are refused before consent.
        const std::filesystem::path outside = folders.root / "files" / "outside.js";
        std::ofstream(outside) << "document.title = 'reached outside';";
        const auto linked = extension_folder("linked", marking_manifest("Linked", "link.js"));
        std::filesystem::create_symlink(outside, linked / "link.js");
        const std::filesystem::path refused[] = {
            extension_folder("climbing", marking_manifest("Climbing", "../outside.js")),
            extension_folder("absolute", marking_manifest("Absolute", outside.string())),
            linked,
        };
        for (const auto& folder : refused) {
            dialogs->alerts.clear();
            dialogs->files = {folder};
            dialogs->answers = {choose_button(0), choose_button(0)};
            ASSERT_EQ(page(app, 6, "extensions", kProfileA), kOk);
            ASSERT_EQ(dialogs->alerts.size(), 2u) << folder;
            EXPECT_EQ(dialogs->alerts[1].title, "Could not load extension") << folder;
        }
        // Declined consent loads nothing.
        dialogs->files = {extension_folder("declined", marking_manifest("Declined"), {{"mark.js", ""}})};
        dialogs->answers = {choose_button(0), choose_button(1)};
        ASSERT_EQ(page(app, 6, "extensions", kProfileA), kOk);
        EXPECT_EQ(heard_extensions(app, 6), (json{{"names", {"alpha", "Beta", "Zeta"}}, {"supported", true}}));
        EXPECT_NE(in_page(app, 6, "return document.title"), "\"reached outside\"");
    });
}

TEST(SiteToolsWindow, ExtensionScriptsShareThePagesDocumentButNoneOfItsGlobals) {
    run([&](fw::App& app) {
        ASSERT_TRUE(testing_support::wait_loaded(app, "main"));
        auto dialogs = scripted_dialogs();
        // The site sets a global and replaces a built-in before any extension script runs.
        const std::string html = "<script>window.shared = 'site';"
                                 "Array.prototype.join = function () { return 'joined by the site'; };</script>"
                                 "<p id=text>site</p>";
        const std::string base = "https://isolated.invalid/";
        open_page(app, 8, kProfileA, html, base);
        const std::string probe = "document.documentElement.dataset.seen = [String(window.shared), 'a'].join('|');"
                                  "document.getElementById('text').textContent += ' changed';"
                                  "window.shared = 'extension'; window.extensionOnly = true;";
        dialogs->files = {
            extension_folder("isolated", marking_manifest("Isolated", "probe.js"), {{"probe.js", probe}})};
        dialogs->answers = {choose_button(0), choose_button(0)};
        ASSERT_TRUE(eval_page(app, label(8), "window.__before = true; return true"));
        ASSERT_EQ(page(app, 8, "extensions", kProfileA), kOk);
        // The tool reloads the page; a text shown in it comes back only when shown again, after that reload ended.
        ASSERT_TRUE(page_reaches(app, 8, "return window.__before === undefined && document.readyState", "complete"));
        ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(WEBKIT_WEB_VIEW(view_of(app, 8))); }));
        show_html(app, 8, html, base);

        EXPECT_TRUE(page_reaches(app, 8, "return document.getElementById('text').textContent", "site changed"))
            << in_page(app, 8, "return document.documentElement.outerHTML");
        EXPECT_EQ(in_page(app, 8, "return document.documentElement.dataset.seen ?? null"), "\"undefined|a\"");
        EXPECT_EQ(in_page(app, 8, "return String(window.shared) + ' ' + typeof window.extensionOnly"),
                  "\"site undefined\"");
    });
}

// Counts the warnings and criticals that GLib, GObject and GTK log, such as a cast of a freed widget.
struct LoggedFaults {
    LoggedFaults() {
        for (const char* domain : {"GLib", "GLib-GObject", "Gtk"})
            handlers.emplace_back(domain, g_log_set_handler(domain, kLevels, &LoggedFaults::record, this));
    }
    ~LoggedFaults() {
        for (const auto& [domain, handler] : handlers)
            g_log_remove_handler(domain, handler);
    }
    static void record(const char*, GLogLevelFlags, const char* text, gpointer data) {
        static_cast<LoggedFaults*>(data)->texts.push_back(text ? text : "");
    }
    static constexpr auto kLevels = static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL);
    std::vector<std::pair<const char*, guint>> handlers;
    std::vector<std::string> texts;
};

TEST(SiteToolsWindow, PageClosedWhileADialogIsUpEndsTheToolQuietly) {
    run([&](fw::App& app) {
        ASSERT_TRUE(testing_support::wait_loaded(app, "main"));
        auto dialogs = scripted_dialogs();
        const std::string base = "https://closing.invalid/";
        const std::string origin = "https://closing.invalid";
        const auto csv = write_file("closing.csv", "url,username,password\nhttps://closing.invalid/,ann,secret\n");
        const auto cookies =
            write_file("closing.json", R"([{"name":"theme","value":"dark","domain":"closing.invalid"}])");
        const auto extension =
            extension_folder("closing", marking_manifest("Closing", "mark.js"), {{"mark.js", "window.marked = 1;"}});
        const std::string kept = json({{"username", "kept"}, {"password", "kept"}}).dump();

        struct Case {
            const char* action;
            std::deque<std::optional<std::filesystem::path>> files;
            std::deque<AlertAnswer> answers;
            std::size_t closed_at; // the dialog during which the page closes
        };
        const Case cases[] = {
            {"extensions", {extension}, {choose_button(0), choose_button(0)}, 1}, // the list of extensions
            {"extensions", {extension}, {choose_button(0), choose_button(0)}, 2}, // the folder chooser
            {"extensions", {extension}, {choose_button(0), choose_button(0)}, 3}, // the consent
            {"cookies", {cookies}, {choose_button(0)}, 1},
            {"cookies", {cookies}, {choose_button(0)}, 2},
            {"login-import", {csv}, {choose_button(0)}, 1},
            {"login-import", {csv}, {choose_button(0)}, 2},
            {"autofill", {}, {choose_button(0)}, 1},
            {"forget-login", {}, {choose_button(0)}, 1},
        };
        std::uint32_t id = 20;
        for (const Case& c : cases) {
            const std::string what = fmt::format("{} closed at dialog {}", c.action, c.closed_at);
            ASSERT_EQ(native::browser::save_login(kProfileA, origin, kept), 0);
            open_page(app, ++id, kProfileA, kSignInForm, base);
            dialogs->alerts.clear();
            dialogs->choosers.clear();
            dialogs->files = c.files;
            dialogs->answers = c.answers;
            dialogs->meanwhile_at = c.closed_at;
            dialogs->meanwhile = [&app, id] {
                EXPECT_EQ(page(app, id, "close"), kOk);
                // Whatever the loop would run before the user answers, the view's teardown included.
                testing_support::pump_for(std::chrono::milliseconds(200));
            };
            LoggedFaults faults;
            ASSERT_EQ(page(app, id, c.action, kProfileA), kOk) << what;
            EXPECT_EQ(app.webview(label(id)), nullptr) << what;
            EXPECT_EQ(dialogs->alerts.size() + dialogs->choosers.size(), c.closed_at) << what;
            EXPECT_TRUE(faults.texts.empty()) << what << ": " << (faults.texts.empty() ? "" : faults.texts[0]);
            // Nothing is written for a page that went away: the saved login stays as it was.
            EXPECT_EQ(stored_login(kProfileA, origin), kept) << what;
        }
        native::browser::remove_login(kProfileA, origin);
    });
}

// The first open message dialog: its buttons' labels, its pop-up list (when it has one), and the dialog.
struct OpenDialog {
    GtkWidget* dialog = nullptr;
    GtkComboBox* choices = nullptr;
};

OpenDialog open_dialog() {
    OpenDialog found;
    found.dialog = testing_support::visible_toplevel([](GtkWidget* window) { return GTK_IS_MESSAGE_DIALOG(window); });
    if (!found.dialog) return found;
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(found.dialog));
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    for (GList* at = children; at; at = at->next)
        if (GTK_IS_COMBO_BOX(at->data)) found.choices = GTK_COMBO_BOX(at->data);
    g_list_free(children);
    return found;
}

TEST(SiteToolsWindow, GtkAlertAnswersTheChosenButtonAndEntry) {
    run([&](fw::App& app) {
        ASSERT_TRUE(testing_support::wait_loaded(app, "main"));
        struct Seen {
            bool answered = false;
            int entries = 0;
        } seen;
        // The user picks the second entry and the second button once the dialog shows.
        g_timeout_add(
            100,
            [](gpointer data) -> gboolean {
                auto* seen = static_cast<Seen*>(data);
                OpenDialog dialog = open_dialog();
                if (!dialog.dialog || !dialog.choices) return G_SOURCE_CONTINUE;
                seen->entries = gtk_tree_model_iter_n_children(gtk_combo_box_get_model(dialog.choices), nullptr);
                gtk_combo_box_set_active(dialog.choices, 1);
                gtk_dialog_response(GTK_DIALOG(dialog.dialog), 1);
                seen->answered = true;
                return G_SOURCE_REMOVE;
            },
            &seen);
        native::browser::GtkSiteToolsDialogs dialogs;
        AlertAnswer answer = dialogs.alert(nullptr, Alert{"Save login for https://example.invalid",
                                                          "Choose the login.",
                                                          {"Save login", "Cancel"},
                                                          {"ann", "ann"}});
        EXPECT_TRUE(seen.answered);
        EXPECT_EQ(seen.entries, 2);
        EXPECT_EQ(answer.button, std::optional<std::size_t>(1));
        EXPECT_EQ(answer.choice, 1u);

        // Closing the dialog otherwise is no button at all.
        g_timeout_add(
            100,
            [](gpointer) -> gboolean {
                OpenDialog dialog = open_dialog();
                if (!dialog.dialog) return G_SOURCE_CONTINUE;
                gtk_dialog_response(GTK_DIALOG(dialog.dialog), GTK_RESPONSE_DELETE_EVENT);
                return G_SOURCE_REMOVE;
            },
            nullptr);
        answer = dialogs.alert(nullptr, Alert{"Login saved", "https://example.invalid", {}, {}});
        EXPECT_EQ(answer.button, std::nullopt);
    });
}

TEST(SiteToolsWindow, SiteToolsNeedAnHttpsSiteAndASignedInProfile) {
    run([&](fw::App& app) {
        ASSERT_TRUE(testing_support::wait_loaded(app, "main"));
        auto dialogs = scripted_dialogs();
        open_page(app, 3, "guest", kSignInForm, "https://login.invalid/");
        ASSERT_EQ(page(app, 3, "autofill", "guest"), kOk);
        show_html(app, 3, kSignInForm, "http://login.invalid/");
        ASSERT_EQ(page(app, 3, "autofill", "guest"), kOk);
        ASSERT_EQ(dialogs->alerts.size(), 2u);
        EXPECT_EQ(dialogs->alerts[0],
                  message("Sign in to use saved logins", "Each brisel account has its own Keychain entries."));
        EXPECT_EQ(dialogs->alerts[1],
                  message("Open an HTTPS site first", "Tab settings apply to the website currently open."));
        EXPECT_TRUE(dialogs->choosers.empty());
    });
}

TEST(SiteToolsWindow, DemonstrationPageImportsFillsChecksAndStartsAgain) {
    run([&](fw::App& app) {
        ASSERT_TRUE(testing_support::wait_loaded(app, "main"));
        const std::string base = native::browser::demo_base_address();
        ASSERT_EQ(page(app, 1, "demo"), kOk);
        ASSERT_TRUE(testing_support::wait_for_address(app, label(1), base));
        EXPECT_TRUE(page_reaches(app, 1, "return document.title", "Guest login demo"));
        EXPECT_TRUE(page_reaches(app, 1, kStatus, "Ready to import the sample login."));

        click(app, 1, "fill");
        EXPECT_TRUE(page_reaches(app, 1, kStatus, "Import the test CSV first.")) << in_page(app, 1, kStatus);

        click(app, 1, "import");
        const std::string imported = fmt::format("Imported {} from the test CSV.", q0rv::build::kDemoEmail);
        EXPECT_TRUE(page_reaches(app, 1, kStatus, imported)) << in_page(app, 1, kStatus);
        click(app, 1, "fill");
        EXPECT_TRUE(page_reaches(app, 1, kStatus, "Both fields are filled. Choose Check test login."))
            << in_page(app, 1, kStatus);
        EXPECT_TRUE(page_reaches(app, 1, kFields, json{q0rv::build::kDemoEmail, q0rv::build::kDemoPassword}))
            << in_page(app, 1, kFields);
        // The page stays where it is when the form is checked.
        ASSERT_TRUE(eval_page(app, label(1), "document.querySelector('form').requestSubmit(); return true"));
        EXPECT_TRUE(page_reaches(app, 1, kStatus, "Success. The imported username and password match."));

        click(app, 1, "reset");
        EXPECT_TRUE(page_reaches(app, 1, kFields, json{"", ""})) << in_page(app, 1, kFields);
        EXPECT_TRUE(page_reaches(app, 1, kStatus, "Ready to import the sample login."));
        ASSERT_TRUE(eval_page(app, label(1),
                              "document.getElementById('username').value = 'someone@example.invalid';"
                              "document.getElementById('password').value = 'wrong';"
                              "document.querySelector('form').requestSubmit(); return true"));
        EXPECT_TRUE(page_reaches(app, 1, kStatus, "The fields do not match the sample login."));
        EXPECT_EQ(testing_support::wait_for_address(app, label(1), base), true);
        click(app, 1, "fill");
        EXPECT_TRUE(page_reaches(app, 1, kStatus, "Import the test CSV first.")) << in_page(app, 1, kStatus);

        // An unknown action writes nothing.
        brisel_demo_action(view_of(app, 1), "export", q0rv::browser::sample_login_csv().c_str());
        click(app, 1, "import");
        EXPECT_TRUE(page_reaches(app, 1, kStatus, imported));

        // "demo" for an existing page only sends it to about:blank; actions there are ignored, and the kept login
        // stays.
        ASSERT_EQ(page(app, 1, "demo"), kOk);
        ASSERT_TRUE(testing_support::wait_for_address(app, label(1), "about:blank"));
        brisel_demo_action(view_of(app, 1), "reset", q0rv::browser::sample_login_csv().c_str());
        // Reloading the demonstration page brings its own HTML back, not an empty page.
        native::browser::reload_page(view_of(app, 1));
        ASSERT_TRUE(testing_support::wait_for_address(app, label(1), base));
        EXPECT_TRUE(page_reaches(app, 1, kStatus, "Ready to import the sample login."));
        click(app, 1, "fill");
        EXPECT_TRUE(page_reaches(app, 1, kStatus, "Both fields are filled. Choose Check test login."))
            << in_page(app, 1, kStatus);
        // Only its own address and about:blank load in the demonstration page.
        ASSERT_TRUE(eval_page(app, label(1), "location.href = 'https://example.com/'; return true"));
        EXPECT_TRUE(page_reaches(app, 1, "return location.href", base));
    });
}

} // namespace
