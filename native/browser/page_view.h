#pragma once
// Operations on an in-app browser page's web view. Every entry point runs on the main thread and takes the page's
// platform view (a WebKitWebView) as `view`; strings are borrowed for the call.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void brisel_view_load(void* view, const char* address);
void brisel_view_set_visible(void* view, bool visible);
void brisel_view_set_zoom(void* view, double factor);
void brisel_view_reload(void* view);
// Shows the print dialog for the page.
void brisel_view_print(void* view);
// Removes everything the page's store holds: cookies, caches, site storage.
void brisel_view_clear_data(void* view);
// Runs a script in the page's main frame, in the named script world (NULL: the page's own). Fire and forget.
void brisel_view_evaluate(void* view, const char* script, const char* world);

// Writes a picture of the page's visible part as a PNG file that must not exist yet, then calls done with whether
// it was written. done runs later, on the main thread.
typedef void (*brisel_snapshot_done)(void* context, bool written);
void brisel_view_snapshot_png(void* view, const char* path, brisel_snapshot_done done, void* context);

// Keeps `data` with the view under `key` until the view goes (or another value takes the key), then calls release.
void brisel_view_attach(void* view, const char* key, void* data, void (*release)(void*));
void* brisel_view_attached(void* view, const char* key);

// Opens a folder with the desktop's default handler for folders. Any thread. Returns NULL, or the failure's text
// (released with free).
char* brisel_open_folder(const char* path);

#ifdef __cplusplus
}
#endif
