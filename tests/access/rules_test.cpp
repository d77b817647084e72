// The allow rule, path expansion and the folder rules.

#include "access/access_support.h"
#include "build_settings.h"
#include "src/access/policy.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace access_test;
using q0rv::Policy;

// Goes in the expected column of a row whose call must succeed; other values there are the exact
// refusal. The loops test for it before they look at the error, because a successful result holds
// none.
constexpr std::string_view kAllowed = "";

// Turns a result into text that can be compared, so a call that succeeds where a refusal was
// expected shows up as a failed comparison instead of a read of an error that is not there.
template <class T> std::string message_of(const fw::Result<T>& result) {
    return result ? "" : result.error();
}

// The rows fix the order of the checks by making two apply at once. A blocked application answers
// kAppBlocked even while computer access is off, and computer access off wins over both the
// browser switch and the never-automated set. No row makes those last two compete, so their order
// is left open here.
TEST(AllowRule, FirstFailingCheckDecides) {
    struct Case {
        std::string bundle;
        Policy policy;
        std::string_view expected; // kAllowed or the refusal
    };
    // The computer switch is on in each policy built here, so a row that uses it gets past that
    // check and shows what the later ones answer. The argument sets only the browser switch.
    auto on = [](bool browser, std::vector<std::string> blocked = {}) {
        return Policy{true, browser, std::move(blocked), {}, {}};
    };
    // Read from the build settings, so the rows follow the identifier if it changes. It is refused
    // even with both switches on, yet the blocked list and the computer switch still answer before
    // that.
    const std::string self(q0rv::build::kIdentifier);
    const std::vector<Case> cases = {
        {"com.example.app", Policy{}, q0rv::kComputerAccessOff},
        {"com.example.app", on(false), kAllowed},
        {"com.apple.finder", Policy{false, false, {"com.apple.finder"}, {}, {}}, q0rv::kAppBlocked},
        {"com.example.app", on(true, {"com.other.app", "com.example.app"}), q0rv::kAppBlocked},
        {"com.google.Chrome", on(false), q0rv::kBrowserAccessOff},
        {"com.google.Chrome", on(true), kAllowed},
        {"com.google.Chrome", Policy{false, true, {}, {}, {}}, q0rv::kComputerAccessOff},
        {"com.google.Chrome", on(true, {"com.google.Chrome"}), q0rv::kAppBlocked},
        {"com.apple.Safari", on(false), q0rv::kBrowserAccessOff},
        {"org.mozilla.firefox", on(false), q0rv::kBrowserAccessOff},
        {"com.microsoft.edgemac", on(false), q0rv::kBrowserAccessOff},
        {"company.thebrowser.Browser", on(false), q0rv::kBrowserAccessOff},
        // Identifiers are compared byte for byte: a case variant is a different application.
        {"com.apple.safari", on(false), kAllowed},
        {"com.google.Chrome", on(true, {"com.google.chrome"}), kAllowed},
        {"com.apple.Terminal", on(true), q0rv::kNeverAutomated},
        {"com.apple.terminal", on(true), kAllowed},
        {"com.apple.finder", on(true), q0rv::kNeverAutomated},
        {"com.googlecode.iterm2", on(true), q0rv::kNeverAutomated},
        {"com.apple.ScriptEditor2", on(true), q0rv::kNeverAutomated},
        {"com.apple.systempreferences", on(true), q0rv::kNeverAutomated},
        {self, on(true), q0rv::kNeverAutomated},
        {self, Policy{}, q0rv::kComputerAccessOff},
        {self, on(true, {self}), q0rv::kAppBlocked},
        {"", on(false), kAllowed},
    };
    for (const Case& c : cases) {
        auto allowed = q0rv::app_allowed(c.bundle, c.policy);
        // The error() in the message is evaluated only when the expectation fails, because gtest
        // streams the message only then; on success there would be no error to read.
        if (c.expected == kAllowed)
            EXPECT_TRUE(allowed.has_value()) << c.bundle << ": " << allowed.error();
        else
            EXPECT_EQ(message_of(allowed), c.expected) << c.bundle;
    }
}

// Paths are compared component by component, not as text. "/Users/a/Doc" is a textual prefix of
// "/Users/a/Documents/x", but the third components Doc and Documents differ, so it does not count.
// Doubled or trailing separators and "." add no component, letter case matters, and a relative
// path never matches an absolute one.
TEST(PathComparison, ComparesWholeComponents) {
    struct Case {
        std::string path;
        std::string prefix;
        // Equal paths also start with each other, so a row with `same` true needs `starts` true as
        // well. The reverse does not hold: "/a/b" starts with "/" without being the same path.
        bool starts;
        bool same;
    };
    const std::vector<Case> cases = {
        {"/Users/a/Documents/x", "/Users/a/Documents", true, false},
        {"/Users/a/Documents", "/Users/a/Documents", true, true},
        {"/Users/a/Documents/x", "/Users/a/Doc", false, false},
        {"/Users/a/Doc", "/Users/a/Documents", false, false},
        {"/a//b/", "/a/b", true, true},
        {"/a/b", "/a/b//", true, true},
        {"/a/./b", "/a/b", true, true},
        {"/a/b", "/", true, false},
        {"a/b", "/a", false, false},
        {"/a/b", "a", false, false},
        {"/a/b/c", "/a/b/c/d", false, false},
        {"/A/b", "/a", false, false},
    };
    for (const Case& c : cases) {
        // The order of arguments matters here: "/a/b/c" does not start with the longer "/a/b/c/d",
        // although the opposite call would succeed.
        EXPECT_EQ(q0rv::path_starts_with(c.path, c.prefix), c.starts) << c.path << " / " << c.prefix;
        EXPECT_EQ(q0rv::same_path(c.path, c.prefix), c.same) << c.path << " / " << c.prefix;
    }
}

// A home folder with the kinds of places the rules care about.
class HomeFolder : public ::testing::Test {
protected:
    // Runs after the members below are constructed, so HOME already names this folder while the
    // tree is being filled. Each test gets a tree of its own.
    void SetUp() override {
        write_file(home / "Documents" / "notes.txt", "notes");
        write_file(home / "Documents" / "private" / "secret.txt", "secret");
        // Its name is the beginning of "Documents", which gives the folder rules a real neighbour
        // that a plain text comparison would confuse with it.
        fs::create_directories(home / "Doc");
        write_file(home / ".thunderbird" / "profile" / "Mail" / "Inbox", "mail");
        write_file(home / "Library" / "Containers" / "com.example.app" / "Data" / "file.txt", "data");
        write_file(home / "Library" / "Application Support" / "com.example.app" / "state.txt", "state");
        write_file(home / "outside" / "plain.txt", "plain");
        // The two links cross the folder borders in opposite directions: this one stands outside
        // and leads into the private folder, the next stands in Documents and leads out. Creating
        // a link does not create its parent folder, so both come after the files.
        fs::create_symlink(home / "Documents" / "private" / "secret.txt", home / "outside" / "into-private");
        fs::create_symlink(home / "outside" / "plain.txt", home / "Documents" / "leads-out");
    }

    // The order of these members matters: `home` is built from `scratch`, and `home_variable` from
    // `home`. They are destroyed in reverse, so the HOME override ends before the folder it names
    // goes.
    ScratchFolder scratch;
    fs::path home = scratch / "home";
    ScopedEnvironment home_variable{"HOME", home.string()};
};

// Each path is put to both checks. Blocked folders and blocked applications refuse it in either
// one, even inside an allowed folder; only checked_file also demands an allowed folder. So
// plain.txt, which nothing blocks and nothing allows, passes as a visible document and is refused
// as a file.
TEST_F(HomeFolder, FolderRulesBlockFirstThenRequireAnAllowedFolder) {
    struct Case {
        std::string name;
        fs::path path;
        Policy policy;
        std::string_view visible; // kAllowed: passes, with `resolved` as its canonical path
        std::string_view file;
        // Left empty in rows where both checks refuse, since it is compared only after a success.
        fs::path resolved;
    };
    const std::string documents = (home / "Documents").string();
    const std::string privates = (home / "Documents" / "private").string();
    // Documents is the one allowed folder, and the arguments add only blocks. Both switches stay
    // off, as in the other policies of this table, so the folder rules are shown to work without
    // them.
    auto allowing = [&](std::vector<std::string> blocked_folders = {}, std::vector<std::string> blocked_apps = {}) {
        return Policy{false, false, std::move(blocked_apps), {documents}, std::move(blocked_folders)};
    };
    const fs::path notes = home / "Documents" / "notes.txt";
    const fs::path secret = home / "Documents" / "private" / "secret.txt";
    const fs::path mail = home / ".thunderbird" / "profile" / "Mail" / "Inbox";
    // This path and the next have a component equal to com.example.app in different places under
    // Library. Blocking that identifier must refuse both, wherever the component stands.
    const fs::path container = home / "Library" / "Containers" / "com.example.app" / "Data" / "file.txt";
    const fs::path support = home / "Library" / "Application Support" / "com.example.app" / "state.txt";
    const fs::path plain = home / "outside" / "plain.txt";
    // Links are resolved before the rules apply. "leads-out" is typed under Documents but becomes
    // outside/plain.txt, so checked_file finds it in no allowed folder; "into-private" becomes
    // Documents/private/secret.txt and is blocked although it is typed under outside. A path that
    // cannot be resolved gets kUnresolvable instead of a folder refusal.
    const std::vector<Case> cases = {
        {"file in an allowed folder", notes, allowing(), kAllowed, kAllowed, notes},
        {"path typed with extra separators", home / "Documents//./notes.txt", allowing(), kAllowed, kAllowed, notes},
        {"blocked /Doc does not block /Documents", notes, allowing({(home / "Doc").string()}), kAllowed, kAllowed,
         notes},
        {"blocked folder inside an allowed one",
         secret,
         allowing({privates}),
         q0rv::kFolderBlocked,
         q0rv::kFolderBlocked,
         {}},
        {"blocked folder written with trailing separators",
         secret,
         allowing({privates + "//"}),
         q0rv::kFolderBlocked,
         q0rv::kFolderBlocked,
         {}},
        {"link from outside into a blocked folder",
         home / "outside" / "into-private",
         allowing({privates}),
         q0rv::kFolderBlocked,
         q0rv::kFolderBlocked,
         {}},
        {"link out of the allowed folder", home / "Documents" / "leads-out", allowing(), kAllowed,
         q0rv::kNotInAllowedFolder, plain},
        {"file in no allowed folder", plain, allowing(), kAllowed, q0rv::kNotInAllowedFolder, plain},
        {"store of a blocked application",
         mail,
         Policy{false, false, {"thunderbird"}, {documents}, {}},
         q0rv::kAppFilesBlocked,
         q0rv::kAppFilesBlocked,
         {}},
        {"store of an application that is not blocked", mail, allowing(), kAllowed, q0rv::kNotInAllowedFolder, mail},
        {"folder named after a blocked application",
         container,
         allowing({}, {"com.example.app"}),
         q0rv::kAppDataBlocked,
         q0rv::kAppDataBlocked,
         {}},
        {"another folder named after it",
         support,
         allowing({}, {"com.example.app"}),
         q0rv::kAppDataBlocked,
         q0rv::kAppDataBlocked,
         {}},
        {"a case variant of the name blocks nothing", container, allowing({}, {"com.Example.app"}), kAllowed,
         q0rv::kNotInAllowedFolder, container},
        {"a file that does not exist",
         home / "Documents" / "missing.txt",
         allowing(),
         q0rv::kUnresolvable,
         q0rv::kUnresolvable,
         {}},
        {"an empty path", fs::path(), allowing(), q0rv::kUnresolvable, q0rv::kUnresolvable, {}},
        {"an allowed entry that names the file itself", notes, Policy{false, false, {}, {notes.string()}, {}}, kAllowed,
         kAllowed, notes},
    };
    for (const Case& c : cases) {
        auto visible = q0rv::checked_visible_document(c.path, c.policy);
        auto file = q0rv::checked_file(c.path, c.policy);
        if (c.visible == kAllowed) {
            // Has to be an ASSERT, because the next line dereferences the result. A failure here
            // ends the whole test, so later rows are not run.
            ASSERT_TRUE(visible.has_value()) << c.name << ": " << visible.error();
            EXPECT_EQ(*visible, c.resolved) << c.name;
        } else {
            EXPECT_EQ(message_of(visible), c.visible) << c.name;
        }
        if (c.file == kAllowed) {
            ASSERT_TRUE(file.has_value()) << c.name << ": " << file.error();
            EXPECT_EQ(*file, c.resolved) << c.name;
        } else {
            EXPECT_EQ(message_of(file), c.file) << c.name;
        }
    }
}

// The same file and blocked application give kAppFilesBlocked in the folder rules test, where HOME
// is usable. With HOME unset or not UTF-8 the store has no location to compare with, so the
// document passes. The folder is called ".thunderbird", with a dot, so the rule for folders named
// after an application does not catch it either.
TEST_F(HomeFolder, StoresCannotMatchWithoutAHomeFolder) {
    const fs::path mail = home / ".thunderbird" / "profile" / "Mail" / "Inbox";
    const Policy mail_blocked{false, false, {"thunderbird"}, {}, {}};
    for (std::optional<std::string> unusable : {std::optional<std::string>(), std::optional<std::string>("\xFF")}) {
        // Covers the fixture's HOME for one round only. `mail` was built beforehand as a full
        // path, so the file can still be found.
        ScopedEnvironment no_home("HOME", unusable);
        auto visible = q0rv::checked_visible_document(mail, mail_blocked);
        ASSERT_TRUE(visible.has_value()) << visible.error();
        EXPECT_EQ(*visible, mail);
    }
}

// Each row blocks one application and asks for one file. The Notes row also fixes an order: its
// path has a component equal to the blocked com.apple.Notes, yet the answer is kAppFilesBlocked
// and not kAppDataBlocked, so known stores are checked before folders named after an application.
TEST_F(HomeFolder, StoresLieInTheXdgFoldersTheirApplicationsUse) {
    struct Case {
        std::string name;
        std::string blocked;
        fs::path file;
        std::optional<std::string> data_home; // XDG_DATA_HOME; the configuration and cache folders follow suit
        bool refused;
    };
    // Stands beside the home folder, not in it, so a store found here can only have been located
    // through the XDG variables and not through a default under home.
    const fs::path xdg = scratch / "xdg";
    const fs::path data = xdg / "data";
    const fs::path config = xdg / "config";
    const fs::path cache = xdg / "cache";
    // The last three rows use the same file under ~/.local/share. It is a store while
    // XDG_DATA_HOME is unset or relative, and no longer one when the variable names another
    // absolute folder, because the variable replaces the default instead of adding to it.
    const std::vector<Case> cases = {
        {"Evolution's mail", "org.gnome.Evolution", data / "evolution" / "mail" / "local" / "1.eml", data, true},
        {"Evolution's accounts", "org.gnome.Evolution", config / "evolution" / "sources" / "a.source", data, true},
        {"Evolution's mail cache", "org.gnome.Evolution", cache / "evolution" / "mail" / "2.eml", data, true},
        {"Signal", "org.signal.Signal", config / "Signal" / "sql" / "db.sqlite", data, true},
        {"Signal under its package's id", "signal-desktop", config / "Signal" / "sql" / "db.sqlite", data, true},
        {"Telegram", "org.telegram.desktop", data / "TelegramDesktop" / "tdata" / "key", data, true},
        {"GNOME Notes", "org.gnome.Notes", data / "bijiben" / "n.note", data, true},
        {"Gnote", "org.gnome.Gnote", data / "gnote" / "n.note", data, true},
        {"Messages' database", "com.apple.MobileSMS", home / "Library" / "Messages" / "chat.db", data, true},
        {"Messages' container", "com.apple.MobileSMS", home / "Library" / "Containers" / "com.apple.iChat" / "a", data,
         true},
        {"Mail", "com.apple.mail", home / "Library" / "Mail" / "V10" / "1.emlx", data, true},
        {"Mail's group container", "com.apple.mail",
         home / "Library" / "Group Containers" / "group.com.apple.mail" / "a", data, true},
        {"Notes", "com.apple.Notes", home / "Library" / "Containers" / "com.apple.Notes" / "n", data, true},
        {"WhatsApp", "net.whatsapp.WhatsApp",
         home / "Library" / "Group Containers" / "group.net.whatsapp.WhatsApp.shared" / "m", data, true},
        {"Messages' folder while only Mail is blocked", "com.apple.mail", home / "Library" / "Messages" / "chat.db",
         data, false},
        {"another application's store", "thunderbird", data / "evolution" / "mail" / "local" / "1.eml", data, false},
        {"a store of an application not blocked", "org.example.Other", config / "Signal" / "sql" / "db.sqlite", data,
         false},
        {"default data folder without XDG_DATA_HOME", "org.gnome.Evolution",
         home / ".local" / "share" / "evolution" / "mail" / "1.eml", std::nullopt, true},
        {"a relative XDG_DATA_HOME counts as unset", "org.gnome.Evolution",
         home / ".local" / "share" / "evolution" / "mail" / "1.eml", "relative/data", true},
        {"the default is not used while XDG_DATA_HOME is set", "org.gnome.Evolution",
         home / ".local" / "share" / "evolution" / "mail" / "1.eml", data, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file must exist before the check, which resolves the path first and would otherwise
        // answer kUnresolvable.
        write_file(c.file, "private");
        // The three overrides last for one row. In the relative row only the data folder is
        // relative; configuration and cache still get absolute paths.
        ScopedEnvironment data_home("XDG_DATA_HOME",
                                    c.data_home ? std::optional<std::string>(*c.data_home) : std::nullopt);
        ScopedEnvironment config_home("XDG_CONFIG_HOME",
                                      c.data_home ? std::optional<std::string>(config.string()) : std::nullopt);
        ScopedEnvironment cache_home("XDG_CACHE_HOME",
                                     c.data_home ? std::optional<std::string>(cache.string()) : std::nullopt);
        // No folder is allowed and both switches are on, so a refusal can only come from the
        // blocked application.
        auto visible = q0rv::checked_visible_document(c.file, Policy{true, true, {c.blocked}, {}, {}});
        if (c.refused)
            EXPECT_EQ(message_of(visible), q0rv::kAppFilesBlocked);
        else
            EXPECT_TRUE(visible.has_value()) << visible.error();
    }
}

// Only "~/" at the very start stands for the home folder; "~" alone and "~root" are refused. The
// path must exist and comes back canonical: ".." is worked out, links are followed, and "."
// becomes the current folder.
TEST_F(HomeFolder, TypedPathsExpandOnlyALeadingTildeSlash) {
    struct Case {
        std::string typed;
        std::optional<fs::path> expected; // nullopt: kChooseExisting
    };
    // In the last row the length 9 counts the NUL and the eight characters of "/private". Cut at
    // the NUL, the text would name Documents, which exists, so the refusal shows that the whole
    // text is examined.
    const std::vector<Case> cases = {
        {"~/", home},
        {"~/Documents", home / "Documents"},
        {"~/Documents/", home / "Documents"},
        {"~/Documents/../Documents/notes.txt", home / "Documents" / "notes.txt"},
        {"~/outside/into-private", home / "Documents" / "private" / "secret.txt"},
        {(home / "Doc").string(), home / "Doc"},
        {"/", fs::path("/")},
        {".", fs::current_path()},
        {"~", std::nullopt},
        {"~root", std::nullopt},
        {"~/missing", std::nullopt},
        {"", std::nullopt},
        {(home / "Documents").string() + std::string("\0/private", 9), std::nullopt},
    };
    for (const Case& c : cases) {
        auto expanded = q0rv::expanded(c.typed);
        if (c.expected) {
            ASSERT_TRUE(expanded.has_value()) << c.typed << ": " << expanded.error();
            // The expected path is made canonical too, so the comparison holds even if the scratch
            // folder is itself reached through a link.
            EXPECT_EQ(*expanded, fs::canonical(*c.expected)) << c.typed;
        } else {
            EXPECT_EQ(message_of(expanded), q0rv::kChooseExisting) << c.typed;
        }
    }
}

// A missing or non-UTF-8 HOME has its own refusal, kHomeUnavailable, so it can be told apart from
// a typed path that leads nowhere, which gives kChooseExisting.
TEST_F(HomeFolder, TildeNeedsAUsableHomeFolder) {
    for (std::optional<std::string> unusable : {std::optional<std::string>(), std::optional<std::string>("/h\xFF")}) {
        // Hides the fixture's valid HOME. Documents still exists on disk, so the refusals below
        // come from the variable and not from a missing folder.
        ScopedEnvironment no_home("HOME", unusable);
        EXPECT_EQ(message_of(q0rv::expanded("~/Documents")), q0rv::kHomeUnavailable);
        EXPECT_EQ(message_of(q0rv::expanded("~/")), q0rv::kHomeUnavailable);
        // Without the tilde the home folder is not needed.
        EXPECT_EQ(q0rv::expanded(home.string()).value_or(fs::path()), home);
    }
}

} // namespace
