#pragma once
// The desktop the program works on: the running applications and the accessibility trust that the program asks the
// platform for (native/desktop/ holds the backend: X11 windows, GIO applications, AT-SPI accessibility).
//
// Plain C entry points: UTF-8 JSON text out, returned text released with free. Every entry point may be called from
// any thread.

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Whether this process is trusted for accessibility: the session's accessibility bus answers and is switched on.
// Never prompts.
bool quorv_desktop_accessibility_trusted(void);

// The running applications (processes with a top-level window), front to back, as a JSON array of
// {"bundle": text or null, "name": text or null}. Nothing is filtered or sorted here. Released with free; NULL only
// when memory runs out.
char* quorv_desktop_running_applications(void);

// What the desktop entry of a bundle identifier says about its application, as the JSON object
// {"installed": bool, "browser": bool, "neverAutomated": bool}: "browser" for a web browser (WebBrowser, or the
// handler of http or https addresses), "neverAutomated" for a shell, terminal, file manager, the system's settings,
// or a security tool or password store. All false when no entry has that identifier (NULL counts as none). Released
// with free; NULL when the entries could not be read (memory ran out).
char* quorv_desktop_application_traits(const char* bundle);

#ifdef __cplusplus
}
#endif
