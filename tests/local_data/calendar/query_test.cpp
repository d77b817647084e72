// The calendar commands before they reach the store: reading the query, who may call, the ids and the window.

#include "src/local_data/calendar.h"
#include "support/call_through.h"
#include "support/fakes.h"
#include "support/scratch.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using fw::json;
using testing_support::FakeApp;
using testing_support::FakeWebview;

constexpr std::string_view kMainPage = "q0rv://localhost/index.html";
// Milliseconds since 1970-01-01 UTC, here 1900-01-01T00:00:00Z. A window may start exactly on it;
// one millisecond earlier is refused.
constexpr std::int64_t kEarliest = -2'208'988'800'000;
// 2200-01-01T00:00:00Z. The bound belongs to the end of the window, which may equal it but not
// pass it.
constexpr std::int64_t kLatest = 7'258'118'400'000;
// 63 days of 86,400,000 ms each. A window of exactly this length is accepted and one millisecond
// more is not.
constexpr std::int64_t kLongest = 5'443'200'000;
// One message serves three refusals: more than 100 ids, an empty id and an id of more than 512
// bytes. That is why cases with a single id expect it too.
constexpr std::string_view kTooMany = "Choose up to 100 Mac calendars.";
constexpr std::string_view kBadRange = "The calendar date range is invalid.";

// "ok:<request text>" or "error:<message>": the query as read from the page's text, then checked.
std::string read_and_check(const std::string& text) {
    // A repeated member has to be caught here, while the text is still at hand: the query built
    // from the value has one place for each member and could not show the repeat.
    auto value = fw::parse_json_strict(text);
    if (!value) return "error:" + value.error();
    // Reading the members yields a query or nothing, with no reason attached, so a wrong type, a
    // fraction and a wrong array length all come out as the one word "unreadable".
    auto query = q0rv::CalendarQuery::from_json(*value);
    if (!query) return "unreadable";
    // The check looks at values that were already read. A window such as 5 to 5 therefore gets
    // this far and fails with a message, while 1.5 does not get past the reading above.
    auto checked = q0rv::check_calendar_query(*query);
    if (!checked) return "error:" + checked.error();
    return "ok:" + query->request_text();
}

// Builds a JSON array of count different ids, each exactly bytes long: the index, then x up to the
// length. With 8 bytes, index 7 gives "7xxxxxxx" and index 100 gives "100xxxxx". The bytes must be
// at least as many as the digits of the largest index.
std::string ids_json(std::size_t count, std::size_t bytes = 8) {
    json ids = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        std::string id = std::to_string(i);
        // The subtraction is unsigned, so an index longer than bytes would wrap round to a huge
        // length instead of giving an empty padding.
        ids.push_back(id + std::string(bytes - id.size(), 'x'));
    }
    return ids.dump();
}

// Takes each text through reading and checking without a window or a store. An accepted query is
// compared by its request text, where defaults are filled in, unknown members are gone and the
// order is fixed however the page wrote them.
TEST(CalendarQuery, BothFormsAreReadAndPassedOnInFieldOrder) {
    struct Case {
        std::string name;
        std::string query;
        // Left empty where acceptance alone matters, as for 100 ids, whose request text would be
        // long and prove nothing more.
        std::string expected;
    };
    // A valid one-day window, so that in the cases using it the ids alone decide the result. It
    // carries no braces; each case adds its own.
    const std::string window = R"("from":0,"until":86400000)";
    // The limits come in pairs, the last accepted value beside the first refused one, such as 100
    // and 101 ids. The top of the 64-bit range is readable and fails as a date, while one more is
    // already unreadable. The last case breaks both the id limit and the window rule, and the id
    // message has to win.
    const std::vector<Case> cases = {
        {"the inspection query", R"({"connect":true,"busyOnly":false,"ids":[]})",
         R"(ok:{"connect":true,"ids":[],"from":null,"until":null,"busyOnly":false})"},
        {"defaults for absent members", "{}",
         R"(ok:{"connect":false,"ids":[],"from":null,"until":null,"busyOnly":false})"},
        {"unknown members are ignored", R"({"other":[1,2],"connect":false})",
         R"(ok:{"connect":false,"ids":[],"from":null,"until":null,"busyOnly":false})"},
        {"a full query", R"({"busyOnly":true,"until":86400000,"ids":["a"],"from":0,"connect":false})",
         R"(ok:{"connect":false,"ids":["a"],"from":0,"until":86400000,"busyOnly":true})"},
        {"a member given twice", R"({"from":0,"from":1})", "error:A JSON object names one member twice."},
        {"array form with four values", R"([true,["a"],0,86400000])",
         R"(ok:{"connect":true,"ids":["a"],"from":0,"until":86400000,"busyOnly":false})"},
        {"array form with five values", R"([false,[],null,null,true])",
         R"(ok:{"connect":false,"ids":[],"from":null,"until":null,"busyOnly":true})"},
        {"array form with six values", R"([false,[],null,null,true,1])", "unreadable"},
        {"array form with three values", R"([false,[],null])", "unreadable"},
        {"a fraction", R"({"from":1.5,"until":2})", "unreadable"},
        {"a whole number written with a fraction", R"({"from":1.0,"until":2})", "unreadable"},
        {"above the 64-bit range", R"({"from":0,"until":9223372036854775808})", "unreadable"},
        {"the top of the 64-bit range reads", R"({"from":0,"until":9223372036854775807})",
         "error:" + std::string(kBadRange)},
        {"connect as a number", R"({"connect":1})", "unreadable"},
        {"busyOnly as text", R"({"busyOnly":"true"})", "unreadable"},
        {"ids holding a number", R"({"ids":["a",1]})", "unreadable"},
        {"ids as text", R"({"ids":"a"})", "unreadable"},
        {"a query of another kind", R"("query")", "unreadable"},
        {"from null with until", R"({"from":null,"until":5})", "error:" + std::string(kBadRange)},
        {"ids without a window", R"({"ids":["a"]})", "error:" + std::string(kBadRange)},
        {"until without from", R"({"until":5})", "error:" + std::string(kBadRange)},
        {"from without until", R"({"from":5})", "error:" + std::string(kBadRange)},
        {"from equal to until", R"({"from":5,"until":5})", "error:" + std::string(kBadRange)},
        {"63 days", "{\"from\":0,\"until\":" + std::to_string(kLongest) + "}", ""},
        {"63 days and a millisecond", "{\"from\":0,\"until\":" + std::to_string(kLongest + 1) + "}",
         "error:" + std::string(kBadRange)},
        {"the earliest start",
         "{\"from\":" + std::to_string(kEarliest) + ",\"until\":" + std::to_string(kEarliest + 1) + "}", ""},
        {"before the earliest start",
         "{\"from\":" + std::to_string(kEarliest - 1) + ",\"until\":" + std::to_string(kEarliest + 1) + "}",
         "error:" + std::string(kBadRange)},
        {"the latest end", "{\"from\":" + std::to_string(kLatest - 1) + ",\"until\":" + std::to_string(kLatest) + "}",
         ""},
        {"after the latest end",
         "{\"from\":" + std::to_string(kLatest - 1) + ",\"until\":" + std::to_string(kLatest + 1) + "}",
         "error:" + std::string(kBadRange)},
        {"100 ids", "{\"ids\":" + ids_json(100) + "," + window + "}", ""},
        {"101 ids", "{\"ids\":" + ids_json(101) + "," + window + "}", "error:" + std::string(kTooMany)},
        {"an id of 512 bytes", "{\"ids\":" + ids_json(1, 512) + "," + window + "}", ""},
        {"an id of 513 bytes", "{\"ids\":" + ids_json(1, 513) + "," + window + "}", "error:" + std::string(kTooMany)},
        {"an empty id", R"({"ids":["a",""],)" + window + "}", "error:" + std::string(kTooMany)},
        {"ids are checked before the window", "{\"ids\":" + ids_json(101) + "}", "error:" + std::string(kTooMany)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = read_and_check(c.query);
        // An empty expectation accepts any checked query; the text that came back is printed on
        // failure, so the refusal can be read there.
        if (c.expected.empty())
            EXPECT_TRUE(got.starts_with("ok:")) << got;
        else
            EXPECT_EQ(got, c.expected);
    }
}

// Sends calls through the real command table from a fake window, so argument reading, the caller
// check and the command itself run in the order a page would meet them.
class CalendarCommands : public ::testing::Test {
protected:
    // The defaults describe a caller that is allowed in: label "main", the main page and a
    // readable address. A test changes just the part it wants refused. Each call gets a window of
    // its own, so nothing set on one carries over to the next.
    fw::Result<json> call(const std::string& command, json arguments, std::string label = "main",
                          std::string url = std::string(kMainPage), bool url_readable = true) {
        auto webview = std::make_shared<FakeWebview>(app, std::move(label), std::move(url));
        webview->url_readable = url_readable;
        return testing_support::call_through(q0rv::calendar_commands(), webview, command, std::move(arguments),
                                             {.run_main = false, .limit = std::chrono::seconds(10)});
    }
    // Shared by the windows of one test. GoogleTest builds a new fixture for each test, so it
    // starts fresh every time.
    FakeApp app;
};

// Pins the order of the checks: the argument's form, whether the address can be read, whether the
// caller is the main window on the main page, the ids, then the window. Several cases break a
// later rule as well; the first one broken must give the answer. The second case has a fraction, a
// foreign label and an unreadable address, and is still answered with the invalid argument.
TEST_F(CalendarCommands, RefusalsComeInTheirOrderBeforeTheStoreIsAsked) {
    struct Case {
        std::string name;
        std::string command;
        json arguments;
        std::string label;
        std::string url;
        // False makes the window unable to tell its address, which has its own message, apart from
        // that of an address that is readable but wrong.
        bool url_readable;
        // A part of the message, not the whole of it, so "missing" is enough for an absent
        // argument.
        std::string expected;
    };
    const std::string main(kMainPage);
    // One id over the limit, and used without a window. The same value thus shows that the caller
    // is refused before the ids are looked at, and the ids before the window.
    const json many_ids = fw::parse_json_strict(ids_json(101)).value();
    const std::vector<Case> cases = {
        {"no query", "calendar_snapshot", json::object(), "main", main, true, "missing"},
        {"an unreadable query before the caller",
         "calendar_snapshot",
         {{"query", {{"from", 1.5}}}},
         "in-app",
         main,
         false,
         "invalid argument \"query\""},
        {"an unreadable address",
         "calendar_snapshot",
         {{"query", json::object()}},
         "main",
         main,
         false,
         "Could not verify the app window."},
        {"another label",
         "calendar_snapshot",
         {{"query", json::object()}},
         "brisel-page-1",
         main,
         true,
         "Mac calendars are available in the regular Q0RV window."},
        {"another origin",
         "calendar_snapshot",
         {{"query", json::object()}},
         "main",
         "https://localhost/",
         true,
         "Mac calendars are available in the regular Q0RV window."},
        {"the caller before the ids",
         "calendar_snapshot",
         {{"query", {{"ids", many_ids}}}},
         "main",
         "about:blank",
         true,
         "Mac calendars are available in the regular Q0RV window."},
        {"the ids before the window",
         "calendar_snapshot",
         {{"query", {{"ids", many_ids}}}},
         "main",
         main,
         true,
         "Choose up to 100 Mac calendars."},
        {"the window",
         "calendar_snapshot",
         {{"query", {{"until", 5}}}},
         "main",
         main,
         true,
         "The calendar date range is invalid."},
        {"a destination of another kind",
         "calendar_open_system",
         {{"destination", 1}},
         "main",
         main,
         true,
         "invalid argument \"destination\""},
        {"opening from another window",
         "calendar_open_system",
         {{"destination", "privacy"}},
         "brisel-page-1",
         main,
         true,
         "Mac calendars are available in the regular Q0RV window."},
        {"opening with an unreadable address", "calendar_open_system", json::object(), "main", main, false,
         "Could not verify the app window."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = call(c.command, c.arguments, c.label, c.url, c.url_readable);
        // An answer where a refusal was due ends the test at once, because there would be no error
        // to read on the next line.
        ASSERT_FALSE(answer) << answer->dump();
        EXPECT_NE(answer.error().find(c.expected), std::string::npos) << answer.error();
    }
}

} // namespace

namespace {

// Run in a process of its own (as CTest runs each case): the desktop's applications are read once per process, so
// they are pointed at this test's folder before anything reads them.
TEST_F(CalendarCommands, OpeningStartsTheDesktopsCalendarOrSaysWhatCouldNotOpen) {
    namespace fs = std::filesystem;
    // Declared before the environment settings below, so it is destroyed after them and the
    // folders they name last as long as they do.
    const testing_support::ScratchFolder scratch;
    const fs::path& root = scratch.path();
    fs::create_directories(root / "data" / "applications");
    fs::create_directories(root / "config");
    // Each start of the test calendar appends one line here, which makes the file a count of the
    // starts.
    const fs::path marker = root / "started";
    // The stream is a temporary and closes at the end of the statement, so the entry is completely
    // on disk before the command looks for it.
    std::ofstream(root / "data" / "applications" / "q0rv-test-calendar.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test calendar\nMimeType=text/calendar;\nCategories=Calendar;\n"
        << "Exec=/bin/sh -c 'echo calendar >> " << marker.string() << "'\n";
    // The settings application exists but cannot be started.
    std::ofstream(root / "data" / "applications" / "org.gnome.Settings.desktop")
        << "[Desktop Entry]\nType=Application\nName=Settings\nExec=/nonexistent/q0rv-settings\n";
    // Makes the test calendar the default for text/calendar, which is how the desktop picks the
    // application.
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\ntext/calendar=q0rv-test-calendar.desktop\n";
    // With the user's data folder here and the system's data folders pointing at one that is not
    // created, the two entries written above are the applications to be found. A calendar
    // installed on the machine cannot be started by accident.
    const testing_support::ScopedEnvironment data_home{"XDG_DATA_HOME", (root / "data").string()};
    const testing_support::ScopedEnvironment data_dirs{"XDG_DATA_DIRS", (root / "none").string()};
    // The same for the defaults: the user's own choice of calendar does not count, just the
    // mimeapps.list above.
    const testing_support::ScopedEnvironment config_home{"XDG_CONFIG_HOME", (root / "config").string()};
    const testing_support::ScopedEnvironment config_dirs{"XDG_CONFIG_DIRS", (root / "none").string()};

    struct Case {
        json arguments;
        std::string expected;
    };
    // An absent destination, null and "Privacy" with a capital all open the calendar; the exact
    // word "privacy" goes to the settings, whose program does not exist. That makes three starts
    // and one error.
    const std::vector<Case> cases = {
        {json::object(), "ok:null"},
        {{{"destination", nullptr}}, "ok:null"},
        {{{"destination", "Privacy"}}, "ok:null"},
        {{{"destination", "privacy"}}, "error:Could not open System Settings."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        auto answer = call("calendar_open_system", c.arguments);
        EXPECT_EQ(answer ? "ok:" + answer->dump() : "error:" + answer.error(), c.expected);
    }
    // The calendar runs as a process of its own and may write its line after the command has
    // answered. The file is therefore read again about every millisecond, up to 5,000 times, and
    // the wait ends as soon as the three lines are there.
    std::string started;
    for (int i = 0; i < 5000 && started != "calendar\ncalendar\ncalendar\n"; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Until the first start the marker does not exist; reading it then gives an empty text and
        // the loop goes on.
        std::ifstream in(marker);
        started.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(started, "calendar\ncalendar\ncalendar\n") << "the calendar application was not started three times";
}

} // namespace
