#pragma once
// Saving a file the interface previews (an image or a video): the page sends the proposed name and the bytes, the
// user chooses where they go in the save dialog.

#include "framework/result.h"
#include "src/shell/dispatch.h"
#include "src/local_data/media_body.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace q0rv {

// The row of `save_preview_media`.
std::vector<CommandRow> media_preview_commands();

} // namespace q0rv
