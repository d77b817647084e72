/*
 * Gathers the command rows that the program's feature areas supply into one table, in the order
 * the areas are listed here.
 */
#include "src/computer/commands.h"

#include "src/access/control_commands.h"
#include "src/access/policy.h"
#include "src/browser/page_command.h"
#include "src/local_data/calendar.h"
#include "src/shell/call_capture.h"
#include "src/bridge/chrome_bridge.h"
#include "src/computer/computer_service.h"
#include "src/shell/dispatch.h"
#include "src/local_data/media_preview.h"
#include "src/local_data/messages.h"
#include "src/shell/session.h"
#include "src/shell/shell_commands.h"
#include "src/shell/updates.h"
#include "src/local_data/workflow_capture.h"

namespace q0rv {

std::vector<CommandRow> command_table() {
    std::vector<CommandRow> table;
    // The entries are functions, not tables, and a braced list needs them all to be of one type. A
    // new area therefore joins by offering a function of the same signature. The rows each call
    // returns are temporary, so they can be moved from.
    for (auto rows :
         {session_commands, update_commands, call_capture_commands, shell_commands, access_commands, control_commands,
          computer::commands, computer_service::commands, messages_commands, bridge_commands, media_preview_commands,
          calendar_commands, workflow_capture_commands, browser::browser_commands})
        for (CommandRow& row : rows())
            table.push_back(std::move(row));
    return table;
}

} // namespace q0rv
