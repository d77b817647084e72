// access_inspect of a window of 400 controls (the whole command: policy, allow rule, consent, walk) against the
// floor: a bare libatspi walk of the same application that reads each element's role and name, as little as any
// inspection must.
// The running-application list that access_status answers with (entries, windows, identification, JSON text) against
// its floor: GIO's list of installed entries and one read of the window list on a kept connection, the windows named
// from them (bench/desktop/bare_desktop.h). The whole access_status, asked by a page, is bench/desktop/status_bench.

#include "bench/desktop/bare_desktop.h"
#include "bench/ratio_reporter.h"
#include "native/desktop.h"
#include "native/desktop/x11_windows.h"
#include "src/access/control_commands.h"
#include "src/access/inspection.h"
#include "src/access/policy.h"
#include "src/consent.h"
#include "support/fakes.h"
#include "support/fixture_app.h"

#include <atspi/atspi.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gio/gio.h>
#include <memory>
#include <thread>

namespace {

using fw::json;

class AlwaysAllow final : public q0rv::ConsentPrompter {
public:
    bool confirm(std::string_view, std::string_view) override { return true; }
};

std::unique_ptr<testing_support::FixtureApp> fixture;
pid_t fixture_pid = 0;

std::size_t atspi_walk(AtspiAccessible* element, std::size_t depth) {
    std::size_t visited = 1;
    GError* error = nullptr;
    atspi_accessible_get_role(element, &error);
    if (error) g_clear_error(&error);
    g_free(atspi_accessible_get_name(element, &error));
    if (error) g_clear_error(&error);
    if (depth >= q0rv::kMaxPathLength) return visited;
    gint count = atspi_accessible_get_child_count(element, &error);
    if (error) g_clear_error(&error);
    for (gint index = 0; index < count && index < static_cast<gint>(q0rv::kMaxChildren); ++index) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(element, index, &error);
        if (error) g_clear_error(&error);
        if (!child) continue;
        visited += atspi_walk(child, depth + 1);
        g_object_unref(child);
    }
    return visited;
}

AtspiAccessible* fixture_application() {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    AtspiAccessible* found = nullptr;
    gint count = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint index = 0; index < count && !found; ++index) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(desktop, index, nullptr);
        if (child && static_cast<pid_t>(atspi_accessible_get_process_id(child, nullptr)) == fixture_pid)
            found = child;
        else if (child)
            g_object_unref(child);
    }
    g_object_unref(desktop);
    return found;
}

void AccessInspect(benchmark::State& state) {
    testing_support::FakeApp app;
    std::filesystem::path config = std::filesystem::temp_directory_path() / "q0rv-desktop-bench";
    app.config_folder = config;
    app.registry().manage(std::make_shared<q0rv::AccessState>());
    q0rv::Policy policy;
    policy.computer = true;
    if (!q0rv::save_policy(config / "access-policy.json", policy)) {
        state.SkipWithError("the policy could not be written");
        return;
    }
    q0rv::install_consent_prompter(std::make_shared<AlwaysAllow>());
    auto table = q0rv::control_commands();
    for (auto _ : state) {
        auto webview = std::make_shared<testing_support::FakeWebview>(app, "main", "q0rv://localhost/index.html");
        auto recorded = testing_support::make_call("access_inspect", {{"bundle", fixture->bundle()}}, webview);
        q0rv::dispatch(table, recorded.call, app.runtime());
        if (!recorded.answer->has_value() || !**recorded.answer) {
            state.SkipWithError("the inspection failed");
            break;
        }
        benchmark::DoNotOptimize((**recorded.answer)->size());
    }
    q0rv::install_consent_prompter(nullptr);
    std::filesystem::remove_all(config);
}

void BareAtspiWalk(benchmark::State& state) {
    atspi_init();
    AtspiAccessible* application = fixture_application();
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
    for (int attempt = 0; attempt < 200; ++attempt) {
        auto application = q0rv::target(bundle);
        if (application && !q0rv::children(*application).elements.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int status = bench_support::run_with_ratios(
        argc, argv,
        {{"access_inspect / bare walk", "AccessInspect", "BareAtspiWalk"},
         {"running applications / bare entries and windows", "RunningApplications", "BareRunningApplications"}});
    fixture.reset();
    return status;
}
