// Opens the desktop's calendar application once and answers in its exit status: 0 opened, 1 not opened. The tests
// start it with desktop folders of their own, which GIO reads once per process.
#include "native/local_data/calendar.h"

int main() {
    return quorv_calendar_open_application(false) == kCalendarOpened ? 0 : 1;
}
