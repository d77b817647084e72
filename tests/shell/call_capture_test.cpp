// Preparing the camera or microphone for a call, through the dispatcher: who may ask, the window coming forward,
// the page's capture let go on the main thread before the permission is looked at, every permission status, and
// the two waits.

#include "native/shell/media.h"
#include "shell_support.h"
#include "src/shell/call_capture.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace shell_test;
using namespace std::chrono_literals;
using fw::CaptureDevice;
using fw::json;
using testing_support::FakeApp;

// The refusal tests compare whole answers with these texts through error(), so a reworded message
// in the command has to be changed here too.
constexpr std::string_view kMainWindowOnly = "Call capture is only available in the main desktop window.";
constexpr std::string_view kUnknownDevice = "Unknown call capture device.";
constexpr std::string_view kNotReleased = "The previous call capture did not release.";
constexpr std::string_view kPermissionUnfinished = "macOS did not finish asking for call permissions.";

// Long enough never to end on its own in a test that expects the other side to end the wait first.
constexpr q0rv::CallCaptureWaits kPatientWaits{std::chrono::minutes(10), std::chrono::minutes(10)};

// Each test gets a fixture of its own, so the window's counters start at zero in every test.
// Within one test they add up over its cases, unless the test puts a new window in place.
class CallCapture : public MediaFixture {
protected:
    // Each call gives a new web view, whose record of released devices starts empty, while the
    // window behind it is shared. The main page and the label "main" are what the command accepts,
    // so a test changes only what it is about.
    std::shared_ptr<CaptureWebview> view(std::string label = "main", std::string url = std::string(kMainPage)) {
        auto webview = std::make_shared<CaptureWebview>(app, std::move(label), std::move(url), window);
        // By default the release succeeds and signals. A test that needs another outcome replaces
        // this callback before it calls prepare().
        webview->on_stop_capture = release_outcome(Release::signals);
        return webview;
    }
    // The first of the two waits bounds the release of the old capture, the second the user's
    // answer: {20ms, 10min} can only run out in the release. With run_main false the steps meant
    // for the main thread stay queued until drain_main(). `meanwhile` acts for the user while the
    // command is still waiting.
    fw::Result<json> prepare(std::shared_ptr<fw::Webview> webview, json arguments,
                             q0rv::CallCaptureWaits waits = kPatientWaits, bool run_main = true,
                             const std::function<void()>& meanwhile = {}) {
        return call_through(q0rv::call_capture_commands_with(waits), std::move(webview), "prepare_call_capture",
                            std::move(arguments), {.run_main = run_main, .meanwhile = meanwhile});
    }

    FakeApp app;
    std::shared_ptr<FocusWindow> window = std::make_shared<FocusWindow>("main");
};

TEST_F(CallCapture, CallersOtherThanTheMainWindowsInterfaceAreRefusedAndNothingIsTouched) {
    // Both permissions are granted, so a refusal below can only come from the check of the caller.
    simulate({{"vide", 3}, {"soun", 3}});
    struct Case {
        std::string name;
        std::string label;
        std::string url;
        bool url_readable;
        std::string expected;
    };
    // Each row departs from the accepted caller in one respect only: the label, the address or
    // whether the address can be read. A check that is dropped from the command therefore fails a
    // row of its own.
    const std::vector<Case> cases = {
        {"an in-app browser page showing the interface", "brisel-page-1", std::string(kMainPage), true,
         error(kMainWindowOnly)},
        {"a web site in the main window", "main", "https://localhost/index.html", true, error(kMainWindowOnly)},
        {"another host of the asset scheme", "main", "q0rv://localhost.example/index.html", true,
         error(kMainWindowOnly)},
        {"the asset scheme without a host", "main", "q0rv:index.html", true, error(kMainWindowOnly)},
        {"a blank page", "main", "about:blank", true, error(kMainWindowOnly)},
        {"a label differing in case", "Main", std::string(kMainPage), true, error(kMainWindowOnly)},
        {"an address the framework cannot read", "main", std::string(kMainPage), false,
         error("The web view is no longer available.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto webview = view(c.label, c.url);
        webview->url_readable = c.url_readable;
        EXPECT_EQ(outcome(prepare(webview, {{"device", "camera"}})), c.expected);
        // The window is shared by all rows, so zero here also covers the rows before this one.
        EXPECT_EQ(window->forward_operations(), 0) << "the window was touched";
        EXPECT_TRUE(webview->stopped.empty()) << "a capture was released";
    }
}

TEST_F(CallCapture, ArgumentsThatCannotBeTakenEndTheCallBeforeAnyStep) {
    struct Case {
        std::string name;
        json arguments;
        bool has_window;
        std::string expected_part;
    };
    // The first three rows fail on the argument although their window is present; the last has a
    // valid device and fails on the window alone.
    const std::vector<Case> cases = {
        {"no device", json::object(), true, "\"device\""},
        {"a device that is not text", {{"device", 1}}, true, "\"device\""},
        {"a null device", {{"device", nullptr}}, true, "\"device\""},
        {"a web view without its window", {{"device", "camera"}}, false, "no window"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built directly, since view() always attaches the fixture's window.
        auto webview =
            std::make_shared<CaptureWebview>(app, "main", std::string(kMainPage), c.has_window ? window : nullptr);
        auto answer = prepare(webview, c.arguments);
        ASSERT_FALSE(answer);
        // Only the part that names the cause is compared, so the wording around it may change.
        EXPECT_NE(answer.error().find(c.expected_part), std::string::npos) << answer.error();
        EXPECT_EQ(window->forward_operations(), 0);
        EXPECT_TRUE(webview->stopped.empty());
    }
}

TEST_F(CallCapture, DeviceNamesMustMatchExactlyButTheWindowComesForwardFirst) {
    simulate({{"vide", 3}, {"soun", 3}});
    // Differences in case, spaces at either end, an empty name and a shortened one are all unknown
    // devices: nothing is trimmed or folded before the comparison.
    const std::vector<std::string> names = {"Camera", "MICROPHONE", " camera", "microphone ", "", "speaker", "mic"};
    int calls = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        auto webview = view();
        EXPECT_EQ(outcome(prepare(webview, {{"device", name}})), error(kUnknownDevice));
        ++calls;
        // The command can answer before the window steps have run on the main thread, so the queue
        // is emptied before the counters are read.
        drain_main();
        // The counters run on from name to name: after " camera", the third, each of the three
        // stands at 3. A step that was skipped or done twice shows at once.
        EXPECT_EQ(window->unminimized, calls);
        EXPECT_EQ(window->presented, calls);
        EXPECT_EQ(window->focused, calls);
        EXPECT_TRUE(webview->stopped.empty()) << "no capture is released for an unknown device";
    }
}

TEST_F(CallCapture, ASettledPermissionAnswersWithoutAskingAfterTheRelease) {
    struct Case {
        std::string device;
        int status;
        bool allowed;
    };
    // Status 3 is the only one that allows. The rows with -1, 4 and 1000 pin down that a status
    // outside the usual ones is a plain "no" and not an error.
    const std::vector<Case> cases = {
        {"camera", 3, true},      {"microphone", 3, true},   {"camera", 2, false},
        {"microphone", 2, false}, {"camera", 1, false},      {"microphone", 1, false},
        {"camera", 4, false},     {"microphone", -1, false}, {"camera", 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device + " with status " + std::to_string(c.status));
        // The other device's status is the opposite, so a mix-up of the media types shows.
        const int other = c.allowed ? 2 : 3;
        // For the camera with status 3 this gives "vide" 3 and "soun" 2: code that read the wrong
        // entry would answer false where true is expected.
        simulate(c.device == "camera" ? json{{"vide", c.status}, {"soun", other}}
                                      : json{{"vide", other}, {"soun", c.status}});
        auto webview = view();
        // The user is never asked here; were they, the call would fail at once instead of waiting.
        EXPECT_EQ(outcome(prepare(webview, {{"device", c.device}}, {10min, 0ms})), c.allowed ? "ok:true" : "ok:false");
        const CaptureDevice expected = c.device == "camera" ? CaptureDevice::camera : CaptureDevice::microphone;
        // The whole list is compared, so this fails on a release of the other device, on a second
        // release and on none, even where the permission is then refused.
        EXPECT_EQ(webview->stopped, std::vector<CaptureDevice>{expected});
        EXPECT_EQ(quorv_media_pending_requests(), 0u) << "the user was asked";
    }
}

TEST_F(CallCapture, AnUndeterminedPermissionAsksTheUserAndTheAnswerDecides) {
    for (bool consent : {true, false}) {
        SCOPED_TRACE(consent ? "the user agrees" : "the user refuses");
        // The camera is already allowed while the microphone is undecided. Reading the camera's
        // status by mistake would answer without a question, and the wait for one pending request
        // would fail.
        simulate({{"vide", 3}, {"soun", 0}});
        auto webview = view();
        // With both waits at ten minutes, the command can only go on through the answer given in
        // this callback, which runs while the command is blocked.
        auto answer = prepare(webview, {{"device", "microphone"}}, kPatientWaits, true, [&] {
            ASSERT_TRUE(pump_until([] { return quorv_media_pending_requests() == 1; }));
            EXPECT_EQ(webview->stopped, std::vector<CaptureDevice>{CaptureDevice::microphone})
                << "the release comes before the question";
            quorv_media_answer_requests(consent);
        });
        // A refusal is a successful call with the value false; an error is kept for a question
        // that got no answer.
        EXPECT_EQ(outcome(answer), consent ? "ok:true" : "ok:false");
    }
}

TEST_F(CallCapture, NoAnswerInTimeFailsAndALaterAnswerChangesNothing) {
    simulate({{"vide", 0}, {"soun", 0}});
    auto webview = view();
    // The release has ample time and signals, so the 20 ms that run out are those of the question.
    EXPECT_EQ(outcome(prepare(webview, {{"device", "camera"}}, {10min, 20ms})), error(kPermissionUnfinished));
    ASSERT_EQ(quorv_media_pending_requests(), 1u) << "the question is still open";
    quorv_media_answer_requests(true); // too late: its slot is closed
    // The late answer is still taken off the list of open requests, although the call it belonged
    // to has already returned its error.
    EXPECT_EQ(quorv_media_pending_requests(), 0u);
}

TEST_F(CallCapture, AQuestionEndedWithoutAnAnswerFailsAtOnce) {
    simulate({{"vide", 0}, {"soun", 0}});
    auto webview = view();
    auto answer = prepare(webview, {{"device", "camera"}}, kPatientWaits, true, [] {
        ASSERT_TRUE(pump_until([] { return quorv_media_pending_requests() == 1; }));
        // Dropping the request ends it without a yes or a no, which is neither of the answers a
        // user can give. The command has to notice this itself, as its own wait would last ten
        // minutes.
        quorv_media_drop_requests();
    });
    EXPECT_EQ(outcome(answer), error(kPermissionUnfinished));
}

TEST_F(CallCapture, AReleaseThatNeverComesFailsAfterItsWaitWithoutLookingAtThePermission) {
    // The camera must be undecided for the check below to mean anything: looking at the permission
    // would then leave a pending request, whereas a settled status would leave none either way.
    simulate({{"vide", 0}, {"soun", 3}});
    auto webview = view();
    // The main thread is busy elsewhere: the release step stays queued.
    EXPECT_EQ(outcome(prepare(webview, {{"device", "camera"}}, {20ms, 10min}, /*run_main=*/false)),
              error(kNotReleased));
    // Both checks come before drain_main(), while the release step is still in the queue.
    EXPECT_EQ(quorv_media_pending_requests(), 0u) << "the permission was looked at";
    EXPECT_TRUE(webview->stopped.empty());
    // The release step still runs when the main thread comes to it; its late signal is dropped.
    drain_main();
    // The queued step outlives the call that posted it, so it must not depend on anything that
    // ended with that call.
    EXPECT_EQ(webview->stopped, std::vector<CaptureDevice>{CaptureDevice::camera});
}

TEST_F(CallCapture, AReleaseStepThatEndsWithoutASignalOrFailsEndsTheWaitAtOnce) {
    // Both permissions are granted, so going on in spite of the failed release would show as
    // "ok:true".
    simulate({{"vide", 3}, {"soun", 3}});
    struct Case {
        std::string name;
        Release release;
        std::string expected;
    };
    // The first row gives the same message as a release that times out, but must give it without
    // the ten-minute wait. The second passes on the framework's own message.
    const std::vector<Case> cases = {
        {"ended without a signal", Release::dropped, error(kNotReleased)},
        {"the framework cannot release it", Release::fails, error("The web view is no longer available.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto webview = view();
        webview->on_stop_capture = release_outcome(c.release);
        EXPECT_EQ(outcome(prepare(webview, {{"device", "microphone"}})), c.expected);
        // The step ran once in both rows, so the error comes from how it ended and not from a step
        // that never started.
        EXPECT_EQ(webview->stopped.size(), 1u);
    }
}

TEST_F(CallCapture, TheWindowComesForwardOnlyWhenItHasNoFocus) {
    simulate({{"vide", 3}, {"soun", 3}});
    struct Case {
        std::string name;
        bool has_focus;
        bool focus_fails;
        int operations;
    };
    // The last row sets has_focus as well as the failure: code that ignored the failure and used
    // the value would count 0 operations. A failed question counts as no focus, and the three
    // operations are unminimizing, presenting and focusing.
    const std::vector<Case> cases = {
        {"focused", true, false, 0},
        {"in the background", false, false, 3},
        {"the focus question fails", true, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new window sets the count back to zero. It has to be replaced before view() is called,
        // which hands the current one to the web view.
        window = std::make_shared<FocusWindow>("main");
        window->has_focus = c.has_focus;
        window->focus_fails = c.focus_fails;
        EXPECT_EQ(outcome(prepare(view(), {{"device", "camera"}})), "ok:true");
        EXPECT_EQ(window->forward_operations(), c.operations);
    }
}

// This calls the permission step directly, without the dispatcher, a web view or a window. It has
// no fixture, so it resets the simulated media itself before and after.
TEST(AllowCallCapture, EveryStatusGivesItsOutcomeForEitherDevice) {
    quorv_media_reset();
    struct Case {
        int status;
        bool allowed;
    };
    const std::vector<Case> cases = {{3, true}, {2, false}, {1, false}, {5, false}, {-7, false}};
    for (const Case& c : cases) {
        for (CaptureDevice device : {CaptureDevice::camera, CaptureDevice::microphone}) {
            SCOPED_TRACE(std::to_string(c.status));
            const bool camera = device == CaptureDevice::camera;
            // The device that is not under test stays undecided. Reading its status would ask the
            // user, and with a wait of zero that ends in an error instead of a value.
            const json fixture = {{"vide", camera ? c.status : 0}, {"soun", camera ? 0 : c.status}};
            // A null result means that the simulation accepted the statuses; anything else stops
            // the test before it relies on them.
            ASSERT_EQ(quorv_media_simulate(fixture.dump().c_str()), nullptr);
            auto allowed = q0rv::allow_call_capture(device, std::chrono::milliseconds(0)); // nobody is asked
            ASSERT_TRUE(allowed) << allowed.error();
            EXPECT_EQ(*allowed, c.allowed);
        }
    }
    quorv_media_reset();
}

} // namespace
