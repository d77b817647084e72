#pragma once
// The native computer operations behind one plain C entry point: an operation name and a UTF-8 JSON payload in, one
// JSON object out ({"error": text} on failure): "pointer" (the orb), "stop" (computer use stopped: the key codes
// typing holds are let go as soon as they may be; answers at once), "permissions", "apps", "launch", "observe" and
// "act". Every other name first resolves the payload's application and window, then answers "Unknown native
// operation.".

#ifdef __cplusplus
extern "C" {
#endif

// Both arguments are borrowed for the call. The reply is newly allocated and released with free; NULL only when
// memory runs out. No exception leaves it. "launch" waits up to 8 seconds and must not be called on the thread that
// runs the main loop.
char* quorv_computer(const char* operation, const char* payload);

#ifdef __cplusplus
}
#endif
