#pragma once
// The permissions of the framework's built-in commands that the product grants to its interface.

#include "framework/acl.h"
#include "framework/result.h"

namespace q0rv {

// The main window's own pages get the core groups' default sets, the deep-link and opener default sets, and may open
// https addresses in Google Chrome or Safari. Nothing of the updater plug-in, and nothing for any other page.
fw::Result<fw::Acl> built_in_permissions();

} // namespace q0rv
