#pragma once
// The bridge to the companion browser extension.

#include <cstdint>
#include <map>
#include <memory>

#include "framework/poisonable.h"

namespace q0rv {

struct PendingReply;
struct ExtensionWriter;

struct BridgeState {
    // Requests waiting for their reply, by request number.
    std::map<std::uint64_t, std::shared_ptr<PendingReply>> pending;
    // The first request is 1.
    std::uint64_t last_request = 0;
    // The writing end of the attached extension's connection; none while no extension is attached.
    std::shared_ptr<ExtensionWriter> writer;
};

struct Bridge {
    fw::Poisonable<BridgeState> state;
};

} // namespace q0rv
