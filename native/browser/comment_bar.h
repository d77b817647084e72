#pragma once
// The comment bar: a small native bar over an in-app browser page, at a point the user picked on it, with an orb
// button (pick another point), a one-line comment field, a dictation button and a send button.

#include "native/browser/http_status.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Receives "send" with the trimmed comment, or "cancel" or "retarget" with the empty text; both borrowed.
typedef void (*brisel_comment_report)(void* context, const char* kind, const char* text);

// Shows the bar over a page (a WebKitWebView) after removing any bar it has, anchored at fractions of the page's
// width and height. The orb picture is PNG bytes, copied. The bar owns `context` and releases it once, when it
// goes; a page in no window releases it at once. Main thread only.
void brisel_comment_show(void* view, void* context, const uint8_t* orb, size_t orb_length, brisel_comment_report emit,
                         brisel_context_release release, double anchor_x, double anchor_y);
// Removes the page's bar; nothing when there is none. Main thread only.
void brisel_comment_hide(void* view);

#ifdef __cplusplus
}
#endif
