#pragma once
// The desktop's calendar store (Evolution Data Server): the user's calendars and the events of a window of time,
// recurrences expanded.
//
// Plain C entry points. Returned texts are released with free.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Reads a snapshot for a request {"connect", "ids", "from", "until", "busyOnly"} and returns it as JSON text
// {"permission", "calendars", "events"}. Blocks the calling thread while the store answers (each wait is bounded):
// never call it on the main thread. NULL when the store cannot be reached, lists no calendar, or the request is
// not JSON; the reason is written to standard error.
char* quorv_calendar_snapshot(const char* request);

enum {
    kCalendarOpened = 1,
    kCalendarNotOpened = 0,
};

// Starts the desktop's calendar application (`settings` false) or its settings application (`settings` true), and
// returns once it has been started, without waiting for it. The calendar application is a desktop entry whose
// Categories hold "Calendar": the default handler of "text/calendar" when it is one, else the first shown one among the
// handlers of "text/calendar", else the first shown one installed. Without one, nothing is started.
int32_t quorv_calendar_open_application(bool settings);

#ifdef __cplusplus
}
#endif
