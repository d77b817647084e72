#pragma once
// The simulated desktop: the running applications and the accessibility trust that the program asks the platform
// for. It starts empty and untrusted, so the application refuses work on other applications instead of pretending;
// tests describe a desktop with a JSON fixture.
//
// Plain C entry points: UTF-8 JSON text in and out, returned text released with free. Every entry point may be
// called from any thread.

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Replaces the whole desktop with the one the fixture describes:
//   {"accessibility": true,
//    "applications": [{"bundle": "com.example.Editor", "name": "Editor"}, {"bundle": null, "name": "helper"}]}
// Every member is optional: a missing "accessibility" is false, missing "applications" none, a missing or null
// "bundle" or "name" an application without one. Members the desktop does not know are ignored.
// Returns NULL when loaded; otherwise the reason (released with free), and the desktop is left as it was.
char* quorv_desktop_load_fixture(const char* fixture_json);

// Back to the empty, untrusted desktop the application starts with.
void quorv_desktop_reset(void);

// Whether this process is trusted for accessibility. Never prompts.
bool quorv_desktop_accessibility_trusted(void);

// The running applications in the order the desktop enumerates them, as a JSON array of
// {"bundle": text or null, "name": text or null}. Nothing is filtered or sorted here. Released with free; NULL only
// when memory runs out.
char* quorv_desktop_running_applications(void);

#ifdef __cplusplus
}
#endif
