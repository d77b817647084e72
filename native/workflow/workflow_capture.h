#pragma once
// Screen-workflow recording: one window or screen, chosen by the user, recorded as a few JPEG frames.
//
// Plain C entry point. The returned text is released with free.

#ifdef __cplusplus
extern "C" {
#endif

// Runs `command` ("start", "status", "stop", "take" or "discard") for the recording `identifier` and returns the
// reply as JSON text ("{}" when it cannot be written). The work runs on the main thread: directly when called there,
// else the caller waits for the main thread.
char* quorv_workflow_capture(const char* command, const char* identifier);

#ifdef __cplusplus
}
#endif
