// Page-call round trips through the framework (a page calls a small synchronous command in a loop: page → scheme
// request → command → answer → page) against a floor: a bare WebKitGTK custom-scheme handler in the same process,
// called the same way from a page of another scheme, that reads the whole request body as the framework does and
// answers a fixed small JSON body. Both loops are timed from inside their page; the GLib main loop runs directly
// (blocking for events, never sleeping) until the page reports that it is done. Each round measures both, with
// small arguments and with 64 KiB of arguments, back to back; each round's ratio and the median of those ratios
// are printed last, with the median times. Needs an X display.
//   ipc_bench [calls] [rounds]
#include "bench/main_loop.h"
#include "bench/page_timing.h"
#include "bench/scheme_floor.h"
#include "framework/args.h"
#include "framework/plugins.h"
#include "gui_test_pages.h"
#include "src/shell/dispatch.h"
#include "src/shell/permissions.h"
#include "tests/support/gui.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <gtk/gtk.h>
#include <optional>
#include <vector>
#include <webkit2/webkit2.h>

using bench_support::median;
using bench_support::run_loop_until;
using fw::json;

namespace {

constexpr std::size_t kLargeArgumentBytes = 64 << 10;
constexpr int kWarmUpCalls = 50;
constexpr auto kLoopLimit = std::chrono::seconds(300);

// The page's loop: `call(i)` awaited `calls` times after a warm-up; the result is microseconds per call.
std::string timed_loop(int calls, const std::string& call) {
    return fmt::format(R"(
        const text = 'x'.repeat({});
        const call = {};
        for (let i = 0; i < {}; ++i) await call(i, text);
        const start = performance.now();
        for (let i = 0; i < {}; ++i) await call(i, text);
        return (performance.now() - start) * 1000 / {};)",
                       kLargeArgumentBytes, call, kWarmUpCalls, calls, calls);
}

// --- the floor ---------------------------------------------------------------------------------------------------

constexpr const char* kFloorCallScheme = "bare";

// Answers preflights as the framework does, and calls after reading their whole body in the same chunks.
void on_floor_call(WebKitURISchemeRequest* request, gpointer) {
    if (bench_support::answered_preflight(request)) return;
    if (bench_support::read_body(request).empty()) std::abort(); // the floor must have read what the page sent
    static const char kAnswer[] = "{\"value\":1}";
    bench_support::answer(request, 200, kAnswer, sizeof kAnswer - 1,
                          {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}});
}

// The same fetch as the framework's page script makes for a command with JSON arguments.
std::string floor_call(bool large) {
    return fmt::format("async (i, text) => (await fetch('bare://localhost/echo', {{method: 'POST', body: "
                       "JSON.stringify({}), headers: {{'Content-Type': 'application/json'}}}})).json()",
                       large ? "{value: i, text}" : "{value: i}");
}

std::string framework_call(bool large) {
    return fmt::format("(i, text) => window.__FW__.invoke('echo', {})", large ? "{value: i, text}" : "{value: i}");
}

} // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    gtk_init(nullptr, nullptr);

    struct Series {
        const char* name;
        bool large;
        std::vector<double> framework, floor;
    };
    std::vector<Series> series = {{"small arguments", false, {}, {}}, {"64 KiB of arguments", true, {}, {}}};

    fw::AppBuilder builder;
    std::vector<q0rv::CommandRow> table = {{"echo", q0rv::SyncCommand([](fw::Call& call) -> fw::Result<json> {
                                                fw::Args args(call);
                                                return json{{"value", TRY(args.any("value"))}};
                                            })}};
    builder.invoke_handler(
        [table](fw::Call& call) { return q0rv::dispatch(table, call, call.webview->app().runtime()); });
    builder.single_instance(false);
    auto context = testing_support::gui_context(gui_test_pages(), *q0rv::built_in_permissions());
    testing_support::run_gui(
        std::move(builder), std::move(context),
        [&](fw::App& app) {
            bool loaded = false;
            app.when_loaded("main", [&] { loaded = true; });
            run_loop_until([&] { return loaded; }, std::chrono::seconds(60));
            bench_support::SchemeFloor floor({{kFloorCallScheme, on_floor_call, nullptr}});
            for (int round = 0; round < rounds; ++round) {
                for (Series& s : series) {
                    s.framework.push_back(bench_support::page_number(
                        app, "main", timed_loop(calls, framework_call(s.large)), kLoopLimit));
                    s.floor.push_back(floor.run(timed_loop(calls, floor_call(s.large)), kLoopLimit));
                }
            }
        },
        std::chrono::seconds(1800));

    std::printf("floor: a bare WebKitGTK custom-scheme handler in this process, called by fetch from a page of "
                "another scheme, reading the whole body and answering a fixed small JSON body\n");
    bool complete = true;
    for (const Series& s : series) {
        const double framework = median(s.framework), floor = median(s.floor);
        std::printf("%s, %d calls, median of %d rounds: framework %.1f us, floor %.1f us per round trip\n", s.name,
                    calls, rounds, framework, floor);
        // Each round's two loops run back to back, so their ratio is little moved by what else the machine does;
        // the median of those ratios is the figure.
        std::vector<double> ratios;
        for (std::size_t round = 0; round < s.framework.size() && round < s.floor.size(); ++round)
            if (s.framework[round] > 0 && s.floor[round] > 0) ratios.push_back(s.framework[round] / s.floor[round]);
        if (ratios.size() == s.framework.size() && !ratios.empty()) {
            std::printf("rounds' ratios:");
            for (double ratio : ratios)
                std::printf(" %.2f", ratio);
            std::printf("\npage call / bare custom-scheme round trip, %s, median of the rounds' ratios: %.3f\n", s.name,
                        median(ratios));
        } else {
            complete = false;
        }
    }
    return complete ? 0 : 1;
}
