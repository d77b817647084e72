#pragma once

namespace q0rv {

// True when any element of the command line, the program's path included, is exactly "--guest". Read afresh on
// every call: nothing is cached.
bool guest_window();

} // namespace q0rv
