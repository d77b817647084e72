#pragma once

#include "framework/acl.h"
#include "framework/call.h"

#include <vector>

namespace fw::gtk {

class AppImpl;

// Runs a built-in command that the permission table granted, and answers it.
void run_builtin(AppImpl& app, Call& call, std::vector<const Grant*> grants);

} // namespace fw::gtk
