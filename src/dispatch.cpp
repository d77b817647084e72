/*
 * Runs the table row named by a call: a synchronous command is answered before dispatch returns,
 * an asynchronous one is spawned on the runtime and answered when its coroutine finishes.
 */
#include "src/dispatch.h"

#include "framework/runtime.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

namespace q0rv {

namespace {

asio::awaitable<void> run_task(AsyncCommand command, fw::Call call) {
    fw::Result<fw::json> result = co_await command(call);
    call.responder.answer(std::move(result));
}

} // namespace

bool dispatch(std::span<const CommandRow> table, fw::Call& call, fw::Runtime& runtime) {
    const CommandRow* row = nullptr;
    for (const CommandRow& candidate : table)
        if (candidate.name == call.command) row = &candidate;
    if (!row) return false;

    if (const auto* sync = std::get_if<SyncCommand>(&row->run)) {
        // A command reports failures as values; an escaping exception still gets the caller its one answer.
        try {
            call.responder.answer((*sync)(call));
        } catch (const std::exception& error) {
            call.responder.reject(std::string("The command failed: ") + error.what());
        }
        return true;
    }
    // The call moves into the coroutine's frame because the command works on a reference to it
    // after dispatch has returned; the caller's object is moved-from afterwards.
    runtime.spawn(run_task(std::get<AsyncCommand>(row->run), std::move(call)));
    return true;
}

} // namespace q0rv
