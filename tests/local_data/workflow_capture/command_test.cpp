// The recording command's checks before the recorder is asked, and its replies through the dispatcher.

#include "framework/main_thread.h"
#include "src/local_data/workflow_capture.h"
#include "support/fakes.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using fw::json;

// Sends workflow_capture calls through the dispatcher with a fake app and web view and compares
// each reply as one line of text. The fixture's helper builds the calling web view, dispatches,
// and folds success or failure into an "ok:" or "error:" string, so one table can hold both kinds
// of result. The table covers missing fields, the calling window and its page, then the command
// name and the identifier. No row opens a recording, so a request that passes the checks answers
// idle.
constexpr std::string_view kMainPage = "q0rv://localhost/index.html";
constexpr std::string_view kSignedInOnly = "Recording is available in the signed-in desktop window.";
constexpr std::string_view kInvalid = "Invalid recording request.";

class WorkflowCommand : public ::testing::Test {
protected:
    void SetUp() override { fw::set_main_thread(); }
    // The reply is read as soon as dispatch returns, with no waiting, so this helper suits a
    // command that answers before dispatch hands back control. The defaults describe a caller that
    // is accepted.
    std::string call(json arguments, std::string label = "main", std::string url = std::string(kMainPage),
                     bool url_readable = true) {
        auto webview = std::make_shared<testing_support::FakeWebview>(app, std::move(label), std::move(url));
        webview->url_readable = url_readable;
        auto recorded = testing_support::make_call("workflow_capture", std::move(arguments), webview);
        EXPECT_TRUE(q0rv::dispatch(q0rv::workflow_capture_commands(), recorded.call, app.runtime()));
        EXPECT_EQ(recorded.answers->load(), 1) << "a synchronous command answers at once";
        // EXPECT_EQ records a failure but lets the function go on, so this return keeps the next
        // line from dereferencing an answer that never came.
        if (recorded.answers->load() == 0) return "no answer";
        const auto& answer = **recorded.answer;
        return answer ? "ok:" + answer->dump() : "error:" + answer.error();
    }
    testing_support::FakeApp app;
};

TEST_F(WorkflowCommand, RequestsAreCheckedInOrderAndAValidOneReachesTheRecorder) {
    const std::string id = "0f8c2b1e-5d3a-4c7b-9e21-6a4d8f0b3c52";
    struct Case {
        std::string name;
        json arguments;
        std::string label;
        std::string url;
        bool url_readable;
        std::string expected;
    };
    const std::string main(kMainPage);
    // In "the caller before the request" the page, the command and the identifier are all wrong,
    // and the caller's error has to win. The 35-character id is the good one without its leading
    // 0, the 37-character one has a 0 added. A row of 36 dashes passes, so length and character
    // set are checked, but not where the dashes stand.
    const std::vector<Case> cases = {
        {"no command", {{"captureId", id}}, "main", main, true, "error:Command workflow_capture is missing"},
        {"no capture id", {{"command", "status"}}, "main", main, true, "error:Command workflow_capture is missing"},
        {"an unreadable address",
         {{"command", "status"}, {"captureId", id}},
         "main",
         main,
         false,
         "error:The web view is no longer available."},
        {"another window",
         {{"command", "status"}, {"captureId", id}},
         "brisel-page-2",
         main,
         true,
         "error:" + std::string(kSignedInOnly)},
        {"a web page",
         {{"command", "status"}, {"captureId", id}},
         "main",
         "https://example.com/",
         true,
         "error:" + std::string(kSignedInOnly)},
        {"the caller before the request",
         {{"command", "Start"}, {"captureId", "x"}},
         "main",
         "about:blank",
         true,
         "error:" + std::string(kSignedInOnly)},
        {"a capitalised command",
         {{"command", "Start"}, {"captureId", id}},
         "main",
         main,
         true,
         "error:" + std::string(kInvalid)},
        {"an unknown command",
         {{"command", "pause"}, {"captureId", id}},
         "main",
         main,
         true,
         "error:" + std::string(kInvalid)},
        {"35 characters",
         {{"command", "status"}, {"captureId", id.substr(1)}},
         "main",
         main,
         true,
         "error:" + std::string(kInvalid)},
        {"37 characters",
         {{"command", "status"}, {"captureId", id + "0"}},
         "main",
         main,
         true,
         "error:" + std::string(kInvalid)},
        {"a letter beyond f",
         {{"command", "status"}, {"captureId", "g" + id.substr(1)}},
         "main",
         main,
         true,
         "error:" + std::string(kInvalid)},
        {"36 dashes",
         {{"command", "status"}, {"captureId", std::string(36, '-')}},
         "main",
         main,
         true,
         R"(ok:{"phase":"idle"})"},
        {"capitals",
         {{"command", "take"}, {"captureId", "0F8C2B1E-5D3A-4C7B-9E21-6A4D8F0B3C52"}},
         "main",
         main,
         true,
         R"(ok:{"phase":"idle"})"},
        {"discard with nothing open",
         {{"command", "discard"}, {"captureId", id}},
         "main",
         main,
         true,
         R"(ok:{"phase":"idle"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = call(c.arguments, c.label, c.url, c.url_readable);
        // A prefix is enough because the missing-field rows give just the start of their message.
        EXPECT_TRUE(got.starts_with(c.expected)) << got;
    }
}

} // namespace
