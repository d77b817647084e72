#pragma once

#include "framework/app.h"
#include "framework/context.h"

#include <functional>

namespace q0rv {

// The whole start of the program: host check, the context built on a thread of its own, guest mode, the
// framework's builder with its plug-ins, states, set-up hook and command dispatcher, then the event loop.
// Returns the process's exit status; ends the process with 101 when start-up fails. `after_setup`, when given, runs
// at the end of the set-up hook (the start-up benchmark stops the clock from there).
int start(int argc, char** argv, std::function<fw::Context()> make_context,
          std::function<void(fw::App&)> after_setup = {});

// Builds the context on a thread with an 8 MiB stack. A construction that throws ends the process with 101.
fw::Context context_on_own_thread(std::function<fw::Context()> make_context);

} // namespace q0rv
