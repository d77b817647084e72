// Call bodies from a real page: nesting past the limit is refused with one answer before any command or event
// sees it, and the page goes on working. Large arguments of a command that runs as a task, read on a worker, get
// the same answers as those read on the main thread, and calls go on in the order they arrived, but only to the page
// that made them.

#include "framework/args.h"
#include "framework/gtk/app_impl.h"
#include "gui_test_pages.h"
#include "src/shell/dispatch.h"
#include "src/shell/permissions.h"
#include "tests/support/gui.h"

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <thread>

using fw::json;
using testing_support::eval_page;
using testing_support::run_gui;
using testing_support::wait_loaded;

namespace {

const std::string kTooDeep = "The JSON text nests arrays and objects more than 512 deep.";

std::atomic<int> echo_runs{0};
// Set by hold_worker once it occupies a worker; the test waits for it before going on.
// worker_released goes the other way and ends the command's wait.
std::atomic<bool> worker_held{false};
std::atomic<bool> worker_released{false};

std::vector<q0rv::CommandRow> test_table() {
    return {
        {"echo", q0rv::SyncCommand([](fw::Call& call) -> fw::Result<json> {
             // Counted before the arguments are read, so the count shows whether the command was
             // entered at all.
             ++echo_runs;
             return TRY(fw::Args(call).any("value"));
         })},
        {"measure", q0rv::AsyncCommand([](fw::Call& call) -> asio::awaitable<fw::Result<json>> {
             fw::Args args(call);
             auto value = CO_TRY(args.any("value"));
             auto text = CO_TRY(args.string("text"));
             // Returns the length in place of the text, which keeps the answer short for 200,000
             // letters yet shows that none was lost.
             co_return json{{"value", value}, {"length", text.size()}};
         })},
        // Keeps the worker it runs on busy until released, for at most a minute.
        {"hold_worker", q0rv::AsyncCommand([](fw::Call&) -> asio::awaitable<fw::Result<json>> {
             worker_held = true;
             const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             // The thread sleeps instead of awaiting a timer. Awaiting would give the worker back,
             // and other work could then run on it.
             while (!worker_released && std::chrono::steady_clock::now() < deadline)
                 std::this_thread::sleep_for(std::chrono::milliseconds(5));
             co_return json(nullptr);
         })},
    };
}

fw::Context test_context() {
    return testing_support::gui_context(gui_test_pages(), *q0rv::built_in_permissions());
}

// Script pieces: the depth of a value in the page, and a call whose body is written out as text.
constexpr std::string_view kHelpers = R"(
    const depth = (value) => {
        let levels = 0;
        for (let at = value; at !== null && typeof at === 'object'; at = Object.values(at)[0]) ++levels;
        return levels;
    };
    const nested = (levels) => '['.repeat(levels) + ']'.repeat(levels);
    const send = async (command, body) => {
        const response = await fetch('ipc://localhost/' + encodeURIComponent(command),
            {method: 'POST', headers: {'Content-Type': 'application/json'}, body});
        const text = await response.text();
        return {status: response.status, value: JSON.parse(text)};
    };
)";

// The script is passed as an argument of the format, so its own braces are left alone; scripts
// that take a number are formatted by the caller first and need theirs doubled. A failed
// evaluation is reported and gives null, which the caller then compares like a result.
json run(fw::App& app, std::string_view script) {
    auto result = eval_page(app, "main", fmt::format("{}\n{}", kHelpers, script), std::chrono::seconds(60));
    EXPECT_TRUE(result.has_value()) << result.error();
    return result.value_or(json());
}

} // namespace

TEST(DeepCallBodies, ArgumentsNestedPast512LevelsAreRefusedBeforeTheCommandRuns) {
    run_gui(testing_support::gui_builder(test_table()), test_context(), [](fw::App& app) {
        ASSERT_TRUE(wait_loaded(app, "main"));
        echo_runs = 0;
        struct Case {
            std::size_t levels; // of the whole body, its own object included
            bool answered;
        };
        // The body's object is one level and nested() adds the rest: for 512 the value is 511 deep
        // and accepted, for 513 it is 512 deep and the body is refused. The row of a million
        // levels expects the same answer far past the limit.
        for (const Case& c : {Case{511, true}, Case{512, true}, Case{513, false}, Case{1'000'000, false}}) {
            SCOPED_TRACE(c.levels);
            json outcome = run(app, fmt::format(R"(
                const answer = await send('echo', '{{"value":' + nested({}) + '}}');
                return {{status: answer.status, depth: depth(answer.value), value: answer.status === 200 ? null : answer.value}};)",
                                                c.levels - 1));
            if (c.answered) {
                EXPECT_EQ(outcome, (json{{"status", 200}, {"depth", c.levels - 1}, {"value", nullptr}}));
            } else {
                // The refusal is a string, in which depth() counts no levels, hence the 0.
                EXPECT_EQ(outcome, (json{{"status", 400},
                                         {"depth", 0},
                                         {"value", "The arguments of command echo could not be read: " + kTooDeep}}));
            }
        }
        // One run each for 511 and 512 levels; the refused bodies did not reach the command.
        EXPECT_EQ(echo_runs, 2);
        // The same page goes on working.
        EXPECT_EQ(run(app, R"(return (await send('echo', '{"value":[1]}')).value;)"), json::array({1}));
    });
}

TEST(DeepCallBodies, EventPayloadsNestedPast512LevelsAreRefusedBeforeAnyListenerHearsThem) {
    run_gui(testing_support::gui_builder(test_table()), test_context(), [](fw::App& app) {
        ASSERT_TRUE(wait_loaded(app, "main"));
        // Registration is awaited before the first emit, so that no event is sent ahead of its
        // listener. The listener counts the levels of the payload, one fewer than those of the
        // body.
        ASSERT_TRUE(eval_page(app, "main", R"(
            window.heardDepths = [];
            await window.__FW__.event.listen('deep', (event) => {
                let levels = 0;
                for (let at = event.payload; Array.isArray(at); at = at[0]) ++levels;
                window.heardDepths.push(levels);
            });
            return true;)"));
        struct Case {
            std::size_t levels; // of the whole body
            bool delivered;
        };
        json delivered = json::array();
        for (const Case& c : {Case{512, true}, Case{513, false}, Case{1'000'000, false}}) {
            SCOPED_TRACE(c.levels);
            json outcome = run(app, fmt::format(R"(
                const answer = await send('plugin:event|emit', '{{"event":"deep","payload":' + nested({}) + '}}');
                return [answer.status, answer.value];)",
                                                c.levels - 1));
            if (c.delivered) {
                EXPECT_EQ(outcome, (json{200, nullptr}));
                delivered.push_back(c.levels - 1);
            } else {
                EXPECT_EQ(outcome,
                          (json{400, "The arguments of command plugin:event|emit could not be read: " + kTooDeep}));
            }
        }
        // An event that follows shows that every earlier one has been handled.
        ASSERT_TRUE(eval_page(app, "main", "await window.__FW__.event.emit('deep', [[]]); return true;"));
        delivered.push_back(2);
        // A failed evaluation gives null, whose size is 0, so the wait goes on instead of ending
        // early.
        auto heard = [&] { return eval_page(app, "main", "return window.heardDepths").value_or(json()); };
        ASSERT_TRUE(testing_support::pump_until([&] { return heard().size() >= delivered.size(); }));
        // Compared in full and in order, as [511, 2]. A refused event that had got through would
        // add an entry.
        EXPECT_EQ(heard(), delivered);
    });
}

TEST(LargeCallBodies, ArgumentsReadOnAWorkerGetTheAnswersOfTheMainThread) {
    run_gui(testing_support::gui_builder(test_table()), test_context(), [](fw::App& app) {
        ASSERT_TRUE(wait_loaded(app, "main"));
        const std::string kUnread = "The arguments of command measure could not be read: ";
        struct Case {
            std::string name;
            std::string body; // a script expression; `long` is 200,000 letters
            json outcome;
        };
        // The bodies are script expressions because the page builds the long text itself. In the
        // last row the object and 600 arrays make 601 levels, over the limit of 512.
        const std::vector<Case> cases = {
            {"large arguments", R"('{"value":7,"text":"' + long + '"}')", {200, {{"value", 7}, {"length", 200'000}}}},
            {"small arguments", R"('{"value":7,"text":"ab"}')", {200, {{"value", 7}, {"length", 2}}}},
            {"a member named twice",
             R"('{"value":7,"text":"' + long + '","text":"b"}')",
             {400, kUnread + "A JSON object names one member twice."}},
            {"a text cut short", R"('{"value":7,"text":"' + long)", {400, kUnread + "The text is not valid JSON."}},
            {"nesting too deep", R"('{"text":"' + long + '","value":' + nested(600) + '}')", {400, kUnread + kTooDeep}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(run(app, fmt::format(R"(
                const long = 'x'.repeat(200000);
                const answer = await send('measure', {});
                return [answer.status, answer.value];)",
                                           c.body)),
                      c.outcome);
        }
        // Calls made while large arguments are being read are all answered, each with its own answer.
        EXPECT_EQ(run(app, R"(
            const long = 'x'.repeat(200000);
            const answers = await Promise.all([
                send('measure', '{"value":1,"text":"' + long + '"}'), send('echo', '{"value":2}'),
                send('measure', '{"value":3,"text":"' + long + long + '"}'), send('echo', '{"value":4}')]);
            return answers.map((answer) => answer.value);)"),
                  (json{{{"value", 1}, {"length", 200'000}}, 2, {{"value", 3}, {"length", 400'000}}, 4}));
    });
}

TEST(HeldCalls, ACallHeldWhileItsPageIsReplacedIsRefusedAndSubscribesNothingForTheNewPage) {
    worker_held = false;
    worker_released = false;
    auto builder = testing_support::gui_builder(test_table());
    // With a single worker, hold_worker leaves none to read the large arguments, and the order of
    // events the test depends on is fixed.
    builder.workers(1);
    run_gui(std::move(builder), test_context(), [](fw::App& app) {
        ASSERT_TRUE(wait_loaded(app, "main"));
        // The only worker is held, so the large arguments wait to be read and the listener's call waits behind them.
        json handler = run(app, R"(
            window.oldPage = true;
            send('hold_worker', '{}');
            send('measure', '{"value":1,"text":"' + 'x'.repeat(200000) + '"}');
            const handler = window.__FW__.transformCallback(() => {}) + 1;
            window.__FW__.event.listen('probe', () => {});
            // Refused at once, so the calls made before it have arrived.
            await send('plugin:none|nothing', '{}');
            return handler;)");
        // The id the listener's callback is expected to have, one after that of the callback
        // registered just before it.
        ASSERT_TRUE(handler.is_number_unsigned());
        ASSERT_TRUE(testing_support::pump_until([] { return worker_held.load(); }));
        // The reload is put off to a later turn so that this evaluation can return its result
        // first.
        ASSERT_TRUE(eval_page(app, "main", "setTimeout(() => location.reload(), 0); return true;").has_value());
        // An evaluation can be lost while the page is being replaced, so each gets two seconds and
        // the loop tries again. oldPage was set on the former page's window and is undefined on
        // the new one.
        ASSERT_TRUE(testing_support::pump_until(
            [&] {
                auto state = eval_page(app, "main", "return [window.oldPage === undefined, document.readyState]",
                                       std::chrono::seconds(2));
                return state && *state == json{true, "complete"};
            },
            std::chrono::seconds(60)));
        // The new page's callbacks take the ids the old page's had, its handler's among them: what reaches them is
        // recorded.
        ASSERT_TRUE(eval_page(app, "main",
                              fmt::format(R"(
            window.stray = [];
            while (window.__FW__.transformCallback((data) => window.stray.push(data)) < {} + 5);
            return true;)",
                                          handler.get<std::uint64_t>()))
                        .has_value());
        // Released only now that the recording callbacks are in place; earlier, a stray delivery
        // could go unrecorded.
        worker_released = true;
        // The ping must reach the new page's own listener once and none of the recording
        // callbacks. A subscription carried over from the old page would put something in stray.
        EXPECT_EQ(run(app, R"(
            // Answered once the calls held before it have gone on.
            await send('echo', '{"value":1}');
            const heard = [];
            await window.__FW__.event.listen('probe', (event) => heard.push(event.payload));
            await window.__FW__.event.emit('probe', 'ping');
            for (let waited = 0; heard.length === 0 && waited < 10000; waited += 10)
                await new Promise((resolve) => setTimeout(resolve, 10));
            return {heard, stray: window.stray};)"),
                  (json{{"heard", json::array({"ping"})}, {"stray", json::array()}}));
    });
}

TEST(CallLine, CallsGoOnInTheOrderTheyArrivedWhateverOrderTheirArgumentsAreReadIn) {
    fw::gtk::CallLine line;
    std::vector<int> order;
    line.hand_on([&] { order.push_back(1); }); // nothing waits: at once
    EXPECT_EQ(order, std::vector<int>{1});
    // hold() reserves a place in the line for a call that is not ready to go on; fill() later
    // supplies its action.
    auto second = line.hold();
    auto third = line.hold();
    line.hand_on([&] { order.push_back(4); }); // behind the held ones
    // The third is ready before the second. It has to wait, since running it now would overtake an
    // earlier call.
    line.fill(third, [&] { order.push_back(3); });
    EXPECT_EQ(order, std::vector<int>{1});
    EXPECT_FALSE(line.empty());
    // Filling the foremost gap runs what was waiting behind it as well, 2, 3 and then 4, before
    // fill() returns.
    line.fill(second, [&] { order.push_back(2); });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(line.empty());
}
