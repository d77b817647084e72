#include "src/dispatch.h"

namespace q0rv {

std::vector<CommandRow> command_table() {
    std::vector<CommandRow> table;
    return table;
}

} // namespace q0rv
