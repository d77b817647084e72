#pragma once
// Recording a short screen workflow: the interface starts a recording under an identifier of its own, polls its
// status, then takes the frames or discards them.

#include "src/shell/dispatch.h"

#include <vector>

namespace q0rv {

// The row of `workflow_capture`.
std::vector<CommandRow> workflow_capture_commands();

} // namespace q0rv
