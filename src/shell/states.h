#pragma once
// The application-wide states that start-up registers, in this order: the pending update, the access state, the
// computer state and the extension bridge. Each area's header says what its state holds.

#include "src/access/policy.h"
#include "src/bridge/chrome_bridge.h"
#include "src/computer/state.h"
#include "src/shell/updates.h"
