#pragma once
// The desktop's handlers of address schemes (its desktop entries and their defaults, through GIO).
//
// Plain C entry points, callable from any thread. Returned texts are released with free.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kLauncherOpened = 0,
    // Nothing on this desktop handles the address's scheme.
    kLauncherNoHandler = 1,
    // A handler exists but could not be started; the system's reason comes with it.
    kLauncherFailed = 2,
};

// Hands the address to the default handler of its scheme and returns once the handler has been started; it does
// not wait for the handler to finish. Sets *error to NULL first; with kLauncherFailed, *error receives the reason.
int32_t quorv_launcher_open(const char* address, char** error);

// The canonical path of the program that the desktop starts for addresses of `scheme`, or NULL when no handler is
// registered or its program cannot be found.
char* quorv_launcher_scheme_handler(const char* scheme);

#ifdef __cplusplus
}
#endif
