#pragma once
// The HTTP status observer of an in-app browser page: reports the status of the main frame's main resource only.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*brisel_http_status_report)(void* context, const char* address, uint16_t status);
typedef void (*brisel_context_release)(void* context);

// Installs the observer on a page (a WebKitWebView), replacing one installed before (which releases its context).
// The observer owns `context` and releases it once, when it is removed or the view goes. Main thread only.
void brisel_observe_http_status(void* view, void* context, brisel_http_status_report report,
                                brisel_context_release release);
// Removes the observer; nothing when there is none. Main thread only.
void brisel_stop_observing_http_status(void* view);

#ifdef __cplusplus
}
#endif
