#pragma once
// Whether the program may capture the camera, the microphone and the screen.
//
// Camera and microphone answers come in the numbering the interface expects: 0 not determined (asking the user can
// still decide), 1 restricted, 2 denied, 3 authorised. Outside a sandbox this system has no consent of its own for
// capture devices: a program may use every device node that its user may open. So a kind of device is authorised
// when one of its nodes can be opened, or when there is none (nothing forbids it; the page then finds no device),
// and denied when nodes exist but none can be opened. Such a system never answers 0 and never asks.
//
// Tests replace the platform's answers with a fixture (quorv_media_simulate), which can give any status, 0 and values
// outside the table included, and holds each request for access until the test answers or drops it.
//
// Plain C entry points. Every one may be called from any thread, except quorv_screen_capture_preflight.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kMediaNotDetermined = 0,
    kMediaRestricted = 1,
    kMediaDenied = 2,
    kMediaAuthorized = 3,
    // The answer for a media type that is neither of the two below.
    kMediaUnknownType = -1,
};

// The media types: the four-byte texts "vide" (the camera) and "soun" (the microphone).
#define QUORV_MEDIA_VIDEO "vide"
#define QUORV_MEDIA_AUDIO "soun"

// The authorisation for a media type. Never asks the user and never changes any state.
int32_t quorv_media_authorization_status(const char* media_type);

// The authorisation that the device nodes matching a glob pattern give this process: kMediaAuthorized when one of
// them can be opened for reading (and for writing too when `write` is set) or when none exists, else kMediaDenied.
int32_t quorv_media_device_status(const char* node_pattern, bool write);

typedef void (*quorv_media_answer_fn)(void* context, bool granted);
typedef void (*quorv_media_release_fn)(void* context);

// Asks the user for access to a media type. `answer` is called at most once, with the user's answer, on any
// thread; `release` is called exactly once, after the answer or without one when the request ends unanswered,
// and `context` is not used after it. Either may be called before this function returns.
void quorv_media_request_access(const char* media_type, quorv_media_answer_fn answer, void* context,
                                quorv_media_release_fn release);

// Whether the screen may be captured: true on an X11 display, where any client may read the screen; false
// elsewhere or before a display is open. Never asks. Main thread only.
bool quorv_screen_capture_preflight(void);

// --- simulation ---------------------------------------------------------------------------------------------------

// Replaces the platform's answers: {"vide": status, "soun": status}, each an integer in the signed 32-bit range that
// the status query then returns as it is; a missing member is 0. Requests for access are held from now on.
// Returns NULL when taken; otherwise the reason (released with free), and nothing changes.
char* quorv_media_simulate(const char* fixture_json);

// Requests held now.
size_t quorv_media_pending_requests(void);

// Answers every held request with `granted`, then releases it.
void quorv_media_answer_requests(bool granted);

// Releases every held request without an answer.
void quorv_media_drop_requests(void);

// Back to the platform's answers; held requests are released without an answer.
void quorv_media_reset(void);

#ifdef __cplusplus
}
#endif
