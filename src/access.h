#pragma once
// The access policy and its commands.

#include "framework/poisonable.h"

namespace q0rv {

inline constexpr std::string_view kAccessBusy = "Access busy";

// Serialises the access commands; each holds it from start to end, across its confirmation. The policy itself is
// read from its file on every use.
struct AccessState {
    fw::Poisonable<> lock;
};

} // namespace q0rv
