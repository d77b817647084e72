// A computer_act click at the middle of the fixture's button (the command through the program's table, the native
// layer, the fixture reporting the press, the answer) against the floor: the bare XTest click at the same point,
// timed until the fixture reports the same press. Each act needs an observation of its own; observing is not timed.
// Needs a display, a window manager and the accessibility bus (run it under tools/with-desktop.sh).

#include "access/access_support.h"
#include "bench/ratio_reporter.h"
#include "computer/computer_support.h"
#include "computer_native/x_focus.h"
#include "src/access/policy.h"
#include "src/computer/state.h"
#include "src/consent.h"
#include "src/dispatch.h"
#include "support/fakes.h"
#include "support/fixture_app.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

using fw::json;

// Everything the commands need: the program's table, a main page, a policy that allows computer use, the user's
// approval, one running task and the fixture listed as an installed application.
struct Setup {
    Setup() {
        app.config_folder = scratch / "config";
        app.registry().manage(std::make_shared<q0rv::ComputerState>());
        app.registry().manage(std::make_shared<q0rv::AccessState>());
        q0rv::Policy policy;
        policy.computer = true;
        ok = static_cast<bool>(q0rv::save_policy(app.config_folder / "access-policy.json", policy));
        q0rv::install_consent_prompter(prompter);
        page = std::make_shared<testing_support::FakeWebview>(app, "main", "q0rv://localhost/index.html");
        bundle = testing_support::unique_fixture_bundle("net.example.ActBench");
        access_test::write_file(
            scratch / "data" / "applications" / (bundle + ".desktop"),
            "[Desktop Entry]\nType=Application\nName=Bench Fixture\nExec=" + std::string(FIXTURE_APP) + "\n");
        fixture = std::make_unique<testing_support::FixtureApp>(
            FIXTURE_APP, json{{"id", bundle},
                              {"windows",
                               {{{"title", "Bench"},
                                 {"size", {200, 1}},
                                 {"decorated", false},
                                 {"controls", {{{"type", "button"}, {"label", "Save"}}}}}}}});
        ok = ok && fixture->ready();
        prompter->add_answer(true);
        auto started = run("computer_start", {{"role", "sell"}, {"task", "Press Save"}});
        ok = ok && started;
        if (!ok) return;
        token = started->at("token");
        ok = static_cast<bool>(run("computer_observe", {{"token", token}, {"bundle", nullptr}}));
        // The window is listed and placed a moment after it is drawn.
        for (int attempt = 0; attempt < 40 && ok; ++attempt) {
            auto seen = observe();
            if (seen && seen->at("window").is_object()) {
                window = seen->at("window");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        ok = ok && window.is_object() && computer_native_test::activate(window.at("id"));
    }
    ~Setup() { q0rv::install_consent_prompter(nullptr); }

    fw::Result<json> run(const std::string& command, json arguments) {
        return computer_test::start_command(table, command, std::move(arguments), page, app.runtime()).get();
    }
    fw::Result<json> observe() { return run("computer_observe", {{"token", token}, {"bundle", bundle}}); }
    bool pressed() {
        return fixture
            ->wait_for([](const json& report) {
                return report.value("event", "") == "pressed" && report.value("label", "") == "Save";
            })
            .has_value();
    }

    access_test::ScratchFolder scratch;
    access_test::ScopedEnvironment home{"HOME", (scratch / "home").string()};
    access_test::ScopedEnvironment data_home{"XDG_DATA_HOME", (scratch / "data").string()};
    access_test::ScopedEnvironment data_dirs{"XDG_DATA_DIRS", (scratch / "none").string()};
    testing_support::FakeApp app;
    std::shared_ptr<q0rv::ScriptedPrompter> prompter = std::make_shared<q0rv::ScriptedPrompter>();
    std::shared_ptr<testing_support::FakeWebview> page;
    std::vector<q0rv::CommandRow> table = q0rv::command_table();
    std::unique_ptr<testing_support::FixtureApp> fixture;
    std::string bundle;
    std::string token;
    json window;
    bool ok = false;
};

std::unique_ptr<Setup> setup;

void ComputerActClick(benchmark::State& state) {
    const json click = {{"action", "click"}, {"x", 0.5}, {"y", 0.5}};
    for (auto _ : state) {
        state.PauseTiming();
        auto seen = setup->observe();
        state.ResumeTiming();
        if (!seen) {
            state.SkipWithError(seen.error().c_str());
            break;
        }
        auto clicked = setup->run(
            "computer_act", {{"token", setup->token}, {"observation", seen->at("observation")}, {"action", click}});
        if (!clicked || !setup->pressed()) {
            state.SkipWithError(clicked ? "the press never arrived" : clicked.error().c_str());
            break;
        }
    }
}

void BareXTestClick(benchmark::State& state) {
    Display* display = XOpenDisplay(nullptr);
    const json& window = setup->window;
    const int x = window.at("x").get<int>() + window.at("width").get<int>() / 2;
    const int y = window.at("y").get<int>() + window.at("height").get<int>() / 2;
    for (auto _ : state) {
        XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XSync(display, False);
        if (!setup->pressed()) {
            state.SkipWithError("the press never arrived");
            break;
        }
    }
    XCloseDisplay(display);
}

BENCHMARK(ComputerActClick)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareXTestClick)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    setup = std::make_unique<Setup>();
    if (!setup->ok) {
        std::fprintf(stderr, "computer_bench: the task on the fixture could not be set up (no desktop?)\n");
        return 1;
    }
    int status = bench_support::run_with_ratios(
        argc, argv, {{"computer_act click / bare XTest click", "ComputerActClick", "BareXTestClick"}});
    setup.reset();
    return status;
}
