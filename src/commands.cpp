#include "src/computer/commands.h"

#include "src/access/control_commands.h"
#include "src/access/policy.h"
#include "src/browser/page_command.h"
#include "src/calendar.h"
#include "src/call_capture.h"
#include "src/chrome_bridge.h"
#include "src/computer_service.h"
#include "src/dispatch.h"
#include "src/media_preview.h"
#include "src/messages.h"
#include "src/session.h"
#include "src/shell_commands.h"
#include "src/updates.h"
#include "src/workflow_capture.h"

namespace q0rv {

std::vector<CommandRow> command_table() {
    std::vector<CommandRow> table;
    for (auto rows :
         {session_commands, update_commands, call_capture_commands, shell_commands, access_commands, control_commands,
          computer::commands, computer_service::commands, messages_commands, bridge_commands, media_preview_commands,
          calendar_commands, workflow_capture_commands, browser::browser_commands})
        for (CommandRow& row : rows())
            table.push_back(std::move(row));
    return table;
}

} // namespace q0rv
