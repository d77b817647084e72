#pragma once
// The browser's tools panel: native controls over an in-app browser page, drawn from the interface's row model.

#include "native/browser/http_status.h"

#ifdef __cplusplus
extern "C" {
#endif

// Receives each report: {"index", "revision", "values"} as JSON text, borrowed for the call.
typedef void (*brisel_tools_report)(void* context, const char* report);

// Shows the panel for `model` (UTF-8 JSON text, borrowed) over a page (a WebKitWebView), replacing the page's
// panel. The panel owns `context` and releases it once, when it goes. A model that cannot be read, or a page that is
// in no window, releases the context at once and keeps the panel shown before. Main thread only.
void brisel_tools_show(void* view, const char* model, void* context, brisel_tools_report emit,
                       brisel_context_release release);
// Removes the page's panel; nothing when there is none. Main thread only.
void brisel_tools_hide(void* view);

#ifdef __cplusplus
}
#endif
