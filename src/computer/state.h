#pragma once
// Computer use: the approved session, and the locks around operations on other applications.

#include "framework/poisonable.h"
#include "src/computer/session.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace q0rv {

struct ComputerState {
    // Empty until a task is approved; emptied by a stop. Held only briefly, never across an alert or a native call
    // (the "stopped" orb update of a stop excepted, which returns at once).
    fw::Poisonable<std::optional<computer::Session>> session;
    // Taken only by trying: a second start, observation or action fails at once instead of waiting. Always taken
    // before `session`.
    fw::TryFlag operation;
    // Raised by every accepted stop, under `session`; handed to the platform layer as the orb's generation.
    std::atomic<std::uint64_t> epoch{0};

    // The monotonic clock that times sessions, and the platform's entry point: tests put their own in place before
    // the state is used.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    computer::NativeEntry native_entry = computer::platform_entry();

    // A copy of the session that is live for the token and the current stop counter; "Computer busy" once the lock
    // is poisoned, else computer::kStoppedOrExpired.
    fw::Result<computer::Session> get(std::string_view token);
};

} // namespace q0rv
