#pragma once
// access_inspect and access_action: looking into another application's controls, and pressing or filling one of
// them, each after the user allowed that one use.

#include "src/shell/dispatch.h"

#include <vector>

namespace q0rv {

std::vector<CommandRow> control_commands();

} // namespace q0rv
