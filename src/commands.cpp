#include "src/access.h"
#include "src/browser/page_command.h"
#include "src/call_capture.h"
#include "src/chrome_bridge.h"
#include "src/dispatch.h"
#include "src/messages.h"
#include "src/session.h"
#include "src/shell_commands.h"
#include "src/updates.h"

namespace q0rv {

std::vector<CommandRow> command_table() {
    std::vector<CommandRow> table;
    for (auto rows : {session_commands, update_commands, call_capture_commands, shell_commands, access_commands,
                      messages_commands, bridge_commands, browser::browser_commands})
        for (CommandRow& row : rows())
            table.push_back(std::move(row));
    return table;
}

} // namespace q0rv
