#pragma once
// The user's calendars for the interface: the calendars, and the events of the chosen calendars in a window of
// time, read from the desktop's calendar store on the blocking pool.

#include "framework/call.h"
#include "framework/json.h"
#include "framework/result.h"
#include "src/local_data/calendar_query.h"
#include "src/shell/dispatch.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace q0rv {

// The rows of `calendar_snapshot` and `calendar_open_system`.
std::vector<CommandRow> calendar_commands();

} // namespace q0rv
