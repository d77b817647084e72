// The page command's checks that come before any page is touched, and the external-browser confirmation, run
// through the real dispatcher without a display.

#include "src/browser/page_command.h"
#include "src/shell/consent.h"
#include "src/shell/dispatch.h"
#include "tests/support/call_through.h"
#include "tests/support/fakes.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

// This program has no Downloads folder: its configuration folder is empty, so the folder resolver fails.
struct NoDownloadsFolder {
    // mkdtemp replaces the X's in the array itself, so the pattern has to be a writable array and
    // afterwards holds the real path. If the call fails, the folder stays empty and the
    // environment is left as it was.
    NoDownloadsFolder() {
        char pattern[] = "/tmp/page-command-config.XXXXXX";
        if (mkdtemp(pattern)) {
            folder = pattern;
            setenv("XDG_CONFIG_HOME", pattern, 1);
        }
    }
    // The error code overload keeps a failed removal from throwing, which in a destructor would
    // end the program. An empty path means no folder was made, so there is nothing to remove.
    ~NoDownloadsFolder() {
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }
    std::filesystem::path folder;
};
// Built during static initialisation, so the variable is set before main starts the first test,
// and the folder is removed when the program exits.
const NoDownloadsFolder no_downloads_folder;

using namespace q0rv::browser;
using testing_support::FakeApp;
using testing_support::FakeWebview;
using testing_support::RecordedCall;

// Given to each webview that run() makes, whatever its label, so in the refusal tests the label is
// what tells one caller from another.
constexpr std::string_view kInterfaceUrl = "q0rv://localhost/index.html";

// Every action name the page command knows, and names it does not.
const char* const kActions[] = {
    "open-external",
    "confirm-open-external",
    "open-downloads",
    "navigate",
    "demo",
    "show",
    "hide",
    "close",
    "cancel",
    "back",
    "forward",
    "reload",
    "print",
    "clear",
    "zoom",
    "find",
    "point-text",
    "replace",
    "annotate",
    "comment",
    "screenshot",
    "tools-show",
    "tools-hide",
    "extensions-status",
    "extensions",
    "cookies",
    "autofill",
    "login-import",
    "forget-login",
    "no-such-action",
    "",
};

// Shared between the fixture and the opener installed in SetUp. The mutex lets the opener record
// an address from a thread other than the one the test reads on.
struct Opened {
    std::mutex mutex;
    std::vector<std::string> addresses;
};

class PageCommand : public ::testing::Test {
protected:
    // The opener holds its own shared pointer to the record instead of the fixture's this, so a
    // late call still writes to live memory after the fixture is gone. It reports success without
    // starting a browser.
    void SetUp() override {
        window = app.add_window("main");
        opened = std::make_shared<Opened>();
        prompter = std::make_shared<q0rv::ScriptedPrompter>();
        install_external_browser(ExternalBrowser{[record = opened](const std::string& address) -> fw::Result<> {
                                                     std::lock_guard lock(record->mutex);
                                                     record->addresses.push_back(address);
                                                     return {};
                                                 },
                                                 prompter});
    }
    // The opener and prompter are installed through a free function, so they do not go away with
    // the fixture. Installing an empty value keeps this test's pair from being used after it.
    void TearDown() override { install_external_browser({}); }

    // Sends one command through the dispatcher and polls every 5 ms, for up to 20 seconds, because
    // the answer may come after dispatch returns. A timeout is returned as an error too, so a test
    // that expects a certain refusal has to compare the error text, not just see that the call
    // failed.
    fw::Result<fw::json> run(const std::string& command, fw::json arguments, const std::string& label = "main") {
        auto webview = std::make_shared<FakeWebview>(app, label, std::string(kInterfaceUrl), window);
        auto recorded =
            std::make_shared<RecordedCall>(testing_support::make_call(command, std::move(arguments), webview));
        EXPECT_TRUE(q0rv::dispatch(table, recorded->call, app.runtime()));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (*recorded->answers == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (*recorded->answers == 0) return fw::fail("no answer came");
        // The count can already be above one here, so a command that answers twice by this point
        // fails the test.
        EXPECT_EQ(*recorded->answers, 1);
        return **recorded->answer;
    }
    // Arguments that pass the reader, with a fixed id and bounds, so that a test varies just the
    // action and its value. The optional profile is left out.
    static fw::json page(std::string action, std::string value = "") {
        return {{"id", 7}, {"action", std::move(action)}, {"value", std::move(value)}, {"bounds", {0, 0, 100, 100}}};
    }
    // Returns a copy made under the lock, so the caller can compare it while the opener is free to
    // add more.
    std::vector<std::string> opened_addresses() {
        std::lock_guard lock(opened->mutex);
        return opened->addresses;
    }

    // Declared first and so destroyed last: the window made from it in SetUp is released by the
    // fixture while the app still exists.
    FakeApp app;
    std::shared_ptr<testing_support::FakeWindow> window;
    std::vector<q0rv::CommandRow> table = browser_commands();
    std::shared_ptr<Opened> opened;
    std::shared_ptr<q0rv::ScriptedPrompter> prompter;
};

// "Main" and "main " differ from the accepted label by case or one space, so the comparison must
// be exact. Unknown and empty actions get the same error as known ones, which shows that the
// caller is checked before the action name. The value is an acceptable address, so it cannot be
// the cause of a refusal.
TEST_F(PageCommand, EveryActionFromAnotherWebViewIsRefused) {
    for (const char* label : {"brisel-page-7", "Main", "main ", "settings"})
        for (const char* action : kActions) {
            auto answer = run("brisel_page", page(action, "https://example.com/"), label);
            ASSERT_FALSE(answer) << label << " " << action;
            EXPECT_EQ(answer.error(), kNotFromDesktop) << label << " " << action;
        }
    EXPECT_TRUE(prompter->requests().empty());
    EXPECT_TRUE(opened_addresses().empty());
}

// The label used here would itself be refused with kNotFromDesktop. Getting another error, one
// that names the bad key, proves that the arguments were read first.
TEST_F(PageCommand, ArgumentsAreReadBeforeTheCallerIsChecked) {
    struct Case {
        fw::json arguments;
        const char* key;
    };
    // Each row has a single defect. For the id, -1 lies below the unsigned 32-bit range and
    // 4294967296 is one above its largest value, 4294967295. The bounds fail both with three
    // numbers and with a string in a number's place.
    const Case cases[] = {
        {{{"action", "show"}, {"value", ""}, {"bounds", {0, 0, 1, 1}}}, "id"},
        {{{"id", -1}, {"action", "show"}, {"value", ""}, {"bounds", {0, 0, 1, 1}}}, "id"},
        {{{"id", 4294967296}, {"action", "show"}, {"value", ""}, {"bounds", {0, 0, 1, 1}}}, "id"},
        {{{"id", 1}, {"value", ""}, {"bounds", {0, 0, 1, 1}}}, "action"},
        {{{"id", 1}, {"action", "show"}, {"bounds", {0, 0, 1, 1}}}, "value"},
        {{{"id", 1}, {"action", "show"}, {"value", nullptr}, {"bounds", {0, 0, 1, 1}}}, "value"},
        {{{"id", 1}, {"action", "show"}, {"value", ""}, {"bounds", {0, 0, 1}}}, "bounds"},
        {{{"id", 1}, {"action", "show"}, {"value", ""}, {"bounds", {0, 0, 1, "1"}}}, "bounds"},
        {{{"id", 1}, {"action", "show"}, {"value", ""}, {"bounds", {0, 0, 1, 1}}, {"profile", 3}}, "profile"},
    };
    for (const Case& c : cases) {
        auto answer = run("brisel_page", c.arguments, "brisel-page-1");
        ASSERT_FALSE(answer) << c.arguments.dump();
        EXPECT_NE(answer.error(), kNotFromDesktop) << c.arguments.dump();
        EXPECT_NE(answer.error().find(c.key), std::string::npos) << answer.error();
    }
}

// The empty request list matters for confirm-open-external: a refused address must not reach the
// user as a question.
TEST_F(PageCommand, AddressesThatAreNoWebSitesAreRefusedBeforeAnythingOpens) {
    for (const char* action : {"open-external", "confirm-open-external", "navigate"}) {
        for (const char* address : {"ftp://example.com/", "http://app.localhost/", "https://user@example.com/",
                                    "about:blank", "https://q0rv/index.html"}) {
            auto answer = run("brisel_page", page(action, address));
            ASSERT_FALSE(answer) << action << " " << address;
            EXPECT_EQ(answer.error(), kEnterWebAddress) << action << " " << address;
        }
        // Text without a scheme fails while it is being parsed, so it gets the parser's message
        // and not kEnterWebAddress.
        auto relative = run("brisel_page", page(action, "example.com"));
        ASSERT_FALSE(relative);
        EXPECT_NE(relative.error().find("not absolute"), std::string::npos) << relative.error();
    }
    EXPECT_TRUE(prompter->requests().empty());
    EXPECT_TRUE(opened_addresses().empty());
}

// The scheme and host are put in lower case and the empty path becomes "/". Success is answered
// with JSON null, and this action does not ask the user.
TEST_F(PageCommand, OpenExternalOpensTheNormalisedAddress) {
    EXPECT_EQ(run("brisel_page", page("open-external", "HTTPS://Example.COM")), fw::json(nullptr));
    EXPECT_EQ(opened_addresses(), std::vector<std::string>{"https://example.com/"});
    EXPECT_TRUE(prompter->requests().empty());
}

// Declining is not an error: both calls answer null, and just the list of opened addresses tells
// them apart. Each answer has to be queued before the call that uses it.
TEST_F(PageCommand, ConfirmedOpeningOpensOnlyWhenTheUserSaysOpen) {
    prompter->add_answer(false);
    EXPECT_EQ(run("brisel_page", page("confirm-open-external", "https://example.com")), fw::json(nullptr));
    EXPECT_TRUE(opened_addresses().empty());

    prompter->add_answer(true);
    EXPECT_EQ(run("brisel_page", page("confirm-open-external", "https://example.com")), fw::json(nullptr));
    EXPECT_EQ(opened_addresses(), std::vector<std::string>{"https://example.com/"});

    auto asked = prompter->requests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].title, kOpenInBrowserTitle);
    EXPECT_EQ(asked[0].message, "Open example.com in your default browser.");
}

TEST_F(PageCommand, ScreenshotOfAMissingPageAnswersNullBeforeTheDownloadsFolderIsResolved) {
    // This failure is the precondition of the test. If the folder could be resolved, the null
    // below would say nothing about which check comes first.
    auto folder = run("brisel_page", page("open-downloads"));
    ASSERT_FALSE(folder) << "a Downloads folder is set up";
    auto webview = std::make_shared<FakeWebview>(app, "main", std::string(kInterfaceUrl), window);
    EXPECT_EQ(testing_support::call_through(table, webview, "brisel_page", page("screenshot")), fw::json(nullptr));
}

// Unlike confirm-open-external, this command hands the user's choice back as a JSON boolean and
// leaves the opening to its caller, so the list stays empty even after a yes.
TEST_F(PageCommand, ConfirmExternalBrowserOnlyAsks) {
    struct Case {
        const char* url;
        bool answer;
        const char* message;
    };
    // The question names the host in its normalised form: lower case, without the port, with
    // brackets kept around an IPv6 address, and with a non-ASCII name in its xn-- form.
    const Case cases[] = {
        {"https://example.com/", false, "Open example.com in your default browser."},
        {"https://bücher.example/", true, "Open xn--bcher-kva.example in your default browser."},
        {"http://[::1]:8080/", true, "Open [::1] in your default browser."},
        {"http://LOCALHOST:3000", true, "Open localhost in your default browser."},
    };
    for (const Case& c : cases) {
        prompter->add_answer(c.answer);
        EXPECT_EQ(run("confirm_external_browser", {{"url", c.url}}), fw::json(c.answer)) << c.url;
        ASSERT_FALSE(prompter->requests().empty());
        // Requests pile up over the loop, so the last one belongs to this case.
        EXPECT_EQ(prompter->requests().back().message, c.message);
    }
    EXPECT_TRUE(opened_addresses().empty());
}

// A wrong caller and an unsuitable address share one error here, while the page command has a
// separate one for addresses. The last row's address is accepted from "main" in the test above, so
// its label alone causes the refusal.
TEST_F(PageCommand, ConfirmExternalBrowserRefusesOtherCallersAndOtherAddresses) {
    const std::pair<const char*, const char*> cases[] = {
        {"main", "ftp://example.com/"},
        {"main", "mailto:a@example.com"},
        {"main", "http://app.localhost/"},
        {"main", "https://user@example.com/"},
        {"brisel-page-1", "https://example.com/"},
    };
    for (const auto& [label, url] : cases) {
        auto answer = run("confirm_external_browser", {{"url", url}}, label);
        ASSERT_FALSE(answer) << label << " " << url;
        EXPECT_EQ(answer.error(), kConfirmNotFromDesktop);
    }
    // Text that is no address at all fails earlier, as a bad argument, and its error names the
    // "url" key.
    auto unparsable = run("confirm_external_browser", {{"url", "not an address"}});
    ASSERT_FALSE(unparsable);
    EXPECT_NE(unparsable.error().find("url"), std::string::npos) << unparsable.error();
    EXPECT_TRUE(prompter->requests().empty());
}

} // namespace
