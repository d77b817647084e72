#pragma once
// Computer use: the approved session, and the lock around operations on other applications.

#include <atomic>
#include <cstdint>
#include <memory>

#include "framework/poisonable.h"

namespace q0rv {

struct ComputerSession;

struct ComputerState {
    // Empty until a task is approved.
    fw::Poisonable<std::shared_ptr<ComputerSession>> session;
    // Taken only by trying: a second operation fails at once instead of waiting.
    fw::TryFlag operation;
    // Raised by every effective stop; handed to the platform layer as the orb's generation.
    std::atomic<std::uint64_t> stop_counter{0};
};

} // namespace q0rv
