#pragma once
// Self-update: the update found by the last check and its verified archive.

#include "framework/async_mutex.h"

namespace q0rv {

// One holder at a time, across check, download and verification, and by install. Empty at start.
struct PendingUpdate {
    fw::AsyncMutex lock;
};

} // namespace q0rv
