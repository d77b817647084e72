#include "native/local_data/calendar.h"

#include "framework/json.h"
#include "native/support/c_text.h"
#include "native/local_data/calendar_text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <gio/gdesktopappinfo.h>
#include <libecal/libecal.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using fw::json;
using namespace std::chrono_literals;

constexpr std::size_t kNameLimit = 120;
constexpr std::size_t kTitleLimit = 160;
constexpr std::size_t kPlaceLimit = 240;
constexpr std::size_t kNotesLimit = 2400;
constexpr std::string_view kBusyTitle = "Busy";
constexpr std::string_view kNoItemIdentifier = "event";

// An event that began before the window is found when it began at most this long before it: the store can only be
// asked where instances start, so the question reaches back this far. Longer events are not looked for.
constexpr auto kLongestEvent = std::chrono::seconds(std::chrono::days(366));
// Days an event may span at most, so that a stored length of any size stays within the arithmetic of times.
constexpr std::int64_t kLongestSpanDays = 100 * 366;
// Slack on both sides of the window for the store's own reading of edges: dates it reads in a zone of its own, and
// local times that a clock change skips.
constexpr auto kEdgeSlack = std::chrono::seconds(std::chrono::days(1));

// Every wait on the store is bounded, so a store that hangs costs a snapshot, never a thread for good.
constexpr auto kRegistryWait = 10s;
constexpr auto kConnectWait = 10s;
constexpr auto kReadWait = 30s;
// libecal reads this as "do not wait for the connected notice"; 0 would wait without a limit.
constexpr guint32 kDoNotWaitForConnected = static_cast<guint32>(-1);

// A calendar application is a desktop entry filed under this category. The default handler of calendar files is
// not trusted alone: editors and office suites register for every text type and can hold that place.
constexpr const char* kCalendarContentType = "text/calendar";
constexpr std::string_view kCalendarCategory = "Calendar";
constexpr const char* kSettingsApplications[] = {"org.gnome.Settings.desktop", "gnome-control-center.desktop"};

template <class T> struct GUnref {
    void operator()(T* object) const { g_object_unref(object); }
};
template <class T> using GRef = std::unique_ptr<T, GUnref<T>>;

struct FreeError {
    void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, FreeError>;

void diagnose(std::string_view what, const GError* error) {
    g_printerr("Q0RV calendar: %.*s%s%s\n", static_cast<int>(what.size()), what.data(), error ? ": " : "",
               error ? error->message : "");
}

// Cancels a cancellable when its time is up, unless it is disarmed first (by going out of scope).
class Deadline {
public:
    Deadline(GCancellable* cancellable, std::chrono::milliseconds limit)
        : watcher_([this, cancellable, limit] {
              std::unique_lock lock(mutex_);
              if (!changed_.wait_for(lock, limit, [this] { return disarmed_; })) g_cancellable_cancel(cancellable);
          }) {}
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            disarmed_ = true;
        }
        changed_.notify_all();
        watcher_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool disarmed_ = false;
    std::thread watcher_;
};

// The registry of calendar sources lives as long as the process once it is made; a failed attempt is tried again
// by the next snapshot.
std::mutex registry_mutex;
ESourceRegistry* shared_registry = nullptr; // guarded by registry_mutex

ESourceRegistry* registry() {
    std::lock_guard lock(registry_mutex);
    if (shared_registry) return shared_registry;
    GRef<GCancellable> cancellable(g_cancellable_new());
    GError* raw_error = nullptr;
    {
        Deadline deadline(cancellable.get(), kRegistryWait);
        shared_registry = e_source_registry_new_sync(cancellable.get(), &raw_error);
    }
    Error error(raw_error);
    if (!shared_registry) diagnose("the calendar store cannot be reached", error.get());
    return shared_registry;
}

// "local", "exchange", "account" or "subscription", from the backend that serves the calendar.
std::string_view kind_of(ESource* source) {
    auto* extension = static_cast<ESourceBackend*>(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
    const char* backend = extension ? e_source_backend_get_backend_name(extension) : nullptr;
    const std::string_view name = backend ? backend : "";
    if (name == "local") return "local";
    if (name == "ews" || name == "exchange" || name == "mapi") return "exchange";
    if (name == "webcal") return "subscription";
    return "account";
}

std::string provider_of(ESourceRegistry* sources, ESource* source) {
    const char* parent_uid = e_source_get_parent(source);
    if (!parent_uid || !*parent_uid) return {};
    GRef<ESource> parent(e_source_registry_ref_source(sources, parent_uid));
    const char* title = parent ? e_source_get_display_name(parent.get()) : nullptr;
    return title ? native::cut_text(title, kNameLimit) : std::string();
}

struct Calendar {
    GRef<ESource> source;
    std::string id;
};

// Enabled calendar sources with an identifier, by title then identifier: the registry itself keeps no order.
std::vector<Calendar> calendars(ESourceRegistry* sources) {
    GList* listed = e_source_registry_list_sources(sources, E_SOURCE_EXTENSION_CALENDAR);
    std::vector<Calendar> found;
    for (GList* item = listed; item; item = item->next) {
        auto* source = E_SOURCE(item->data);
        const char* uid = e_source_get_uid(source);
        if (!uid || !*uid || !e_source_registry_check_enabled(sources, source)) continue;
        found.push_back({GRef<ESource>(E_SOURCE(g_object_ref(source))), uid});
    }
    g_list_free_full(listed, g_object_unref);
    std::stable_sort(found.begin(), found.end(), [](const Calendar& a, const Calendar& b) {
        const char* a_title = e_source_get_display_name(a.source.get());
        const char* b_title = e_source_get_display_name(b.source.get());
        const int order = g_strcmp0(a_title, b_title);
        return order != 0 ? order < 0 : a.id < b.id;
    });
    return found;
}

std::string text_of(const char* text) {
    return text ? std::string(text) : std::string();
}

std::string utc_text(std::time_t when) {
    std::tm parts{};
    gmtime_r(&when, &parts);
    char text[32];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts));
}

std::string local_day(std::time_t when) {
    std::tm parts{};
    localtime_r(&when, &parts);
    char text[16];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &parts));
}

// The user's zone in the store's own terms, for times that name no zone and for all-day dates.
ICalTimezone* local_zone() {
    GTimeZone* zone = g_time_zone_new_local();
    const char* name = g_time_zone_get_identifier(zone);
    ICalTimezone* found = name ? i_cal_timezone_get_builtin_timezone(name) : nullptr;
    g_time_zone_unref(zone);
    return found ? found : i_cal_timezone_get_utc_timezone();
}

// A time of an event as a moment: a time in UTC as it is, a time with a zone in that zone (the store is asked for
// zones that are not built in), a date or a time without a zone in the user's zone.
std::time_t moment_of(ICalTime* time, ICalProperty* property, ECalClient* calendar, ICalTimezone* user_zone,
                      GCancellable* cancellable) {
    ICalTimezone* zone = nullptr;
    if (i_cal_time_is_date(time)) {
        zone = user_zone;
    } else if (i_cal_time_is_utc(time)) {
        zone = i_cal_timezone_get_utc_timezone();
    } else {
        zone = i_cal_time_get_timezone(time);
        if (!zone && property) {
            gchar* tzid = i_cal_property_get_parameter_as_string(property, "TZID");
            if (tzid && *tzid) zone = e_cal_client_tzlookup_cb(tzid, calendar, cancellable, nullptr);
            g_free(tzid);
        }
        if (!zone) zone = user_zone;
    }
    return i_cal_time_as_timet_with_zone(time, zone);
}

using TimeRef = GRef<ICalTime>;
using PropertyRef = GRef<ICalProperty>;

// How long each instance of an event lasts, read from the event itself. A recurring event's instances last the
// exact time between its own start and end; a DURATION counts its days and weeks on the calendar (a day across a
// clock change is a calendar day) and the rest exactly; all-day events last whole days.
struct Span {
    std::time_t first_start = 0;
    std::optional<std::time_t> first_end; // the event's own end, for the instance that starts where the event does
    int calendar_days = 0;
    std::int64_t exact_seconds = 0;
};

std::optional<Span> span_of(ICalComponent* event, ECalClient* calendar, ICalTimezone* user_zone,
                            GCancellable* cancellable) {
    PropertyRef start_property(i_cal_component_get_first_property(event, I_CAL_DTSTART_PROPERTY));
    if (!start_property) return std::nullopt;
    // The component's own reading of a time gives it its zone where it can; the store is asked for the others.
    TimeRef start(i_cal_component_get_dtstart(event));
    if (!start || i_cal_time_is_null_time(start.get())) return std::nullopt;
    Span span;
    span.first_start = moment_of(start.get(), start_property.get(), calendar, user_zone, cancellable);
    const bool all_day = i_cal_time_is_date(start.get());

    PropertyRef end_property(i_cal_component_get_first_property(event, I_CAL_DTEND_PROPERTY));
    TimeRef end(end_property ? i_cal_component_get_dtend(event) : nullptr);
    if (end && !i_cal_time_is_null_time(end.get())) {
        span.first_end = moment_of(end.get(), end_property.get(), calendar, user_zone, cancellable);
        if (all_day) {
            ICalTimezone* utc = i_cal_timezone_get_utc_timezone();
            const auto days =
                (i_cal_time_as_timet_with_zone(end.get(), utc) - i_cal_time_as_timet_with_zone(start.get(), utc)) /
                (24 * 60 * 60);
            span.calendar_days = static_cast<int>(std::clamp<std::time_t>(days, 0, kLongestSpanDays));
        } else {
            span.exact_seconds = std::max<std::int64_t>(*span.first_end - span.first_start, 0);
        }
        return span;
    }

    PropertyRef duration_property(i_cal_component_get_first_property(event, I_CAL_DURATION_PROPERTY));
    GRef<ICalDuration> duration(duration_property ? i_cal_property_get_duration(duration_property.get()) : nullptr);
    if (duration && !i_cal_duration_is_neg(duration.get())) {
        const std::int64_t days =
            std::int64_t{i_cal_duration_get_weeks(duration.get())} * 7 + i_cal_duration_get_days(duration.get());
        span.calendar_days = static_cast<int>(std::min<std::int64_t>(days, kLongestSpanDays));
        span.exact_seconds = std::int64_t{i_cal_duration_get_hours(duration.get())} * 3600 +
                             std::int64_t{i_cal_duration_get_minutes(duration.get())} * 60 +
                             i_cal_duration_get_seconds(duration.get());
    } else if (all_day) {
        span.calendar_days = 1; // a date alone is that one day
    }
    return span;
}

// The end of the instance that starts at `start` (a time in the instance's own zone).
std::time_t instance_end(const Span& span, ICalTime* start, std::time_t starts, ICalTimezone* user_zone) {
    if (starts == span.first_start && span.first_end) return std::max(*span.first_end, starts);
    std::time_t ends = starts;
    if (span.calendar_days > 0) {
        TimeRef moved(i_cal_time_clone(start));
        i_cal_time_adjust(moved.get(), span.calendar_days, 0, 0, 0);
        ICalTimezone* zone = i_cal_time_get_timezone(moved.get());
        if (i_cal_time_is_date(moved.get()) || !zone) zone = user_zone;
        ends = i_cal_time_as_timet_with_zone(moved.get(), zone);
    }
    return ends + static_cast<std::time_t>(span.exact_seconds);
}

struct Reading {
    const std::string* calendar_id;
    ECalClient* calendar;
    bool busy_only;
    std::int64_t from_ms;
    std::int64_t until_ms;
    ICalTimezone* zone;
    std::vector<std::pair<std::time_t, json>>* events;
    // The span of each recurring event met so far, by UID: its instances arrive with their times rewritten.
    std::unordered_map<std::string, std::optional<Span>> recurring;
};

// The stored event behind a recurring event's instances (the one that is no single changed instance).
std::optional<Span> recurring_span(Reading& reading, const std::string& uid, GCancellable* cancellable) {
    if (auto known = reading.recurring.find(uid); known != reading.recurring.end()) return known->second;
    GSList* stored = nullptr;
    std::optional<Span> span;
    if (e_cal_client_get_objects_for_uid_sync(reading.calendar, uid.c_str(), &stored, cancellable, nullptr)) {
        for (GSList* item = stored; item && !span; item = item->next) {
            auto* component = E_CAL_COMPONENT(item->data);
            if (!e_cal_component_is_instance(component))
                span =
                    span_of(e_cal_component_get_icalcomponent(component), reading.calendar, reading.zone, cancellable);
        }
    }
    g_slist_free_full(stored, g_object_unref);
    reading.recurring.emplace(uid, span);
    return span;
}

bool transparent(ICalComponent* component) {
    ICalProperty* property = i_cal_component_get_first_property(component, I_CAL_TRANSP_PROPERTY);
    if (!property) return false;
    const ICalPropertyTransp transp = i_cal_property_get_transp(property);
    g_object_unref(property);
    return transp == I_CAL_TRANSP_TRANSPARENT || transp == I_CAL_TRANSP_TRANSPARENTNOCONFLICT;
}

std::string url_of(ICalComponent* component) {
    ICalProperty* property = i_cal_component_get_first_property(component, I_CAL_URL_PROPERTY);
    if (!property) return {};
    std::string url = text_of(i_cal_property_get_url(property));
    g_object_unref(property);
    return url;
}

// The end the store hands with an instance is not used: it is wrong for an event whose end lies past a clock
// change. Each instance's end comes from the event itself.
gboolean add_instance(ICalComponent* component, ICalTime* start, ICalTime*, gpointer data, GCancellable* cancellable,
                      GError**) {
    auto& reading = *static_cast<Reading*>(data);
    if (i_cal_component_get_status(component) == I_CAL_STATUS_CANCELLED) return TRUE;
    if (!start || i_cal_time_is_null_time(start)) return TRUE;
    const bool free = transparent(component);
    if (reading.busy_only && free) return TRUE;

    const bool all_day = i_cal_time_is_date(start);
    const std::time_t starts = moment_of(start, nullptr, reading.calendar, reading.zone, cancellable);
    const std::int64_t starts_ms = static_cast<std::int64_t>(starts) * 1000;
    if (starts_ms >= reading.until_ms) return TRUE;

    const std::string uid = text_of(i_cal_component_get_uid(component));
    // An instance of a recurring event comes as a copy of the event with its start and end replaced; a single
    // event, or a changed instance stored on its own, comes as it is stored. A recurring event whose stored form
    // cannot be read keeps the copy's own times rather than going missing.
    std::optional<Span> span;
    if (e_cal_util_component_has_recurrences(component) && !uid.empty())
        span = recurring_span(reading, uid, cancellable);
    if (!span) span = span_of(component, reading.calendar, reading.zone, cancellable);
    if (!span) return TRUE;
    std::time_t ends = instance_end(*span, start, starts, reading.zone);
    // An all-day event ends at the last second of its last day, not at the midnight after it.
    if (all_day && ends > starts) ends -= 1;
    const std::int64_t ends_ms = static_cast<std::int64_t>(ends) * 1000;
    if (ends_ms <= reading.from_ms && starts_ms < reading.from_ms) return TRUE;

    json event = {
        {"id", utc_text(starts) + ":" + (uid.empty() ? std::string(kNoItemIdentifier) : uid)},
        {"sourceId", *reading.calendar_id},
        {"day", local_day(starts)},
        {"endsOn", local_day(ends)},
        {"startsAt", utc_text(starts)},
        {"endsAt", utc_text(ends)},
        {"allDay", all_day},
        {"free", free},
    };
    if (reading.busy_only) {
        event["title"] = kBusyTitle;
    } else {
        const std::string title = native::cut_text(text_of(i_cal_component_get_summary(component)), kTitleLimit);
        const std::string location = text_of(i_cal_component_get_location(component));
        const std::string notes = text_of(i_cal_component_get_description(component));
        event["title"] = title.empty() ? std::string(kBusyTitle) : title;
        event["place"] = native::cut_text(location, kPlaceLimit);
        event["notes"] = native::cut_text(notes, kNotesLimit);
        event["url"] = native::event_meeting_link(url_of(component), location, notes);
    }
    reading.events->emplace_back(starts, std::move(event));
    return TRUE;
}

// The events of one calendar; a calendar that cannot be opened or read adds none.
void read_events(ESource* source, const std::string& id, const json& request, ICalTimezone* zone,
                 std::vector<std::pair<std::time_t, json>>& events) {
    GRef<GCancellable> cancellable(g_cancellable_new());
    GError* raw_error = nullptr;
    GRef<EClient> client;
    {
        Deadline deadline(cancellable.get(), kConnectWait);
        // Not waiting for the "connected" notice: a calendar whose account is offline answers from its cache.
        client.reset(e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, kDoNotWaitForConnected,
                                               cancellable.get(), &raw_error));
    }
    Error error(raw_error);
    if (!client) {
        diagnose("calendar " + id + " could not be opened", error.get());
        return;
    }
    auto* calendar = E_CAL_CLIENT(client.get());
    e_cal_client_set_default_timezone(calendar, zone);

    const auto from_ms = request["from"].get<std::int64_t>();
    const auto until_ms = request["until"].get<std::int64_t>();
    // The store finds instances by where they start, and stumbles at the edges (local times a clock change skips):
    // it is asked for a wider stretch, and only instances that overlap the asked window are kept.
    const auto from = static_cast<std::time_t>(std::floor(from_ms / 1000.0));
    const auto until = static_cast<std::time_t>(std::ceil(until_ms / 1000.0));
    const std::time_t asked_from = std::max<std::time_t>(from - kLongestEvent.count() - kEdgeSlack.count(), 0);
    const std::time_t asked_until = until + kEdgeSlack.count();
    if (asked_until <= 0) return; // the store holds nothing it can find before 1970
    Reading reading{&id, calendar, request.value("busyOnly", false), from_ms, until_ms, zone, &events, {}};
    Deadline deadline(cancellable.get(), kReadWait);
    e_cal_client_generate_instances_sync(calendar, asked_from, asked_until, cancellable.get(), add_instance, &reading);
}

std::optional<json> snapshot(const json& request) {
    ESourceRegistry* sources = registry();
    if (!sources) return std::nullopt;
    const std::vector<Calendar> found = calendars(sources);
    if (found.empty()) {
        diagnose("the calendar store lists no calendar", nullptr);
        return std::nullopt;
    }

    std::unordered_set<std::string> wanted;
    if (auto ids = request.find("ids"); ids != request.end() && ids->is_array())
        for (const json& id : *ids)
            if (id.is_string()) wanted.insert(id.get<std::string>());

    json listed = json::array();
    std::vector<const Calendar*> selected;
    for (const Calendar& calendar : found) {
        const char* title = e_source_get_display_name(calendar.source.get());
        listed.push_back({{"id", calendar.id},
                          {"name", native::cut_text(text_of(title), kNameLimit)},
                          {"provider", provider_of(sources, calendar.source.get())},
                          {"kind", kind_of(calendar.source.get())}});
        if (wanted.contains(calendar.id)) selected.push_back(&calendar);
    }

    std::vector<std::pair<std::time_t, json>> events;
    const bool window = request.contains("from") && request["from"].is_number_integer() && request.contains("until") &&
                        request["until"].is_number_integer();
    if (!selected.empty() && window) {
        ICalTimezone* zone = local_zone();
        for (const Calendar* calendar : selected)
            read_events(calendar->source.get(), calendar->id, request, zone, events);
    }
    // One list in time order across the calendars, each calendar's own order kept for equal starts.
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json event_list = json::array();
    for (auto& [start, event] : events)
        event_list.push_back(std::move(event));
    return json{{"permission", "granted"}, {"calendars", std::move(listed)}, {"events", std::move(event_list)}};
}

struct FreeApplications {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using Applications = std::unique_ptr<GList, FreeApplications>;

// Categories are a list separated by semicolons; an entry matches the whole category, never a part of another.
bool is_calendar_application(GAppInfo* application) {
    if (!application || !G_IS_DESKTOP_APP_INFO(application)) return false;
    const char* categories = g_desktop_app_info_get_categories(G_DESKTOP_APP_INFO(application));
    for (std::string_view rest = categories ? categories : ""; !rest.empty();) {
        const std::size_t end = std::min(rest.find(';'), rest.size());
        std::string_view category = rest.substr(0, end);
        while (!category.empty() && category.front() == ' ')
            category.remove_prefix(1);
        while (!category.empty() && category.back() == ' ')
            category.remove_suffix(1);
        if (category == kCalendarCategory) return true;
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return false;
}

// The first calendar application of `candidates` that the desktop shows in its menus, with a reference of its own.
GRef<GAppInfo> first_shown_calendar(const Applications& candidates) {
    for (GList* item = candidates.get(); item; item = item->next) {
        auto* application = G_APP_INFO(item->data);
        if (is_calendar_application(application) && g_app_info_should_show(application))
            return GRef<GAppInfo>(G_APP_INFO(g_object_ref(application)));
    }
    return nullptr;
}

// The user's own choice for calendar files when it is a calendar application; else the first shown one among the
// handlers of calendar files, then among every installed entry. None at all is a failure, never a stand-in.
GRef<GAppInfo> calendar_application() {
    GRef<GAppInfo> handler(g_app_info_get_default_for_type(kCalendarContentType, FALSE));
    if (is_calendar_application(handler.get())) return handler;
    if (auto found = first_shown_calendar(Applications(g_app_info_get_recommended_for_type(kCalendarContentType))))
        return found;
    if (auto found = first_shown_calendar(Applications(g_app_info_get_all()))) return found;
    diagnose("no calendar application is installed", nullptr);
    return nullptr;
}

bool launch(GAppInfo* application) {
    if (!application) return false;
    GError* raw_error = nullptr;
    const bool started = g_app_info_launch(application, nullptr, nullptr, &raw_error);
    Error error(raw_error);
    if (!started) diagnose("the application could not be started", error.get());
    return started;
}

} // namespace

extern "C" char* quorv_calendar_snapshot(const char* request) {
    if (!request) return nullptr;
    auto parsed = fw::parse_json_strict(request);
    if (!parsed || !parsed->is_object()) return nullptr;
    std::optional<json> reply = snapshot(*parsed);
    if (!reply) return nullptr;
    return native::copy_out(reply->dump(-1, ' ', false, json::error_handler_t::replace));
}

extern "C" int32_t quorv_calendar_open_application(bool settings) {
    if (!settings) return launch(calendar_application().get()) ? kCalendarOpened : kCalendarNotOpened;
    for (const char* id : kSettingsApplications) {
        GRef<GAppInfo> application(G_APP_INFO(g_desktop_app_info_new(id)));
        if (application) return launch(application.get()) ? kCalendarOpened : kCalendarNotOpened;
    }
    return kCalendarNotOpened;
}
