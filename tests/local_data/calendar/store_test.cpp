// Snapshots of a real calendar store: the test makes calendars and events through libecal in the store of its
// private D-Bus session, then reads them back through the command as the interface would.

#include "src/local_data/calendar.h"
#include "support/call_through.h"
#include "support/fakes.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <libecal/libecal.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using fw::json;

// The page the snapshot calls claim to come from; together with the label "main" it gets them past
// the caller check, so the answers depend on the store.
constexpr std::string_view kMainPage = "q0rv://localhost/index.html";
// libecal reads this as "do not wait for the connected notice"; 0 would wait without a limit.
constexpr guint32 kDoNotWaitForConnected = static_cast<guint32>(-1);
// The zone events name: west of UTC, with clocks that change in March.
constexpr const char* kEventZone = "America/New_York";
// The user's zone of the first cases: the events' own zone, so the local day and the UTC date of an evening event
// differ.
constexpr const char* kUserZone = kEventZone;
// The window runs 31 days, 2,678,400,000 ms, from UTC midnight to UTC midnight. For the New York
// user it opens at 19:00 on 28 February.
constexpr std::int64_t kMarch1 = 1'740'787'200'000; // 2025-03-01T00:00:00Z
constexpr std::int64_t kApril1 = 1'743'465'600'000; // 2025-04-01T00:00:00Z

// Three emoji of two UTF-16 units each and two joiners of one unit: 3 x 2 + 2 = 8 units that show
// as a single picture.
const std::string kFamily = "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"; // 8 units
// 155 + 8 + 37 = 200 units. The snapshot is expected to return just the 155 letters, so the joined
// picture has to be dropped whole and not cut in the middle.
const std::string kLongTitle = std::string(155, 'T') + kFamily + std::string(37, 't');

// Takes over the error: the text is copied first, then the error is freed. A caller must not use
// its pointer afterwards and has to set it to null before passing it to another GLib call. A null
// error gives a fallback text.
std::string message_of(GError* error) {
    std::string text = error ? error->message : "no reason given";
    if (error) g_error_free(error);
    return text;
}

// One calendar of the store, removed again at the end of the test.
class TestCalendar {
public:
    // Creates the calendar, waits until the registry lists it, connects to it and adds the events'
    // zone, in that order, since each step needs the one before. A constructor cannot use the
    // ASSERT macros, so a failed step is recorded and leaves client_ null, which add and
    // add_series check before they use it.
    TestCalendar(ESourceRegistry* registry, const std::string& key, const std::string& title) : registry_(registry) {
        // A removed calendar's data may outlive it for a while: every calendar of a run gets a name of its own.
        static int made = 0;
        // The process id keeps runs apart and the counter keeps calendars within a run apart, as
        // in "q0rv-test-4711-1-work" and "q0rv-test-4711-2-other".
        uid_ = "q0rv-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + "-" + key;
        GError* error = nullptr;
        ESource* source = e_source_new_with_uid(uid_.c_str(), nullptr, &error);
        EXPECT_TRUE(source) << message_of(error);
        e_source_set_display_name(source, title.c_str());
        // The built-in parent of the calendars kept on this computer; the snapshot is later
        // expected to report the kind "local" for them.
        e_source_set_parent(source, "local-stub");
        // The extension is created on first request and belongs to the source, so it is not
        // released here.
        auto* backend = static_cast<ESourceBackend*>(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
        e_source_backend_set_backend_name(backend, "local");
        EXPECT_TRUE(e_source_registry_commit_source_sync(registry, source, nullptr, &error)) << message_of(error);
        // This object was just the description to commit. The one to work with is the registry's
        // own, fetched below once it is listed.
        g_object_unref(source);
        // Up to 500 tries 10 ms apart, about five seconds. The call returns null until the
        // calendar is listed, then a reference that this object keeps until its destructor.
        for (int i = 0; i < 500 && !source_; ++i) {
            source_ = e_source_registry_ref_source(registry, uid_.c_str());
            if (!source_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(source_) << "the store did not list the new calendar";
        if (!source_) return;
        // The store's calendar service learns of a new calendar a little after the registry lists it: until then it
        // answers "No such source".
        std::string last_failure;
        // Taken from the steady clock, so a change of the system time can neither shorten nor
        // stretch the 60 seconds.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!client_ && std::chrono::steady_clock::now() < give_up) {
            client_ = E_CAL_CLIENT(e_cal_client_connect_sync(source_, E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                                             kDoNotWaitForConnected, nullptr, &error));
            if (!client_) {
                last_failure = message_of(error);
                // The error was freed while its message was read. GLib calls expect a null error
                // on entry, so the pointer must be cleared before the next try.
                error = nullptr;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        EXPECT_TRUE(client_) << last_failure;
        if (client_) {
            // The events name their zone by TZID alone and bring no definition of it. The calendar
            // has to know the zone before the first such event is added, or its local times could
            // not be turned into UTC.
            EXPECT_TRUE(e_cal_client_add_timezone_sync(client_, i_cal_timezone_get_builtin_timezone(kEventZone),
                                                       nullptr, &error))
                << message_of(error);
        }
    }
    // Lets go of the client first, then removes the calendar from the store and drops the source.
    // The null checks cover a calendar whose constructor stopped early. A failed removal is not
    // reported.
    ~TestCalendar() {
        if (client_) g_object_unref(client_);
        if (source_) {
            e_source_remove_sync(source_, nullptr, nullptr);
            g_object_unref(source_);
        }
    }

    // The value a query puts in its ids, and the one events carry back as sourceId.
    const std::string& id() const { return uid_; }

    // Wraps the given property lines in an event with a UID and a fixed DTSTAMP. Every line, the
    // last one too, must end in \r\n, because END:VEVENT is appended directly. The ASSERT checks
    // leave this method, not the test that called it.
    void add(const std::string& uid, const std::string& lines) {
        ASSERT_TRUE(client_);
        const std::string text =
            "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20250101T000000Z\r\n" + lines + "END:VEVENT\r\n";
        ICalComponent* component = i_cal_component_new_from_string(text.c_str());
        ASSERT_TRUE(component) << text;
        GError* error = nullptr;
        // Receives the UID the store gave the event, as a copy the caller has to free. It stays
        // null on failure, which g_free accepts.
        gchar* made = nullptr;
        EXPECT_TRUE(
            e_cal_client_create_object_sync(client_, component, E_CAL_OPERATION_FLAG_NONE, &made, nullptr, &error))
            << message_of(error);
        g_free(made);
        // The create call keeps no hold on this component, so it is released here, unlike the ones
        // handed over in add_series.
        g_object_unref(component);
    }

    // Stores a recurring event together with instances of it changed on their own (each with its RECURRENCE-ID), as
    // an invitation brings them.
    void add_series(const std::string& uid, const std::vector<std::string>& events) {
        ASSERT_TRUE(client_);
        // The events travel in one calendar object so that the rule and its changed instance reach
        // the store in a single call.
        ICalComponent* calendar = i_cal_component_new_vcalendar();
        for (const std::string& lines : events) {
            // All parts get the same UID. The RECURRENCE-ID in a part's own lines is what marks it
            // as a changed instance and says which one it replaces.
            const std::string text =
                "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20250101T000000Z\r\n" + lines + "END:VEVENT\r\n";
            ICalComponent* component = i_cal_component_new_from_string(text.c_str());
            ASSERT_TRUE(component) << text;
            // Passes ownership to the calendar, which releases its events when it is released
            // itself; another unref here would be one too many.
            i_cal_component_take_component(calendar, component);
        }
        GError* error = nullptr;
        EXPECT_TRUE(e_cal_client_receive_objects_sync(client_, calendar, E_CAL_OPERATION_FLAG_NONE, nullptr, &error))
            << message_of(error);
        g_object_unref(calendar);
    }

private:
    // Borrowed: the fixture owns the registry and releases it after both calendars are gone.
    ESourceRegistry* registry_;
    std::string uid_;
    // An owned reference, null until the registry has listed the calendar.
    ESource* source_ = nullptr;
    // Owned, and null when connecting failed; adding an event then stops with a test failure.
    ECalClient* client_ = nullptr;
};

// The store of the test's session with two calendars, "work" chosen in every query and "other" never.
class StoreWithCalendars : public ::testing::Test {
protected:
    // Sets the zone for the whole process, and tzset makes the C library take it up. It stays set
    // after a suite ends, so each suite chooses its own before its first test.
    static void use_zone(const char* zone) {
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Runs before each test: the registry first, since the calendars are made through it, then the
    // two calendars, then the events. Without a registry the ASSERT stops here and the optionals
    // stay empty. Calling fill from here and not from a constructor lets the derived fixture's
    // version run.
    void SetUp() override {
        GError* error = nullptr;
        registry = e_source_registry_new_sync(nullptr, &error);
        ASSERT_TRUE(registry) << "the calendar store did not start: " << message_of(error);
        work.emplace(registry, "work", "Work " + std::to_string(::getpid()));
        other.emplace(registry, "other", "Other " + std::to_string(::getpid()));
        fill();
    }
    // Both calendars go first, because removing them needs the store's connection, then the
    // registry. Resetting an empty optional does nothing, so this also works after a failed SetUp.
    void TearDown() override {
        work.reset();
        other.reset();
        if (registry) g_object_unref(registry);
    }

    // Adds the events of a derived fixture. It is called once for each test, on new and empty
    // calendars.
    virtual void fill() = 0;

    // Asks through the command table as the main window on the main page. The query is passed on
    // as given, so object and array forms both go through the command's own reading.
    fw::Result<json> snapshot(const json& query) {
        auto webview = std::make_shared<testing_support::FakeWebview>(app, "main", std::string(kMainPage));
        return testing_support::call_through(q0rv::calendar_commands(), webview, "calendar_snapshot",
                                             {{"query", query}},
                                             {.run_main = false, .limit = std::chrono::seconds(60)});
    }

    testing_support::FakeApp app;
    // Owned by the fixture, and null if the store did not start.
    ESourceRegistry* registry = nullptr;
    // Optional so that it can be made after the registry and destroyed before it, in SetUp and
    // TearDown, instead of with the fixture.
    std::optional<TestCalendar> work;
    std::optional<TestCalendar> other;
};

// A user in New York and one event for each rule of the snapshot: zones, all-day dates, repeats,
// cancelled and free events, titles, links and the limits of the window.
class CalendarStore : public StoreWithCalendars {
protected:
    // Runs once before the suite's first test, so the zone is already in place when the first
    // snapshot is taken.
    static void SetUpTestSuite() { use_zone(kUserZone); }

    void fill() override {
        // The link ends in a full stop that belongs to the sentence: the notes keep it, the url is
        // expected without it.
        work->add("timed", "DTSTART:20250304T150000Z\r\nDTEND:20250304T160000Z\r\nSUMMARY:Planning\r\n"
                           "LOCATION:Room 1\r\nDESCRIPTION:Join at https://us02web.zoom.us/j/123?pwd=x.\r\n");
        // 21:30 in New York on 3 March is 02:30 UTC on 4 March, so the id carries the 4th while
        // the day must be the 3rd. The http address in URL is expected to give way to the https
        // link in the description.
        work->add("evening",
                  "DTSTART;TZID=America/New_York:20250303T213000\r\n"
                  "DTEND;TZID=America/New_York:20250303T223000\r\nSUMMARY:Late call\r\n"
                  "URL:http://example.org/not-a-meeting\r\nDESCRIPTION:https://meet.google.com/abc-defg-hij\r\n");
        // The end date of an all-day event is the first day after it: an end on 11 March means one
        // day, and endsOn is 10 March.
        work->add("holiday", "DTSTART;VALUE=DATE:20250310\r\nDTEND;VALUE=DATE:20250311\r\nSUMMARY:Holiday\r\n");
        // Four weekly starts, on 5, 12, 19 and 26 March. The exception takes out the 12th but
        // still counts towards the four, so three instances remain.
        work->add("standup",
                  "DTSTART:20250305T140000Z\r\nDTEND:20250305T141500Z\r\nSUMMARY:Standup\r\n"
                  "RRULE:FREQ=WEEKLY;COUNT=4\r\nEXDATE:20250312T140000Z\r\nURL:https://example.org/agenda\r\n");
        // Lies inside the window and must still be missing from both the full and the busy
        // snapshot.
        work->add("cancelled", "DTSTART:20250306T100000Z\r\nDTEND:20250306T110000Z\r\nSUMMARY:Called off\r\n"
                               "STATUS:CANCELLED\r\n");
        // Transparent time counts as free: listed with free set to true in a full snapshot, left
        // out of a busy one.
        work->add("focus", "DTSTART:20250307T090000Z\r\nDTEND:20250307T120000Z\r\nSUMMARY:Focus time\r\n"
                           "TRANSP:TRANSPARENT\r\n");
        work->add("long", "DTSTART:20250320T120000Z\r\nDTEND:20250320T130000Z\r\nSUMMARY:" + kLongTitle + "\r\n");
        // An event without a SUMMARY gets the title "Busy", even in a full snapshot.
        work->add("untitled", "DTSTART:20250321T080000Z\r\nDTEND:20250321T083000Z\r\n");
        // Starts after the window's end on 1 April, in a chosen calendar.
        work->add("outside", "DTSTART:20250415T120000Z\r\nDTEND:20250415T130000Z\r\nSUMMARY:Later\r\n");
        // Falls inside the window but in the calendar that is not chosen. It would show up if the
        // ids were ignored.
        other->add("elsewhere", "DTSTART:20250304T120000Z\r\nDTEND:20250304T130000Z\r\nSUMMARY:Not chosen\r\n");
    }

    // All of March from the "work" calendar alone, so the full and the busy tests differ in
    // nothing but the flag.
    json window_query(bool busy_only) {
        return {
            {"connect", true}, {"ids", {work->id()}}, {"from", kMarch1}, {"until", kApril1}, {"busyOnly", busy_only}};
    }

    // Builds the members that full and busy events share. The id is the UTC start, a colon and the
    // event's uid, as in "2025-03-05T14:00:00Z:standup". The start keeps the instances of one
    // series apart, and startsAt repeats the same text.
    static json event(const std::string& id_start, const std::string& uid, const std::string& source,
                      const std::string& title, const std::string& day, const std::string& ends_on,
                      const std::string& ends_at, bool all_day, bool free) {
        return {
            {"id", id_start + ":" + uid}, {"sourceId", source}, {"title", title},    {"day", day},  {"endsOn", ends_on},
            {"startsAt", id_start},       {"endsAt", ends_at},  {"allDay", all_day}, {"free", free}};
    }
};

TEST_F(CalendarStore, TheChosenCalendarsEventsComeBackFieldByField) {
    auto answer = snapshot(window_query(false));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["permission"], "granted");

    const std::string w = work->id();
    // Takes its own copy of the event and adds the three members that a full snapshot has and a
    // busy one must not contain. A detail that is not there is expected as an empty text, not as
    // an absent member.
    auto with = [](json event, const std::string& place, const std::string& notes, const std::string& url) {
        event["place"] = place;
        event["notes"] = notes;
        event["url"] = url;
        return event;
    };
    // In order of start, as the snapshot must return them. The nine entries are evening, timed,
    // focus, holiday, long and untitled once each and standup three times; cancelled, outside and
    // elsewhere are not among them.
    const json expected = {
        with(event("2025-03-04T02:30:00Z", "evening", w, "Late call", "2025-03-03", "2025-03-03",
                   "2025-03-04T03:30:00Z", false, false),
             "", "https://meet.google.com/abc-defg-hij", "https://meet.google.com/abc-defg-hij"),
        with(event("2025-03-04T15:00:00Z", "timed", w, "Planning", "2025-03-04", "2025-03-04", "2025-03-04T16:00:00Z",
                   false, false),
             "Room 1", "Join at https://us02web.zoom.us/j/123?pwd=x.", "https://us02web.zoom.us/j/123?pwd=x"),
        with(event("2025-03-05T14:00:00Z", "standup", w, "Standup", "2025-03-05", "2025-03-05", "2025-03-05T14:15:00Z",
                   false, false),
             "", "", "https://example.org/agenda"),
        with(event("2025-03-07T09:00:00Z", "focus", w, "Focus time", "2025-03-07", "2025-03-07", "2025-03-07T12:00:00Z",
                   false, true),
             "", "", ""),
        // Clocks went forward on 9 March: midnight is 04:00 UTC, and the day ends a second before the next.
        with(event("2025-03-10T04:00:00Z", "holiday", w, "Holiday", "2025-03-10", "2025-03-10", "2025-03-11T03:59:59Z",
                   true, false),
             "", "", ""),
        with(event("2025-03-19T14:00:00Z", "standup", w, "Standup", "2025-03-19", "2025-03-19", "2025-03-19T14:15:00Z",
                   false, false),
             "", "", "https://example.org/agenda"),
        with(event("2025-03-20T12:00:00Z", "long", w, std::string(155, 'T'), "2025-03-20", "2025-03-20",
                   "2025-03-20T13:00:00Z", false, false),
             "", "", ""),
        with(event("2025-03-21T08:00:00Z", "untitled", w, "Busy", "2025-03-21", "2025-03-21", "2025-03-21T08:30:00Z",
                   false, false),
             "", "", ""),
        with(event("2025-03-26T14:00:00Z", "standup", w, "Standup", "2025-03-26", "2025-03-26", "2025-03-26T14:15:00Z",
                   false, false),
             "", "", "https://example.org/agenda"),
    };
    // Has to hold before the loop, which uses the expected count as index into the answer. On
    // failure the whole list is printed, so a missing or extra event can be seen.
    ASSERT_EQ((*answer)["events"].size(), expected.size()) << (*answer)["events"].dump(1);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Names the event in a failure, where the index alone would say little.
        SCOPED_TRACE(expected[i]["id"].get<std::string>());
        EXPECT_EQ((*answer)["events"][i], expected[i]);
    }

    // Both calendars are listed whatever is chosen, as local calendars of this computer.
    int found = 0;
    // The store may list calendars of its own beside these two, so others are passed over and just
    // the test's two are counted.
    for (const json& calendar : (*answer)["calendars"]) {
        if (calendar["id"] == work->id() || calendar["id"] == other->id()) {
            ++found;
            EXPECT_EQ(calendar["kind"], "local");
            EXPECT_FALSE(calendar["provider"].get<std::string>().empty());
            EXPECT_EQ(calendar["name"], calendar["id"] == work->id() ? "Work " + std::to_string(::getpid())
                                                                     : "Other " + std::to_string(::getpid()));
        }
    }
    EXPECT_EQ(found, 2);
}

// Uses the same events and window as the full test. Eight of the nine entries remain, since focus
// is free time.
TEST_F(CalendarStore, BusyOnlyHidesEveryDetailAndLeavesFreeTimeOut) {
    auto answer = snapshot(window_query(true));
    ASSERT_TRUE(answer) << answer.error();
    std::vector<std::string> ids;
    for (const json& event : (*answer)["events"]) {
        ids.push_back(event["id"]);
        EXPECT_EQ(event["title"], "Busy");
        // The details must be absent, not empty: an empty member would already tell that the
        // interface was given a place for them.
        EXPECT_FALSE(event.contains("place") || event.contains("notes") || event.contains("url")) << event.dump();
        EXPECT_EQ(event["free"], false);
    }
    const std::vector<std::string> expected = {
        "2025-03-04T02:30:00Z:evening",  "2025-03-04T15:00:00Z:timed",   "2025-03-05T14:00:00Z:standup",
        "2025-03-10T04:00:00Z:holiday",  "2025-03-19T14:00:00Z:standup", "2025-03-20T12:00:00Z:long",
        "2025-03-21T08:00:00Z:untitled", "2025-03-26T14:00:00Z:standup",
    };
    // Compares the order as well as the ids, so hiding the details must not disturb the order by
    // start.
    EXPECT_EQ(ids, expected);
}

// A query with neither from nor until is valid as long as it has no ids. It asks for the list of
// calendars and must not return events.
TEST_F(CalendarStore, WithoutAWindowOnlyTheCalendarsAreListed) {
    auto answer = snapshot({{"connect", false}, {"ids", json::array()}, {"busyOnly", false}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["permission"], "granted");
    // An empty array and not null, so a reader can go through it without a special case.
    EXPECT_EQ((*answer)["events"], json::array());
    EXPECT_GE((*answer)["calendars"].size(), 2u);
    // The id, name, kind and provider are the four members; the count makes sure that nothing else
    // about a calendar is handed out.
    for (const json& calendar : (*answer)["calendars"])
        EXPECT_EQ(calendar.size(), 4u) << calendar.dump();
}

// Events written in New York time, read by a user in Tokyo: neither zone is UTC, and only New York changes its
// clocks (on 10 March 2030, from 02:00 to 03:00).
constexpr const char* kFarZone = "Asia/Tokyo";
// Midnight in New York under winter time, UTC-5, is 05:00 UTC, or 14:00 in Tokyo. The window's
// edge is thus midnight neither in UTC nor for the user.
constexpr std::int64_t kNewYorkMarch1 = 1'898'571'600'000;  // 2030-03-01T00:00:00-05:00
constexpr std::int64_t kNewYorkMarch5 = 1'898'917'200'000;  // 2030-03-05T00:00:00-05:00
constexpr std::int64_t kNewYorkMarch6 = 1'899'003'600'000;  // 2030-03-06T00:00:00-05:00
constexpr std::int64_t kNewYorkMarch10 = 1'899'349'200'000; // 2030-03-10T00:00:00-05:00
// Under summer time, UTC-4. It lies 169,200,000 ms after midnight on 10 March, which is 47 hours
// and not 48, as the day of the change has 23.
constexpr std::int64_t kNewYorkMarch12 = 1'899'518'400'000; // 2030-03-12T00:00:00-04:00
constexpr std::int64_t kNewYorkMarch20 = 1'900'209'600'000; // 2030-03-20T00:00:00-04:00

// Keeps the zone of the events apart from the zone of the user. Ends must follow New York's
// clocks, while day and endsOn must follow Tokyo's, nine hours ahead of UTC all year.
class CalendarAcrossZones : public StoreWithCalendars {
protected:
    static void SetUpTestSuite() { use_zone(kFarZone); }

    // The first group surrounds the change on 10 March. The nightly run that day goes from 06:30
    // to 08:30 UTC, two real hours, though the single shift with the same clock times lasts one.
    // The visit of one day goes from noon to noon, 17:00 UTC to 16:00 UTC, which is 23 hours. The
    // second group surrounds the start of a window on 1 March.
    void fill() override {
        // Goes between a property's name and its local time, giving for example
        // "DTSTART;TZID=America/New_York:20300310T013000".
        const std::string ny = ";TZID=America/New_York:";
        // Across the night the clocks go forward: 01:30 EST to 03:30 EDT is one hour.
        work->add("dst", "DTSTART" + ny + "20300310T013000\r\nDTEND" + ny + "20300310T033000\r\nSUMMARY:Shift\r\n");
        // Two hours each night; on the night of the change they still last two hours.
        work->add_series("nightly",
                         {"DTSTART" + ny + "20300308T013000\r\nDTEND" + ny +
                              "20300308T033000\r\nRRULE:FREQ=DAILY;COUNT=4\r\nSUMMARY:Backup\r\n",
                          "RECURRENCE-ID" + ny + "20300311T013000\r\nDTSTART" + ny + "20300311T090000\r\nDTEND" + ny +
                              "20300311T094500\r\nSUMMARY:Backup, moved\r\n"});
        // A day on the calendar is 23 hours across the change; hours are hours.
        work->add("day-long", "DTSTART" + ny + "20300309T120000\r\nDURATION:P1D\r\nSUMMARY:Visit\r\n");
        // 01:00 EST is 06:00 UTC, and three real hours later it is 09:00 UTC, which New York's
        // clocks show as 05:00.
        work->add("three-hours", "DTSTART" + ny + "20300310T010000\r\nDURATION:PT3H\r\nSUMMARY:Drill\r\n");

        // Already running on 1 March, New York time, when a window starts then.
        work->add("late", "DTSTART" + ny + "20300228T220000\r\nDTEND" + ny + "20300301T020000\r\nSUMMARY:Late\r\n");
        // Starts nine days before the window and ends at 18:00 on 3 March, 23:00 UTC. In Tokyo
        // that is already 08:00 on the 4th, so endsOn is 4 March.
        work->add("trip", "DTSTART" + ny + "20300220T090000\r\nDTEND" + ny + "20300303T180000\r\nSUMMARY:Trip\r\n");
        // Dates without a zone. The end date of 3 March is not part of the event, so its last day
        // is 2 March.
        work->add("leave", "DTSTART;VALUE=DATE:20300225\r\nDTEND;VALUE=DATE:20300303\r\nSUMMARY:Leave\r\n");
        // Two nights, 21 and 28 February. The first is over long before the window; the second
        // runs from 04:00 to 08:00 UTC on 1 March and reaches into it, so a running instance of a
        // series has to be found too.
        work->add("night-shift", "DTSTART" + ny + "20300221T230000\r\nDTEND" + ny +
                                     "20300222T030000\r\nRRULE:FREQ=WEEKLY;COUNT=2\r\nSUMMARY:Night\r\n");
        // Ends the moment the window starts: not in it.
        work->add("ended", "DTSTART" + ny + "20300228T200000\r\nDTEND" + ny + "20300301T000000\r\nSUMMARY:Done\r\n");
    }

    // Chooses "work" alone and leaves connect false; just the window and the busy flag vary
    // between the cases.
    json query(std::int64_t from, std::int64_t until, bool busy_only = false) {
        return {{"connect", false}, {"ids", {work->id()}}, {"from", from}, {"until", until}, {"busyOnly", busy_only}};
    }

    // Each event as "id ends endsAt, day..endsOn", in the snapshot's order.
    static std::vector<std::string> spans(const json& snapshot) {
        // Reads only members that full and busy events both have, so one expected list can serve
        // both kinds of snapshot.
        std::vector<std::string> found;
        for (const json& event : snapshot["events"])
            found.push_back(event["id"].get<std::string>() + " ends " + event["endsAt"].get<std::string>() + ", " +
                            event["day"].get<std::string>() + ".." + event["endsOn"].get<std::string>());
        return found;
    }
};

// Checks the lengths of the instances in two windows. The nightly instance of 11 March must appear
// once, at its moved time of 09:00 to 09:45 in New York, 13:00 to 13:45 UTC, and not at 01:30 as
// well.
TEST_F(CalendarAcrossZones, EachInstanceEndsWhenItsEventSaysAcrossAClockChange) {
    struct Case {
        std::string name;
        std::int64_t from;
        std::int64_t until;
        std::vector<std::string> expected;
    };
    // The second window opens at 05:00 UTC on 10 March. The visit began the day before but runs
    // until 16:00 UTC, so it stays in; the nightly runs of 8 and 9 March are over and drop out.
    const std::vector<Case> cases = {
        {"a window around the change",
         kNewYorkMarch6,
         kNewYorkMarch20,
         {
             "2030-03-08T06:30:00Z:nightly ends 2030-03-08T08:30:00Z, 2030-03-08..2030-03-08",
             "2030-03-09T06:30:00Z:nightly ends 2030-03-09T08:30:00Z, 2030-03-09..2030-03-09",
             "2030-03-09T17:00:00Z:day-long ends 2030-03-10T16:00:00Z, 2030-03-10..2030-03-11",
             "2030-03-10T06:00:00Z:three-hours ends 2030-03-10T09:00:00Z, 2030-03-10..2030-03-10",
             "2030-03-10T06:30:00Z:dst ends 2030-03-10T07:30:00Z, 2030-03-10..2030-03-10",
             "2030-03-10T06:30:00Z:nightly ends 2030-03-10T08:30:00Z, 2030-03-10..2030-03-10",
             "2030-03-11T13:00:00Z:nightly ends 2030-03-11T13:45:00Z, 2030-03-11..2030-03-11",
         }},
        {"a window from the day of the change",
         kNewYorkMarch10,
         kNewYorkMarch12,
         {
             "2030-03-09T17:00:00Z:day-long ends 2030-03-10T16:00:00Z, 2030-03-10..2030-03-11",
             "2030-03-10T06:00:00Z:three-hours ends 2030-03-10T09:00:00Z, 2030-03-10..2030-03-10",
             "2030-03-10T06:30:00Z:dst ends 2030-03-10T07:30:00Z, 2030-03-10..2030-03-10",
             "2030-03-10T06:30:00Z:nightly ends 2030-03-10T08:30:00Z, 2030-03-10..2030-03-10",
             "2030-03-11T13:00:00Z:nightly ends 2030-03-11T13:45:00Z, 2030-03-11..2030-03-11",
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = snapshot(query(c.from, c.until));
        ASSERT_TRUE(answer) << answer.error();
        // Equal starts may come in either order.
        std::vector<std::string> found = spans(*answer);
        // The dst and nightly events both start at 06:30 UTC on 10 March. Sorting the texts puts
        // them in a fixed order, and since each text begins with a UTC time of constant width, the
        // rest stays in order of start.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.expected);
    }
}

// An event belongs to the window if it is still running when the window starts, however long ago
// it began. One that ends at that very moment, as "ended" does at 05:00 UTC on 1 March, does not.
TEST_F(CalendarAcrossZones, EventsAlreadyRunningWhenTheWindowStartsAreIn) {
    const std::vector<std::string> expected = {
        "2030-02-20T14:00:00Z:trip ends 2030-03-03T23:00:00Z, 2030-02-20..2030-03-04",
        // All-day dates are the user's days: Tokyo's midnight, the last second of 2 March.
        "2030-02-24T15:00:00Z:leave ends 2030-03-02T14:59:59Z, 2030-02-25..2030-03-02",
        "2030-03-01T03:00:00Z:late ends 2030-03-01T07:00:00Z, 2030-03-01..2030-03-01",
        "2030-03-01T04:00:00Z:night-shift ends 2030-03-01T08:00:00Z, 2030-03-01..2030-03-01",
    };
    struct Case {
        std::string name;
        json query;
    };
    // The same window asked in three ways must give the same events. Busy only drops none of them,
    // since none is marked as free. The array form lists connect, ids, from, until and busyOnly by
    // position.
    const std::vector<Case> cases = {
        {"full", query(kNewYorkMarch1, kNewYorkMarch5)},
        {"busy only", query(kNewYorkMarch1, kNewYorkMarch5, true)},
        {"array form", json::array({false, json::array({work->id()}), kNewYorkMarch1, kNewYorkMarch5, false})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = snapshot(c.query);
        ASSERT_TRUE(answer) << answer.error();
        // Compared without sorting: the four starts differ, so the order of the snapshot is
        // settled and is part of what is tested.
        EXPECT_EQ(spans(*answer), expected);
    }
}

} // namespace
