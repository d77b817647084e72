// The allow rule for the applications of this desktop: what their desktop entries say (categories, address
// handlers, keywords) decides which are browsers and which are never automated, beside the well-known identifiers.

#include "access/access_support.h"
#include "src/access/policy.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace access_test;
using q0rv::Policy;

constexpr std::string_view kAllowed = "";

template <class T> std::string message_of(const fw::Result<T>& result) {
    return result ? std::string(kAllowed) : result.error();
}

struct Case {
    std::string id;
    std::string keys; // the entry's lines after Type, Name and Exec; no entry at all when it is "-"
    std::string_view browser_off;
    std::string_view browser_on;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"org.example.Term", "Categories=GTK;System;TerminalEmulator;\n", q0rv::kNeverAutomated, q0rv::kNeverAutomated},
        {"org.example.Files", "Categories=GTK;Utility;Core;FileManager;\nMimeType=inode/directory;\n",
         q0rv::kNeverAutomated, q0rv::kNeverAutomated},
        {"org.example.Shell", "Categories=System;Shell;\n", q0rv::kNeverAutomated, q0rv::kNeverAutomated},
        {"org.example.ControlCenter", "Categories=GNOME;GTK;Settings;System;\n", q0rv::kNeverAutomated,
         q0rv::kNeverAutomated},
        {"org.example.Vault", "Categories=Utility;Security;Qt;\n", q0rv::kNeverAutomated, q0rv::kNeverAutomated},
        {"org.example.Keys", "Categories=GTK;Utility;\nKeywords=keyring;encryption;ssh;\n", q0rv::kNeverAutomated,
         q0rv::kNeverAutomated},
        {"org.example.Passwords", "Categories=Utility;\nKeywords=Password Manager;vault;\n", q0rv::kNeverAutomated,
         q0rv::kNeverAutomated},
        // Hidden from menus, it still says what it is.
        {"org.example.HiddenTerm", "Categories=TerminalEmulator;\nNoDisplay=true\n", q0rv::kNeverAutomated,
         q0rv::kNeverAutomated},
        {"org.example.Web", "Categories=Network;WebBrowser;\n", q0rv::kBrowserAccessOff, kAllowed},
        {"org.example.Links", "Categories=Network;\nMimeType=text/html;x-scheme-handler/https;\n",
         q0rv::kBrowserAccessOff, kAllowed},
        {"org.example.PlainWeb", "MimeType=x-scheme-handler/http;\n", q0rv::kBrowserAccessOff, kAllowed},
        // A browser that also files itself under System stays out of reach either way.
        {"org.example.WebShell", "Categories=WebBrowser;TerminalEmulator;\n", q0rv::kBrowserAccessOff,
         q0rv::kNeverAutomated},
        // An application's own preferences, an HTML editor, other categories, and entries that say nothing.
        {"org.example.Prefs", "Categories=GTK;Settings;\n", kAllowed, kAllowed},
        {"org.example.Editor", "Categories=Development;\nMimeType=text/html;x-scheme-handler/mailto;\n", kAllowed,
         kAllowed},
        {"org.example.Similar", "Categories=TerminalEmulators;MyFileManager;terminalemulator;\n", kAllowed, kAllowed},
        {"org.example.Silent", "", kAllowed, kAllowed},
        {"org.example.Empty", "Categories=\nMimeType=\nKeywords=\n", kAllowed, kAllowed},
        // Well-known identifiers without an entry; and an identifier nobody knows.
        {"org.gnome.Terminal", "-", q0rv::kNeverAutomated, q0rv::kNeverAutomated},
        {"thunar", "-", q0rv::kNeverAutomated, q0rv::kNeverAutomated},
        {"firefox-esr", "-", q0rv::kBrowserAccessOff, kAllowed},
        {"com.google.Chrome", "-", q0rv::kBrowserAccessOff, kAllowed},
        {"org.example.Nothing", "-", kAllowed, kAllowed},
    };
    return table;
}

class AppKinds : public ::testing::Test {
protected:
    // Written before anything in this process asks the desktop, so the first read already holds them.
    void SetUp() override {
        for (const Case& c : cases())
            if (c.keys != "-")
                write_file(scratch / "data" / "applications" / (c.id + ".desktop"),
                           "[Desktop Entry]\nType=Application\nName=" + c.id + "\nExec=true\n" + c.keys);
    }

    ScratchFolder scratch;
    ScopedEnvironment data_home{"XDG_DATA_HOME", (scratch / "data").string()};
    ScopedEnvironment data_dirs{"XDG_DATA_DIRS", (scratch / "none").string()};
};

TEST_F(AppKinds, DesktopEntriesDecideBrowsersAndApplicationsNeverAutomated) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(message_of(q0rv::app_allowed(c.id, Policy{true, false, {}, {}, {}})), c.browser_off);
        EXPECT_EQ(message_of(q0rv::app_allowed(c.id, Policy{true, true, {}, {}, {}})), c.browser_on);
        // The policy's own refusals still come first.
        EXPECT_EQ(message_of(q0rv::app_allowed(c.id, Policy{true, true, {c.id}, {}, {}})), q0rv::kAppBlocked);
        EXPECT_EQ(message_of(q0rv::app_allowed(c.id, Policy{})), q0rv::kComputerAccessOff);
    }
}

TEST(AppKindsRule, TraitsAndWellKnownListsCombine) {
    const Policy on{true, false, {}, {}, {}};
    EXPECT_EQ(message_of(q0rv::app_allowed("org.example.App", on, {false, true})), q0rv::kNeverAutomated);
    EXPECT_EQ(message_of(q0rv::app_allowed("org.example.App", on, {true, false})), q0rv::kBrowserAccessOff);
    EXPECT_EQ(message_of(q0rv::app_allowed("org.example.App", on, {})), kAllowed);
    EXPECT_EQ(message_of(q0rv::app_allowed("xterm", on, {})), q0rv::kNeverAutomated);
    EXPECT_EQ(message_of(q0rv::app_allowed("chromium", on, {})), q0rv::kBrowserAccessOff);
    // An identifier that cannot reach the desktop intact names no entry.
    EXPECT_EQ(message_of(q0rv::app_allowed(std::string("org.example.App\0x", 17), on)), kAllowed);
}

} // namespace
