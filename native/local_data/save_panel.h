#pragma once
// The save dialog for media the interface previews: the user picks where the file goes, and the bytes are written
// there atomically.
//
// Plain C entry points.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kSaveSaved = 1,
    // The user cancelled, or the dialog gave no location.
    kSaveCancelled = 0,
    kSaveFailed = -1,
};

typedef void (*quorv_save_done_fn)(void* context, int32_t status);
typedef void (*quorv_save_release_fn)(void* context);

// Shows the save dialog with `name` filled in and returns at once; main thread only. The dialog lets the user create
// folders and asks before it replaces a file. When the user answers, the bytes are written (on the main thread) and
// `done` receives the status; `release` is then called exactly once, also when the dialog ends without an answer,
// and `context` is not used after it. `bytes` must stay valid until `release` is called.
void quorv_save_preview_media(const char* name, const uint8_t* bytes, size_t length, quorv_save_done_fn done,
                              void* context, quorv_save_release_fn release);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "framework/result.h"

#include <span>
#include <string>

namespace native {

// Writes `bytes` to `path` through a fresh sibling in the same folder that is flushed and then renamed over the
// path, so the path holds either its old content or all of the new, never a part. A new file gets the usual
// permissions (0666 less the process's umask); a replaced file keeps its permission bits.
fw::Result<> write_file_atomically(const std::string& path, std::span<const uint8_t> bytes);

} // namespace native
#endif
