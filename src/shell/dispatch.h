#pragma once
// The program's command table: every command a page may call by name, how its arguments are taken and where it runs.

#include "framework/call.h"
#include "framework/json.h"
#include "framework/result.h"

#include <asio/awaitable.hpp>
#include <functional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace fw {
class Runtime;
}

namespace q0rv {

// Runs on the main thread inside the dispatcher: takes its arguments from the call, then does its work.
using SyncCommand = std::function<fw::Result<fw::json>(fw::Call&)>;
// Runs like a SyncCommand and answers a record: its members reach the page in the order they were written.
using SyncRecordCommand = std::function<fw::Result<fw::ordered_json>(fw::Call&)>;
// Runs like a SyncCommand and answers JSON text it wrote itself, which reaches the page as it is.
using SyncTextCommand = std::function<fw::Result<fw::JsonText>(fw::Call&)>;
// Runs as a task on the runtime's workers; the call (answer handle included) has moved into the task.
using AsyncCommand = std::function<asio::awaitable<fw::Result<fw::json>>(fw::Call&)>;

struct CommandRow {
    std::string_view name;
    std::variant<SyncCommand, SyncRecordCommand, SyncTextCommand, AsyncCommand> run;
};

// Whether the command runs inside the dispatcher, on the thread that delivered the call.
bool runs_in_dispatcher(const CommandRow& row);

// Whether the command the dispatcher would run for this name runs as a task; false for names not in the table.
bool runs_as_task(std::span<const CommandRow> table, std::string_view name);

// Matches the name exactly and runs the command; false (and nothing answered) for any other name.
bool dispatch(std::span<const CommandRow> table, fw::Call& call, fw::Runtime& runtime);

// Each area contributes its rows; the dispatcher's table is their concatenation.
std::vector<CommandRow> command_table();

} // namespace q0rv
