// What a calendar snapshot costs beyond libecal: 1,000 events of one calendar in a 63-day window, read by the
// native snapshot (JSON request and reply, text cuts, meeting links) and by the same read through libecal directly
// (open the calendar, expand the instances, read each title). The ratio of the two is printed last. It needs the
// calendar store on the session bus: run it inside dbus-run-session, with a scratch HOME.

#include "bench/ratio_reporter.h"
#include "framework/json.h"
#include "native/local_data/calendar.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <libecal/libecal.h>
#include <string>
#include <unistd.h>

namespace {

// Also sets the spacing of the fixture and the count that both benchmarks demand, so a run with a
// missing event is skipped with an error instead of timed.
constexpr int kEvents = 1000;
constexpr std::int64_t kFromMs = 1'740'787'200'000;        // 2025-03-01T00:00:00Z
// 63 × 86,400 s = 5,443,200 s; build_fixture repeats this figure in seconds, so the two must
// change together.
constexpr std::int64_t kUntilMs = kFromMs + 5'443'200'000; // 63 days later
constexpr guint32 kDoNotWaitForConnected = static_cast<guint32>(-1);

// Filled by build_fixture before the benchmarks run and then shared by them; a non-null source
// also ends the wait for the listing and tells remove_fixture that there is something to remove.
ESourceRegistry* registry = nullptr;
ESource* source = nullptr;
std::string calendar_id;

// The error may be null, as when a wait runs out without libecal reporting anything; callers rely
// on this not returning and use their pointers straight after the check.
[[noreturn]] void give_up(const char* what, GError* error) {
    std::fprintf(stderr, "calendar bench: %s: %s\n", what, error ? error->message : "failed");
    std::exit(1);
}

// A calendar of its own with kEvents timed events spread over the window, a few with notes and links.
void build_fixture() {
    GError* error = nullptr;
    registry = e_source_registry_new_sync(nullptr, &error);
    if (!registry) give_up("the calendar store did not answer", error);
    // The process id keeps the calendars of two simultaneous runs apart.
    calendar_id = "q0rv-bench-" + std::to_string(::getpid());
    ESource* made = e_source_new_with_uid(calendar_id.c_str(), nullptr, &error);
    e_source_set_display_name(made, "Benchmark");
    e_source_set_parent(made, "local-stub");
    // Getting the extension creates it when absent, which is what makes this source a calendar.
    e_source_backend_set_backend_name(
        static_cast<ESourceBackend*>(e_source_get_extension(made, E_SOURCE_EXTENSION_CALENDAR)), "local");
    if (!e_source_registry_commit_source_sync(registry, made, nullptr, &error)) give_up("no calendar", error);
    g_object_unref(made);
    // A committed source may not be listed by the registry at once, so this asks up to 1,000
    // times, 10 ms apart: about ten seconds at most.
    for (int i = 0; i < 1000 && !source; ++i) {
        source = e_source_registry_ref_source(registry, calendar_id.c_str());
        if (!source) g_usleep(10'000);
    }
    if (!source) give_up("the calendar was not listed", nullptr);
    EClient* client =
        e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, kDoNotWaitForConnected, nullptr, &error);
    if (!client) give_up("the calendar did not open", error);
    GSList* components = nullptr;
    for (int i = 0; i < kEvents; ++i) {
        // Whole division gives a step of 5,443 s: event 1 starts at 01:30:43 on the first day, and
        // event 999 starts 5,437,557 s in, 5,643 s before the window closes. With 1,800 s each,
        // the events neither overlap nor cross its end.
        const std::time_t start = kFromMs / 1000 + static_cast<std::time_t>(i) * (5'443'200 / kEvents);
        ICalTime* begin = i_cal_time_new_from_timet_with_zone(start, FALSE, i_cal_timezone_get_utc_timezone());
        ICalTime* end = i_cal_time_new_from_timet_with_zone(start + 1800, FALSE, i_cal_timezone_get_utc_timezone());
        ICalComponent* event = i_cal_component_new_vevent();
        i_cal_component_set_uid(event, ("bench-" + std::to_string(i)).c_str());
        i_cal_component_set_dtstart(event, begin);
        i_cal_component_set_dtend(event, end);
        i_cal_component_set_summary(event, ("Meeting number " + std::to_string(i) + " about the venture").c_str());
        i_cal_component_set_location(event, "Room 4");
        // Events 0, 5, 10 and so on, 200 in all, carry a note with a link.
        if (i % 5 == 0)
            i_cal_component_set_description(event, "Agenda first, then https://acme.zoom.us/j/123456 for remote.");
        // Prepending avoids walking the list for each event; the reversed order is harmless
        // because each start time comes from i. The list now owns the event.
        components = g_slist_prepend(components, event);
        g_object_unref(begin);
        g_object_unref(end);
    }
    if (!e_cal_client_create_objects_sync(E_CAL_CLIENT(client), components, E_CAL_OPERATION_FLAG_NONE, nullptr, nullptr,
                                          &error))
        give_up("the events were not stored", error);
    g_slist_free_full(components, g_object_unref);
    g_object_unref(client);
}

void remove_fixture() {
    if (source) e_source_remove_sync(source, nullptr, nullptr);
}

void Snapshot(benchmark::State& state) {
    // Built once, so serialising the request stays out of the timing.
    const std::string request = fw::json{
        {"connect", false},
        {"ids", {calendar_id}},
        {"from", kFromMs},
        {"until", kUntilMs},
        {"busyOnly", false}}.dump();
    // Checked once, outside the timed part: the reply holds every event.
    char* first = quorv_calendar_snapshot(request.c_str());
    // A null reply becomes a failed result, so the one test below covers no reply, bad JSON and a
    // wrong count.
    auto parsed = first ? fw::parse_json_strict(first) : fw::Result<fw::json>(fw::fail("no snapshot"));
    std::free(first);
    if (!parsed || (*parsed)["events"].size() != kEvents) {
        state.SkipWithError("the snapshot does not hold every event");
        return;
    }
    for (auto _ : state) {
        // The caller owns the reply, so each timed pass includes freeing it.
        char* reply = quorv_calendar_snapshot(request.c_str());
        if (!reply) {
            state.SkipWithError("no snapshot");
            return;
        }
        benchmark::DoNotOptimize(reply[0]);
        std::free(reply);
    }
}

gboolean count_instance(ICalComponent* component, ICalTime*, ICalTime*, gpointer data, GCancellable*, GError**) {
    // Only events with a title are counted, so a missing title also fails the check on the total.
    const char* summary = i_cal_component_get_summary(component);
    *static_cast<std::size_t*>(data) += summary ? 1 : 0;
    // TRUE asks for the next instance; FALSE would end the expansion early.
    return TRUE;
}

void LibecalDirect(benchmark::State& state) {
    for (auto _ : state) {
        GError* error = nullptr;
        EClient* client =
            e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, kDoNotWaitForConnected, nullptr, &error);
        if (!client) {
            state.SkipWithError("the calendar did not open");
            return;
        }
        std::size_t read = 0;
        // libecal takes seconds, hence the division. The call returns only after the last
        // callback, so a counter on the stack is enough.
        e_cal_client_generate_instances_sync(E_CAL_CLIENT(client), kFromMs / 1000, kUntilMs / 1000, nullptr,
                                             count_instance, &read);
        g_object_unref(client);
        if (read != kEvents) {
            state.SkipWithError("libecal did not read every event");
            return;
        }
    }
}

BENCHMARK(Snapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(LibecalDirect)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    build_fixture();
    // The status is held so that the calendar, which lives in the store beyond this process, is
    // removed before returning. The two names must match the registered functions.
    const int status =
        bench_support::run_with_ratios(argc, argv, {{"snapshot / libecal directly", "Snapshot", "LibecalDirect"}});
    remove_fixture();
    return status;
}
