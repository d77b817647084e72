// The application's side of the bridge, end to end: the real listener on a private directory, a stand-in for the
// browser extension on the real socket, and `chrome_call` run through the real dispatcher.

#include "bridge/bridge_support.h"
#include "src/bridge/chrome_bridge.h"
#include "src/shell/dispatch.h"
#include "support/fakes.h"

#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <latch>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using bridge_test::capture_stderr;
using bridge_test::eventually;
using bridge_test::FakeExtension;
using bridge_test::frame_bytes;
using bridge_test::TempDir;
using fw::json;
using testing_support::EmittedEvent;
using testing_support::FakeApp;
using testing_support::FakeWebview;
using testing_support::FakeWindow;
using testing_support::RecordedCall;

constexpr std::string_view kGreeting = R"({"event":"ready"})";
constexpr std::string_view kDesktopOnly = "Chrome tasks are available only in the desktop app.";
constexpr std::string_view kUnsupported = "Unsupported Chrome bridge operation.";
constexpr std::string_view kInterfaceUrl = "q0rv://localhost/index.html";

// The waits a test does not care about outlast the tests' hang guard, so that a wait which ran out where it should
// not fails the test instead of passing late.
constexpr auto kLong = std::chrono::minutes(10);
constexpr q0rv::BridgeWaits kPatient{kLong, kLong, kLong};

std::string policy(bool computer, bool browser, std::string_view blocked_app = "") {
    json blocked = json::array();
    if (!blocked_app.empty()) blocked.push_back(blocked_app);
    fw::ordered_json file{{"computer", computer},
                          {"browser", browser},
                          {"blocked_apps", blocked},
                          {"allowed_folders", json::array()},
                          {"blocked_folders", json::array()}};
    return file.dump(2);
}

// One running application with its bridge served from a private directory.
struct Harness {
    TempDir dir;
    TempDir config;
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
    std::shared_ptr<FakeWindow> main_window = app->add_window("main");
    std::shared_ptr<q0rv::Bridge> bridge;
    std::filesystem::path bridge_dir = dir.path() / "bridge";
    std::filesystem::path socket_path = bridge_dir / "desktop.sock";
    std::vector<q0rv::CommandRow> table = q0rv::bridge_commands();
    std::string setup_errors;

    explicit Harness(q0rv::BridgeWaits waits = kPatient, bool serve = true) {
        bridge = std::make_shared<q0rv::Bridge>(waits);
        app->registry().manage(bridge);
        app->config_folder = config.path();
        if (serve) start();
    }

    void start() {
        setup_errors = capture_stderr([&] { q0rv::chrome_bridge::setup(*app, bridge_dir); });
    }

    std::vector<EmittedEvent> events() const { return app->emitted(); }
    std::size_t count(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& event : events())
            if (event.event == name) ++n;
        return n;
    }
    bool wait_for_event(std::string_view name, std::size_t times = 1) const {
        return eventually([&] { return count(name) >= times; });
    }

    // A connected extension that has been greeted and announced to the main window.
    FakeExtension attach() {
        std::size_t connected = count("chrome-connected");
        auto extension = FakeExtension::connect(socket_path);
        EXPECT_TRUE(extension);
        auto greeting = extension->read();
        EXPECT_TRUE(greeting);
        EXPECT_EQ(greeting.value_or(""), kGreeting);
        EXPECT_TRUE(wait_for_event("chrome-connected", connected + 1));
        return std::move(*extension);
    }

    void write_policy(const std::string& text) const { std::ofstream(config.path() / "access-policy.json") << text; }

    // Starts `chrome_call` as the interface would; the answer arrives in the returned record.
    std::shared_ptr<RecordedCall> start_call(json arguments, std::string label = "main",
                                             std::string url = std::string(kInterfaceUrl), bool url_readable = true) {
        auto webview = std::make_shared<FakeWebview>(*app, label, url, main_window);
        webview->url_readable = url_readable;
        auto recorded =
            std::make_shared<RecordedCall>(testing_support::make_call("chrome_call", std::move(arguments), webview));
        EXPECT_TRUE(q0rv::dispatch(table, recorded->call, app->runtime()));
        return recorded;
    }
    std::shared_ptr<RecordedCall> start_request(std::string_view operation, json args = json::object()) {
        return start_call(json{{"operation", operation}, {"args", std::move(args)}});
    }

    static fw::Result<json> answer(const RecordedCall& call) {
        if (!eventually([&] { return *call.answers > 0; })) return fw::fail("no answer came");
        return **call.answer;
    }
    fw::Result<json> request(std::string_view operation, json args = json::object()) {
        return answer(*start_request(operation, std::move(args)));
    }
};

// A request's number as the extension read it; 0 when the frame was no request.
std::uint64_t id_of(const json& request) {
    if (!request.is_object() || !request.contains("id") || !request["id"].is_number_unsigned()) return 0;
    return request["id"].get<std::uint64_t>();
}

std::string operation_of(const json& request) {
    return request.is_object() && request.contains("operation") && request["operation"].is_string()
               ? request["operation"].get<std::string>()
               : std::string();
}

// What the extension answers to the request it reads next, built from that request's number.
fw::Result<json> round_trip(Harness& harness, FakeExtension& extension, std::string_view operation,
                            const std::function<json(std::uint64_t)>& reply) {
    auto call = harness.start_request(operation);
    json request = extension.read_json();
    EXPECT_EQ(operation_of(request), operation);
    extension.send(reply(id_of(request)));
    return Harness::answer(*call);
}

TEST(ChromeBridge, AnExtensionIsGreetedAndTheMainWindowHearsItConnect) {
    Harness harness;
    EXPECT_EQ(harness.setup_errors, "");
    auto extension = FakeExtension::connect(harness.socket_path);
    ASSERT_TRUE(extension);
    char greeting[21];
    ASSERT_EQ(::recv(extension->fd(), greeting, sizeof(greeting), MSG_WAITALL), 21);
    EXPECT_EQ(std::string(greeting, 21), frame_bytes(kGreeting));
    ASSERT_TRUE(harness.wait_for_event("chrome-connected"));
    auto events = harness.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "main");
    EXPECT_EQ(events[0].payload, nullptr);
}

TEST(ChromeBridge, ARequestReachesTheExtensionAsOneFrameAndItsReplyIsTheAnswer) {
    Harness harness;
    auto extension = harness.attach();
    auto call = harness.start_request("report", json{{"note", {1, "two", nullptr}}});
    auto request = extension.read();
    ASSERT_TRUE(request);
    EXPECT_EQ(*request, R"({"args":{"note":[1,"two",null]},"id":1,"operation":"report"})");
    extension.send(json{{"id", 1}, {"result", {{"ok", true}}}});
    auto answer = Harness::answer(*call);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, (json{{"ok", true}}));

    // Any JSON value travels as "args", null included.
    auto null_args = harness.start_call(json{{"operation", "context"}, {"args", nullptr}});
    EXPECT_EQ(extension.read().value_or(""), R"({"args":null,"id":2,"operation":"context"})");
    extension.send(json{{"id", 2}});
    EXPECT_EQ(Harness::answer(*null_args), json(nullptr));
}

TEST(ChromeBridge, TheReplysErrorOrResultDecidesTheAnswer) {
    std::string long_error;
    for (int i = 0; i < 500; ++i)
        long_error += "a\u20ac"; // 1,000 characters, every second one three bytes long
    std::string first_400;
    for (int i = 0; i < 200; ++i)
        first_400 += "a\u20ac";
    struct Case {
        const char* name;
        std::function<json(std::uint64_t)> reply;
        fw::Result<json> expected;
    };
    const Case cases[] = {
        {"result",
         [](auto id) {
             return json{{"id", id}, {"result", {1, 2}}};
         },
         json{1, 2}},
        {"no result",
         [](auto id) {
             return json{{"id", id}};
         },
         json(nullptr)},
        {"error that is not text",
         [](auto id) {
             return json{{"id", id}, {"error", 5}, {"result", 7}};
         },
         json(7)},
        {"error text",
         [](auto id) {
             return json{{"id", id}, {"error", "Tab closed."}};
         },
         fw::fail("Tab closed.")},
        {"long error text",
         [&](auto id) {
             return json{{"id", id}, {"error", long_error}};
         },
         fw::fail(first_400)},
        {"reply that also names an event",
         [](auto id) {
             return json{{"id", id}, {"event", "stop"}, {"result", "done"}};
         },
         json("done")},
    };
    Harness harness;
    auto extension = harness.attach();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(round_trip(harness, extension, "report", c.reply), c.expected);
    }
    // The frame that named "stop" beside its number was a reply only.
    EXPECT_EQ(harness.count("chrome-stop"), 0u);
}

TEST(ChromeBridge, AReplyNestedTooDeepIsDroppedAndTheRequestWaitsOn) {
    Harness harness;
    auto extension = harness.attach();
    auto call = harness.start_request("report");
    const std::uint64_t id = id_of(extension.read_json());
    ASSERT_NE(id, 0u);
    // A frame can hold a value nested nearly half a million levels deep.
    const std::size_t levels = 499'000;
    extension.send_text(
        fmt::format(R"({{"id":{},"result":{}{}}})", id, std::string(levels, '['), std::string(levels, ']')));
    extension.send_text(fmt::format(R"({{"id":{},"result":{}{}}})", id, std::string(512, '['), std::string(512, ']')));
    const std::string reply_one = fmt::format(R"({{"id":{},"result":1}})", id);
    extension.send_text(reply_one + std::string(1, '\0') + reply_one);
    extension.send(json{{"id", id}, {"result", std::string("after")}});
    EXPECT_EQ(Harness::answer(*call), json("after"));
}

TEST(ChromeBridge, RequestsInFlightEachGetTheirOwnReplyWhateverTheOrder) {
    Harness harness;
    auto extension = harness.attach();
    auto report = harness.start_request("report", "first");
    auto context = harness.start_request("context", "second");
    std::map<std::string, std::uint64_t> ids;
    for (int i = 0; i < 2; ++i) {
        json request = extension.read_json();
        ids[operation_of(request)] = id_of(request);
    }
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(std::set<std::uint64_t>({ids["report"], ids["context"]}), std::set<std::uint64_t>({1, 2}));
    extension.send(json{{"id", ids["context"]}, {"result", "for context"}});
    extension.send(json{{"id", ids["report"]}, {"result", "for report"}});
    EXPECT_EQ(Harness::answer(*report), json("for report"));
    EXPECT_EQ(Harness::answer(*context), json("for context"));
}

TEST(ChromeBridge, WithoutAnExtensionRequestsAreTurnedAway) {
    Harness harness;
    EXPECT_EQ(harness.request("report"), fw::fail(std::string(q0rv::kChromeNotConnected)));
}

TEST(ChromeBridge, AReplyThatNeverComesTimesOutAndALateOneIsDropped) {
    struct Case {
        const char* operation;
        q0rv::BridgeWaits waits;
    };
    // Only the wait that belongs to the operation is short: the other one would hang the test.
    const Case cases[] = {
        {"start", {std::chrono::milliseconds(20), kLong, kLong}},
        {"observe", {kLong, std::chrono::milliseconds(20), kLong}},
        {"report", {kLong, std::chrono::milliseconds(20), kLong}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        Harness harness(c.waits);
        harness.write_policy(policy(true, true));
        auto extension = harness.attach();
        auto timed_out = harness.request(c.operation);
        EXPECT_EQ(timed_out, fw::fail(std::string(q0rv::kChromeNoResponse)));
        EXPECT_EQ(id_of(extension.read_json()), 1u);
        // Too late, and a number that was never used: both are dropped, and the next request gets its own reply.
        extension.send(json{{"id", 1}, {"result", "late"}});
        extension.send(json{{"id", 99}, {"result", "unknown"}});
        auto next = harness.start_request("report");
        EXPECT_EQ(id_of(extension.read_json()), 2u);
        extension.send(json{{"id", 2}, {"result", "on time"}});
        EXPECT_EQ(Harness::answer(*next), json("on time"));
        EXPECT_TRUE(harness.bridge->state.lock("busy").value()->pending.empty());
    }
}

TEST(ChromeBridge, ASecondExtensionIsClosedAtOnceAndTheFirstGoesOn) {
    Harness harness;
    auto first = harness.attach();
    auto second = FakeExtension::connect(harness.socket_path);
    ASSERT_TRUE(second);
    // Closed without a greeting.
    EXPECT_EQ(bridge_test::read_to_end(second->fd()), "");
    EXPECT_EQ(round_trip(harness, first, "report",
                         [](auto id) {
                             return json{{"id", id}, {"result", "first"}};
                         }),
              json("first"));
    EXPECT_EQ(harness.count("chrome-connected"), 1u);
    EXPECT_EQ(harness.count("chrome-stop"), 0u);
}

TEST(ChromeBridge, ADisconnectFailsTheWaitingRequestAtOnceAndTellsTheMainWindow) {
    Harness harness;
    auto extension = harness.attach();
    auto waiting = harness.start_request("report");
    ASSERT_TRUE(extension.read());
    extension.close();
    // The reply wait outlasts the hang guard: only the disconnection can end it in time for this test.
    EXPECT_EQ(Harness::answer(*waiting), fw::fail(std::string(q0rv::kChromeDisconnected)));
    ASSERT_TRUE(harness.wait_for_event("chrome-stop"));
    EXPECT_EQ(harness.events().back().payload, nullptr);
    EXPECT_EQ(harness.request("report"), fw::fail(std::string(q0rv::kChromeNotConnected)));

    // The next extension attaches, and request numbers go on rising.
    auto next = harness.attach();
    EXPECT_EQ(round_trip(harness, next, "report", [](auto id) { return json{{"id", id}, {"result", id}}; }), json(2));
}

TEST(ChromeBridge, ARequestTooLargeForAFrameFailsAndUsesUpNoNumber) {
    Harness harness;
    auto extension = harness.attach();
    EXPECT_EQ(harness.request("report", std::string(1'000'000, 'x')), fw::fail(std::string(q0rv::kChromeDisconnected)));
    // The extension stays attached and never saw a byte of it.
    EXPECT_EQ(round_trip(harness, extension, "report",
                         [](auto id) {
                             return json{{"id", id}, {"result", id}};
                         }),
              json(1));
    EXPECT_EQ(harness.count("chrome-stop"), 0u);
}

TEST(ChromeBridge, AWriteThatStopsPartWayThroughARequestEndsThatConnection) {
    Harness harness({kLong, kLong, std::chrono::milliseconds(20)});
    auto extension = harness.attach();
    // The extension reads nothing, so the request cannot fit into the socket and its write runs out of time.
    EXPECT_EQ(harness.request("report", std::string(900'000, 'x')), fw::fail(std::string(q0rv::kChromeDisconnected)));
    ASSERT_TRUE(harness.wait_for_event("chrome-stop"));
    EXPECT_EQ(harness.request("report"), fw::fail(std::string(q0rv::kChromeNotConnected)));
    // What reached the extension ends inside the frame, and then the stream ends.
    auto torn = extension.read();
    ASSERT_FALSE(torn);
    EXPECT_EQ(torn.error().text, q0rv::chrome_bridge::kUnexpectedEnd);
}

TEST(ChromeBridge, TheExtensionsEventsReachTheMainWindowOnlyWhenValid) {
    const std::string id160 = std::string(150, 'a') + "Z9-._b-._c";
    struct Case {
        std::string frame; // one frame's payload as the extension sends it
        std::optional<std::pair<std::string, json>> emitted;
        bool raises = false;
    };
    auto event = [](std::string name, json payload) { return std::make_optional(std::pair{name, payload}); };
    const std::vector<Case> cases = {
        {R"({"event":"submit","role":"chief","task":"  plan the launch \n"})",
         event("chrome-task", {{"role", "chief"}, {"task", "plan the launch"}})},
        {json{{"event", "submit"}, {"role", "sell"}, {"task", "\u3000\u00a0pitch\u2003"}}.dump(),
         event("chrome-task", {{"role", "sell"}, {"task", "pitch"}})},
        {R"({"event":"submit","role":"find","task":"   "})", std::nullopt},
        {R"({"event":"submit","role":"Chief","task":"plan"})", std::nullopt},
        {R"({"event":"submit","role":"build","task":5})", std::nullopt},
        {json{{"event", "submit"}, {"role", "build"}, {"task", " " + std::string(3501, 't') + " "}}.dump(),
         std::nullopt},
        {json{{"event", "submit"}, {"role", "build"}, {"task", std::string(3500, 't')}}.dump(),
         event("chrome-task", {{"role", "build"}, {"task", std::string(3500, 't')}})},
        {json{{"event", "context-select"}, {"ventureId", id160}}.dump(),
         event("chrome-context-select", {{"ventureId", id160}})},
        {json{{"event", "context-select"}, {"ventureId", id160 + "x"}}.dump(), std::nullopt},
        {R"({"event":"context-select","ventureId":"two words"})", std::nullopt},
        {R"({"event":"context-select","ventureId":"caf\u00e9"})", std::nullopt},
        {R"({"event":"context-select","ventureId":""})", std::nullopt},
        {R"({"event":"context-select","ventureId":12})", std::nullopt},
        {R"({"event":"profile-open","section":"add-account"})",
         event("chrome-profile-open", {{"section", "add-account"}}), true},
        {R"({"event":"profile-open","section":"Settings"})", std::nullopt},
        {R"({"event":"communication-open","mode":"video","role":"find"})",
         event("chrome-communication-open", {{"mode", "video"}, {"role", "find"}}), true},
        {R"({"event":"communication-open","mode":"chat","role":"find"})", std::nullopt},
        {R"({"event":"communication-open","mode":"audio"})", std::nullopt},
        {R"({"event":"dictation-start"})", event("chrome-dictation-start", {{"text", ""}})},
        {R"({"event":"dictation-start","text":7})", event("chrome-dictation-start", {{"text", ""}})},
        {R"({"event":"dictation-start","text":" so far "})", event("chrome-dictation-start", {{"text", " so far "}})},
        {json{{"event", "dictation-start"}, {"text", std::string(3500, 'w')}}.dump(),
         event("chrome-dictation-start", {{"text", std::string(3500, 'w')}})},
        {json{{"event", "dictation-start"}, {"text", std::string(3501, 'w')}}.dump(), std::nullopt},
        {R"({"event":"dictation-stop"})", event("chrome-dictation-stop", nullptr)},
        {R"({"event":"stop"})", event("chrome-stop", nullptr)},
        // Numbers that are not a reply's leave the frame an event.
        {R"({"id":-1,"event":"stop"})", event("chrome-stop", nullptr)},
        {R"({"id":1.5,"event":"dictation-stop"})", event("chrome-dictation-stop", nullptr)},
        {R"({"id":1e0,"event":"dictation-stop"})", event("chrome-dictation-stop", nullptr)},
        {R"({"id":"1","event":"dictation-stop"})", event("chrome-dictation-stop", nullptr)},
        {R"({"id":18446744073709551616,"event":"dictation-stop"})", event("chrome-dictation-stop", nullptr)},
        // A reply with a number nobody waits for says nothing, whatever else it holds.
        {R"({"id":18446744073709551615,"event":"stop"})", std::nullopt},
        {R"({"id":7,"event":"stop"})", std::nullopt},
        {R"({nope)", std::nullopt},
        {R"(["event","stop"])", std::nullopt},
        {R"({"event":"dance"})", std::nullopt},
        {R"({"event":5})", std::nullopt},
        {std::string(400'000, '[') + std::string(400'000, ']'), std::nullopt},
        // The whole frame is the text: a NUL does not end it early, so what follows it makes the frame no JSON.
        {std::string("{\"event\":\"stop\"}\0{not json", 26), std::nullopt},
        {std::string("{\"event\":\"stop\"}\0", 17), std::nullopt},
        // Nesting is read to 512 levels, the frame's own object included, and a deeper frame is dropped whole.
        {R"({"event":"stop","x":)" + std::string(511, '[') + std::string(511, ']') + "}",
         event("chrome-stop", nullptr)},
        {R"({"event":"stop","x":)" + std::string(512, '[') + std::string(512, ']') + "}", std::nullopt},
    };

    Harness harness;
    auto extension = harness.attach();
    std::vector<std::pair<std::string, json>> expected;
    int raises = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(extension.send_text(c.frame));
        if (c.emitted) expected.push_back(*c.emitted);
        raises += c.raises;
    }
    // Frames are handled in order, so once this one is heard every frame before it has been.
    extension.send_text(R"({"event":"dictation-stop","marker":true})");
    expected.emplace_back("chrome-dictation-stop", nullptr);
    std::size_t stops = 0;
    for (const auto& [name, payload] : expected)
        stops += name == "chrome-dictation-stop";
    ASSERT_TRUE(harness.wait_for_event("chrome-dictation-stop", stops));

    std::vector<std::pair<std::string, json>> heard;
    for (const auto& event : harness.events()) {
        EXPECT_EQ(event.target, "main");
        if (event.event != "chrome-connected") heard.emplace_back(event.event, event.payload);
    }
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(harness.main_window->presented, raises);
    // None of it was answered, and the extension is still attached.
    EXPECT_EQ(round_trip(harness, extension, "report",
                         [](auto id) {
                             return json{{"id", id}, {"result", "ok"}};
                         }),
              json("ok"));
}

TEST(ChromeBridge, OpeningEventsAreEmittedEvenWithoutAMainWindow) {
    Harness harness;
    harness.app->windows.clear();
    auto extension = harness.attach();
    extension.send_text(R"({"event":"profile-open","section":"usage"})");
    ASSERT_TRUE(harness.wait_for_event("chrome-profile-open"));
}

TEST(ChromeCall, TheCallerOperationAndAccessPolicyAreCheckedInOrder) {
    const std::string browser_off = "Turn on browser access in Settings first.";
    struct Case {
        const char* name;
        json arguments;
        std::string label = "main";
        std::string url = std::string(kInterfaceUrl);
        bool url_readable = true;
        std::optional<std::string> policy_file;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"another web view",
         {{"operation", "report"}, {"args", {}}},
         "brisel-page-1",
         "q0rv://localhost/",
         true,
         std::nullopt,
         std::string(kDesktopOnly)},
        {"a web site in the main window",
         {{"operation", "report"}, {"args", {}}},
         "main",
         "https://localhost/",
         true,
         std::nullopt,
         std::string(kDesktopOnly)},
        {"another host of the interface scheme",
         {{"operation", "report"}, {"args", {}}},
         "main",
         "q0rv://evil/",
         true,
         std::nullopt,
         std::string(kDesktopOnly)},
        {"an address that is not one",
         {{"operation", "report"}, {"args", {}}},
         "main",
         "not an address",
         true,
         std::nullopt,
         std::string(kDesktopOnly)},
        {"an address that cannot be read",
         {{"operation", "report"}, {"args", {}}},
         "main",
         "",
         false,
         std::nullopt,
         "The web view is no longer available."},
        // The caller is checked before the operation.
        {"a stranger with an unknown operation",
         {{"operation", "dance"}, {"args", {}}},
         "brisel-page-1",
         "q0rv://localhost/",
         true,
         std::nullopt,
         std::string(kDesktopOnly)},
        {"an operation in capitals",
         {{"operation", "Report"}, {"args", {}}},
         "main",
         std::string(kInterfaceUrl),
         true,
         std::nullopt,
         std::string(kUnsupported)},
        {"no policy file: automating is off",
         {{"operation", "act"}, {"args", {}}},
         "main",
         std::string(kInterfaceUrl),
         true,
         std::nullopt,
         "Turn on computer access in Settings first."},
        {"browser access off",
         {{"operation", "observe"}, {"args", {}}},
         "main",
         std::string(kInterfaceUrl),
         true,
         policy(true, false),
         browser_off},
        {"the browser blocked",
         {{"operation", "start"}, {"args", {}}},
         "main",
         std::string(kInterfaceUrl),
         true,
         policy(true, true, "com.google.Chrome"),
         "This app is blocked in Settings."},
        {"an unreadable policy",
         {{"operation", "act"}, {"args", {}}},
         "main",
         std::string(kInterfaceUrl),
         true,
         "{\"computer\": true",
         "Access settings could not be read. Access is disabled until repaired."},
        // Past every check: only the missing extension stops these.
        {"stop needs no access",
         {{"operation", "stop"}, {"args", {}}},
         "main",
         std::string(kInterfaceUrl),
         true,
         std::nullopt,
         std::string(q0rv::kChromeNotConnected)},
        {"act with access",
         {{"operation", "act"}, {"args", {}}},
         "main",
         std::string(kInterfaceUrl),
         true,
         policy(true, true),
         std::string(q0rv::kChromeNotConnected)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness;
        if (c.policy_file) harness.write_policy(*c.policy_file);
        auto call = harness.start_call(c.arguments, c.label, c.url, c.url_readable);
        EXPECT_EQ(Harness::answer(*call), fw::fail(c.expected));
    }
}

TEST(ChromeCall, MissingOrMistypedArgumentsAreRefusedByName) {
    struct Case {
        json arguments;
        std::string key;
    };
    const Case cases[] = {
        {{{"args", {}}}, "operation"},
        {{{"operation", 5}, {"args", {}}}, "operation"},
        {{{"operation", "report"}}, "args"},
    };
    Harness harness;
    auto extension = harness.attach();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        auto answer = Harness::answer(*harness.start_call(c.arguments));
        ASSERT_FALSE(answer);
        EXPECT_NE(answer.error().find("chrome_call"), std::string::npos) << answer.error();
        EXPECT_NE(answer.error().find("\"" + c.key + "\""), std::string::npos) << answer.error();
    }
    // Nothing reached the extension: the next frame it reads is the next real request, numbered 1.
    EXPECT_EQ(round_trip(harness, extension, "report",
                         [](auto id) {
                             return json{{"id", id}, {"result", id}};
                         }),
              json(1));
}

TEST(BridgeListener, ALeftoverSocketIsReplacedAndALiveOneIsLeftAlone) {
    // Left over: a socket file that no process serves.
    Harness stale(kPatient, false);
    ASSERT_TRUE(q0rv::chrome_bridge::socket::path(stale.bridge_dir));
    {
        auto left_over = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, stale.socket_path.c_str());
        ASSERT_EQ(::bind(left_over, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(left_over);
    }
    stale.start();
    EXPECT_EQ(stale.setup_errors, "");
    auto extension = stale.attach();

    // A second copy of the application on the same directory: the first one's socket stays and keeps working.
    Harness second(kPatient, false);
    second.bridge_dir = stale.bridge_dir;
    second.start();
    EXPECT_EQ(second.setup_errors, std::string("Q0RV Chrome bridge: ") + std::strerror(EADDRINUSE) + "\n");
    EXPECT_EQ(round_trip(stale, extension, "report",
                         [](auto id) {
                             return json{{"id", id}, {"result", "still"}};
                         }),
              json("still"));
    EXPECT_EQ(second.count("chrome-connected"), 0u);
}

TEST(BridgeListener, ASecondCopysProbeLeavesTheFirstCopyFreeForTheExtension) {
    Harness first;
    Harness second(kPatient, false);
    second.bridge_dir = first.bridge_dir;
    second.start();
    EXPECT_EQ(second.setup_errors, std::string("Q0RV Chrome bridge: ") + std::strerror(EADDRINUSE) + "\n");
    // The probe is one more connection to the first copy. Usually it is gone before its greeting can be written;
    // should it have been attached, its close detaches it again. Until its thread is done a newcomer may be turned
    // away, so the extension tries again after such a refusal, as a real one would.
    std::optional<FakeExtension> extension;
    ASSERT_TRUE(eventually([&] {
        extension = FakeExtension::connect(first.socket_path);
        return extension && extension->read().value_or("") == kGreeting;
    }));
    EXPECT_EQ(round_trip(first, *extension, "report",
                         [](auto id) {
                             return json{{"id", id}, {"result", "ok"}};
                         }),
              json("ok"));
    // Whoever was attached before the extension has been detached, with the stop event.
    EXPECT_TRUE(eventually([&] { return first.count("chrome-connected") == first.count("chrome-stop") + 1; }));
}

TEST(BridgeListener, WhatCannotBeServedIsReportedAndTheApplicationGoesOn) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path& dir)> prepare;
        std::string error;
    };
    const Case cases[] = {
        {"a regular file in the socket's place",
         [](const std::filesystem::path& dir) {
             ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
             std::ofstream(dir / "desktop.sock") << "mine";
         },
         std::strerror(EADDRINUSE)},
        {"a directory others may enter",
         [](const std::filesystem::path& dir) {
             ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
             ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
         },
         std::string(q0rv::chrome_bridge::kUnsafeDirectory)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness(kPatient, false);
        c.prepare(harness.bridge_dir);
        harness.start();
        EXPECT_EQ(harness.setup_errors, "Q0RV Chrome bridge: " + c.error + "\n");
        EXPECT_EQ(harness.request("report"), fw::fail(std::string(q0rv::kChromeNotConnected)));
    }
    // The file that blocked the socket is left as it was.
    Harness blocked(kPatient, false);
    ASSERT_EQ(::mkdir(blocked.bridge_dir.c_str(), 0700), 0);
    std::ofstream(blocked.socket_path) << "mine";
    blocked.start();
    std::ifstream kept(blocked.socket_path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");
}

TEST(BridgeListener, OnlyAPeerOfTheSameUserIsAttached) {
    if (::geteuid() != 0) GTEST_SKIP() << "a peer of another user needs root to make";
    struct Case {
        uid_t peer_uid;
        bool greeted;
    };
    const Case cases[] = {{65534, false}, {0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.peer_uid);
        Harness harness(kPatient, false);
        // A listener of the test's own in a folder that anyone may enter, so that another user can connect.
        TempDir open_dir;
        ASSERT_EQ(::chmod(open_dir.path().c_str(), 0777), 0);
        auto listen_path = open_dir.path() / "peer.sock";
        q0rv::chrome_bridge::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, listen_path.c_str());
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::chmod(listen_path.c_str(), 0777), 0);
        ASSERT_EQ(::listen(listener.get(), 1), 0);

        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Exit status: 0 when the first bytes read are the greeting's frame, 1 when the stream ends unread.
            if (c.peer_uid != 0 && ::setresuid(c.peer_uid, c.peer_uid, c.peer_uid) != 0) ::_exit(3);
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(4);
            char first[4];
            ssize_t got = ::recv(fd, first, sizeof(first), MSG_WAITALL);
            ::_exit(got == 4 ? 0 : got == 0 ? 1 : 2);
        }
        q0rv::chrome_bridge::Fd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(accepted);
        std::thread serve([&] {
            harness.bridge->receive(accepted.get(), *harness.app);
            accepted.reset();
        });
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        serve.join();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.greeted ? 0 : 1);
        EXPECT_EQ(harness.count("chrome-connected"), c.greeted ? 1u : 0u);
        EXPECT_FALSE(harness.bridge->state.lock("busy").value()->writer);
    }
}

// What the attached extension is doing at the moment the application ends.
enum class Attached { closing, part_way_through_a_frame, sending_events, idle };

// One application with its bridge, an attached extension and newcomers, ended while the extension does `doing`.
// Every connection still open afterwards must see its stream end.
void end_application_while(Attached doing) {
    constexpr int kNewcomers = 3;
    // Far more than a connection's buffers hold: only the end of the stream stops the extension's events.
    constexpr int kMostEvents = 100'000;
    // Served without capturing standard error, which other rounds share at the same time.
    std::optional<Harness> harness(std::in_place, kPatient, false);
    q0rv::chrome_bridge::setup(*harness->app, harness->bridge_dir);
    auto attached = harness->attach();
    bridge_test::guard_writes(attached.fd());
    // Newcomers while an extension is attached are closed at once, some of them only as the application ends.
    std::vector<FakeExtension> newcomers;
    for (int i = 0; i < kNewcomers; ++i) {
        auto newcomer = FakeExtension::connect(harness->socket_path);
        ASSERT_TRUE(newcomer);
        newcomers.push_back(std::move(*newcomer));
    }

    int sent = 0;
    std::latch together(2);
    std::thread extension([&] {
        together.arrive_and_wait();
        switch (doing) {
        case Attached::closing:
            attached.close();
            break;
        case Attached::part_way_through_a_frame:
            bridge_test::write_raw(attached.fd(), frame_bytes(R"({"event":"stop"})").substr(0, 9));
            break;
        case Attached::sending_events:
            while (sent < kMostEvents && attached.send_text(R"({"event":"profile-open","section":"usage"})"))
                ++sent;
            break;
        case Attached::idle:
            break;
        }
    });
    together.arrive_and_wait();
    harness.reset();
    extension.join();

    if (doing == Attached::sending_events) {
        EXPECT_LT(sent, kMostEvents);
    }
    if (doing != Attached::closing) {
        EXPECT_EQ(bridge_test::read_to_end(attached.fd()), "");
    }
    for (const FakeExtension& newcomer : newcomers) {
        // A newcomer that came after the extension had gone was attached in its place and greeted.
        std::string heard = bridge_test::read_to_end(newcomer.fd());
        EXPECT_TRUE(heard.empty() || heard == frame_bytes(kGreeting)) << heard;
    }
}

TEST(BridgeTeardown, TheApplicationEndsWhileItsConnectionsCloseAndEveryStreamEnds) {
    // Many rounds, so that the application's end meets the connections' own ends at every step; the sanitizers' run
    // finds any use of the bridge or the application once they are gone. The rounds run in a few lanes at once:
    // most of a round is waiting for threads to be scheduled, which lanes overlap on a busy machine.
    constexpr int kRounds = 200;
    constexpr int kLanes = 8;
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < kLanes; ++lane)
        lanes.emplace_back([lane] {
            for (int round = lane * kRounds / kLanes; round < (lane + 1) * kRounds / kLanes; ++round) {
                SCOPED_TRACE(round);
                end_application_while(static_cast<Attached>(round % 4));
            }
        });
    for (std::thread& lane : lanes)
        lane.join();
}

} // namespace
