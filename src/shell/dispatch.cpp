/*
 * Looks up the row for a called name and runs its command according to which function type the row
 * holds. The three synchronous kinds answer before dispatch returns, while an async one answers
 * later from its own task. Both dispatch and runs_as_task search through find_row, so they agree
 * on which row a repeated name means.
 */
#include "src/shell/dispatch.h"

#include "framework/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace q0rv {

namespace {

// Takes the call by value so that it lives in the coroutine's frame: the command keeps a reference
// to it while suspended, and its responder is needed afterwards.
asio::awaitable<void> run_task(AsyncCommand command, fw::Call call) {
    fw::Result<fw::json> result = co_await command(call);
    call.responder.answer(std::move(result));
}

// The row that answers to the name: the last of that name.
const CommandRow* find_row(std::span<const CommandRow> table, std::string_view name) {
    const CommandRow* row = nullptr;
    for (const CommandRow& candidate : table)
        if (candidate.name == name) row = &candidate;
    return row;
}

} // namespace

bool dispatch(std::span<const CommandRow> table, fw::Call& call, fw::Runtime& runtime) {
    const CommandRow* row = find_row(table, call.command);
    if (!row) return false;

    if (const auto* async = std::get_if<AsyncCommand>(&row->run)) {
        // The caller's call is moved from here on and must not be read again.
        runtime.spawn(run_task(*async, std::move(call)));
        return true;
    }
    // A command reports failures as values; an escaping exception still gets the caller its one answer.
    try {
        if (const auto* sync = std::get_if<SyncCommand>(&row->run))
            call.responder.answer((*sync)(call));
        else if (const auto* record = std::get_if<SyncRecordCommand>(&row->run))
            call.responder.answer_record((*record)(call));
        else
            call.responder.answer_text(std::get<SyncTextCommand>(row->run)(call));
    } catch (const std::exception& error) {
        call.responder.reject(std::string("The command failed: ") + error.what());
    }
    return true;
}

bool runs_as_task(std::span<const CommandRow> table, std::string_view name) {
    const CommandRow* row = find_row(table, name);
    return row && !runs_in_dispatcher(*row);
}

bool runs_in_dispatcher(const CommandRow& row) {
    return !std::holds_alternative<AsyncCommand>(row.run);
}

} // namespace q0rv
