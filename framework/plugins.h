#pragma once
// The framework's plug-ins.

#include "framework/builder.h"

#include <memory>

namespace fw {

// Opens addresses with the system's default application or a named one, within the permission table's scopes.
std::unique_ptr<Plugin> opener_plugin();

// Addresses of the application's own schemes ("desktop" → "schemes" in its settings) given on the command line:
// the one that started the application is current; those of later launches are sent to pages as
// "deep-link://new-url".
std::unique_ptr<Plugin> deep_link_plugin();

} // namespace fw
