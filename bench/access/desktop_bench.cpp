// access_inspect (the whole command: policy, allow rule, consent, walk) against the floor: a bare libatspi walk of
// the same application that reads what the inspection reads of each element (role, name, description, states,
// interfaces, text, selections of editable text, document address, children) within the same depth and child
// limits. Measured on a fixture window of 400 controls and on Debian's gtk3-widget-factory, whose spinners keep
// its main loop busy, in paired rounds (each round times both, in alternating order) and with Google Benchmark.
// The running-application list that access_status answers with (entries, windows, identification, JSON text) against
// its floor: GIO's list of installed entries and one read of the window list on a kept connection, the windows named
// from them (bench/access/bare_desktop.h). The whole access_status, asked by a page, is bench/access/status_bench.

#include "bench/access/bare_desktop.h"
#include "bench/access/bare_walk.h"
#include "bench/ratio_reporter.h"
#include "native/desktop/desktop.h"
#include "native/desktop/x11_windows.h"
#include "src/access/control_commands.h"
#include "src/access/inspection.h"
#include "src/access/policy.h"
#include "src/shell/consent.h"
#include "support/fakes.h"
#include "support/fixture_app.h"

#include <algorithm>
#include <atspi/atspi.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gio/gio.h>
#include <memory>
#include <optional>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using bench_support::atspi_application;
using bench_support::atspi_walk;
using fw::json;

class AlwaysAllow final : public q0rv::ConsentPrompter {
public:
    bool confirm(std::string_view, std::string_view) override { return true; }
};

std::unique_ptr<testing_support::FixtureApp> fixture;
pid_t fixture_pid = 0;

// access_inspect through the command table, with the policy allowing computer use and every consent given.
class InspectCommand {
public:
    InspectCommand() : config_(std::filesystem::temp_directory_path() / "q0rv-desktop-bench") {
        app_.config_folder = config_;
        app_.registry().manage(std::make_shared<q0rv::AccessState>());
        q0rv::Policy policy;
        policy.computer = true;
        ready_ = q0rv::save_policy(config_ / "access-policy.json", policy).has_value();
        q0rv::install_consent_prompter(std::make_shared<AlwaysAllow>());
    }
    ~InspectCommand() {
        q0rv::install_consent_prompter(nullptr);
        std::filesystem::remove_all(config_);
    }
    bool ready() const { return ready_; }
    // The length of the answer; none when the inspection failed.
    std::optional<std::size_t> run(const std::string& bundle) {
        auto webview = std::make_shared<testing_support::FakeWebview>(app_, "main", "q0rv://localhost/index.html");
        auto recorded = testing_support::make_call("access_inspect", {{"bundle", bundle}}, webview);
        q0rv::dispatch(table_, recorded.call, app_.runtime());
        if (!recorded.answer->has_value() || !**recorded.answer) return std::nullopt;
        return (**recorded.answer)->size();
    }

private:
    testing_support::FakeApp app_;
    std::filesystem::path config_;
    std::vector<q0rv::CommandRow> table_ = q0rv::control_commands();
    bool ready_ = false;
};

void AccessInspect(benchmark::State& state) {
    InspectCommand command;
    if (!command.ready()) {
        state.SkipWithError("the policy could not be written");
        return;
    }
    for (auto _ : state) {
        auto answered = command.run(fixture->bundle());
        if (!answered) {
            state.SkipWithError("the inspection failed");
            break;
        }
        benchmark::DoNotOptimize(*answered);
    }
}

void BareAtspiWalk(benchmark::State& state) {
    AtspiAccessible* application = atspi_application(fixture_pid);
    if (!application) {
        state.SkipWithError("the fixture is not on the accessibility bus");
        return;
    }
    for (auto _ : state) {
        atspi_accessible_clear_cache(application);
        benchmark::DoNotOptimize(atspi_walk(application, 0));
    }
    g_object_unref(application);
}

// Rounds of one inspection and one floor walk of the same application, timed back to back in alternating order;
// prints the median and the range of the rounds' ratios. False when either could not be run.
bool paired_rounds(const char* label, const std::string& bundle, pid_t pid, int rounds) {
    InspectCommand command;
    AtspiAccessible* application = atspi_application(pid);
    if (!command.ready() || !application || !command.run(bundle)) {
        std::fprintf(stderr, "%s: the inspection or the floor walk could not be run\n", label);
        if (application) g_object_unref(application);
        return false;
    }
    auto seconds = [](auto work) {
        auto started = std::chrono::steady_clock::now();
        work();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    std::vector<double> ratios, ours, floors;
    std::size_t visited = 0;
    bool failed = false;
    for (int round = 0; round < rounds && !failed; ++round) {
        double inspect_time = 0, floor_time = 0;
        auto inspect = [&] { inspect_time = seconds([&] { failed = failed || !command.run(bundle); }); };
        auto walk = [&] {
            floor_time = seconds([&] {
                atspi_accessible_clear_cache(application);
                visited = atspi_walk(application, 0);
            });
        };
        if (round % 2 == 0) {
            inspect();
            walk();
        } else {
            walk();
            inspect();
        }
        ours.push_back(inspect_time);
        floors.push_back(floor_time);
        ratios.push_back(inspect_time / floor_time);
    }
    g_object_unref(application);
    if (failed) {
        std::fprintf(stderr, "%s: an inspection failed\n", label);
        return false;
    }
    auto median = [](std::vector<double> values) {
        std::ranges::sort(values);
        std::size_t middle = values.size() / 2;
        return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    };
    std::printf("%s: median ratio %.3f (rounds %.3f to %.3f; %d paired rounds; access_inspect %.2f ms, bare walk "
                "%.2f ms of %zu elements, medians)\n",
                label, median(ratios), *std::ranges::min_element(ratios), *std::ranges::max_element(ratios), rounds,
                median(ours) * 1e3, median(floors) * 1e3, visited);
    return true;
}

// Debian's widget factory, started on the current display; it shows its first page with two spinners running.
class WidgetFactory {
public:
    WidgetFactory() {
        const char* program = "/usr/bin/gtk3-widget-factory";
        char* argv[] = {const_cast<char*>(program), nullptr};
        // The tests' environment keeps the accessibility bridge off for this program's own views; the factory
        // needs it on.
        gchar** environment = g_environ_unsetenv(g_get_environ(), "NO_AT_BRIDGE");
        GError* error = nullptr;
        GPid started = 0;
        if (g_spawn_async(nullptr, argv, environment, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr, nullptr, &started, &error))
            pid_ = started;
        if (error) g_error_free(error);
        g_strfreev(environment);
    }
    ~WidgetFactory() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    WidgetFactory(const WidgetFactory&) = delete;
    WidgetFactory& operator=(const WidgetFactory&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = 0;
};

constexpr const char* kWidgetFactoryBundle = "gtk3-widget-factory";

// Waits until the application shows a window on the accessibility bus, for at most ten seconds.
bool wait_until_shown(const std::string& bundle) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto application = q0rv::target(bundle);
        if (application && !q0rv::children(*application).elements.empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The installed entries are read afresh on every call for a few seconds after one of them changed (the fixture's was
// just written); the list is measured as it is kept after that.
constexpr auto kEntriesSettled = std::chrono::seconds(6);

void RunningApplications(benchmark::State& state) {
    std::this_thread::sleep_for(kEntriesSettled);
    for (auto _ : state) {
        char* listed = quorv_desktop_running_applications();
        benchmark::DoNotOptimize(listed);
        std::free(listed);
    }
}

void BareRunningApplications(benchmark::State& state) {
    bench_support::BareDesktop desktop;
    if (!desktop.usable()) {
        state.SkipWithError("no display");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(desktop.running().size());
}

BENCHMARK(AccessInspect)->Unit(benchmark::kMillisecond);
BENCHMARK(BareAtspiWalk)->Unit(benchmark::kMillisecond);
BENCHMARK(RunningApplications)->Unit(benchmark::kMicrosecond);
BENCHMARK(BareRunningApplications)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    std::string bundle = testing_support::unique_fixture_bundle("net.example.Bench");
    fixture = std::make_unique<testing_support::FixtureApp>(
        FIXTURE_APP,
        json{{"id", bundle},
             {"windows",
              {{{"title", "Controls"}, {"controls", {{{"type", "buttons"}, {"count", 400}, {"per_row", 20}}}}}}}});
    if (!fixture->ready()) {
        std::fprintf(stderr, "the fixture application did not start\n");
        return 1;
    }
    fixture_pid = fixture->pid();
    wait_until_shown(bundle);
    atspi_init();
    // Paired rounds: Q0RV_BENCH_ROUNDS of them (default 15) for each application.
    const char* rounds_text = std::getenv("Q0RV_BENCH_ROUNDS");
    int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 15;
    paired_rounds("access_inspect / bare walk, fixture of 400 controls", bundle, fixture_pid, rounds);
    {
        WidgetFactory factory;
        if (factory.pid() > 0 && wait_until_shown(kWidgetFactoryBundle))
            paired_rounds("access_inspect / bare walk, gtk3-widget-factory with its spinners running",
                          kWidgetFactoryBundle, factory.pid(), rounds);
        else
            std::fprintf(stderr, "gtk3-widget-factory did not show (package gtk-3-examples)\n");
    }
    int status = bench_support::run_with_ratios(
        argc, argv,
        {{"access_inspect / bare walk", "AccessInspect", "BareAtspiWalk"},
         {"running applications / bare entries and windows", "RunningApplications", "BareRunningApplications"}});
    fixture.reset();
    return status;
}
