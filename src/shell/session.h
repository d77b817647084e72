#pragma once
// The saved sign-in session: the interface keeps the signed-in account's tokens in the user's keyring through
// `desktop_session` ("read", "write", "remove"), so a sign-in survives a restart. The program never uses the tokens:
// it checks the shape of a text before storing it, stores it unchanged and hands it back unchanged.

#include <array>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "framework/poisonable.h"
#include "src/shell/dispatch.h"

namespace q0rv {

inline constexpr std::string_view kSessionBusy = "Saved sign-in is busy";

// The rows of `desktop_session`.
std::vector<CommandRow> session_commands();

namespace session {

// Serialises every keyring access of `desktop_session`, together with the validation of a write. Process-wide,
// created on first use; once a holder has failed abnormally it stays poisoned until the process ends.
fw::Poisonable<>& lock();

// The two storage keys the interface keeps a session under (its production and its staging account service). The
// key is also the item's account in the keyring, so no other item can ever be reached.
using StorageKeys = std::array<std::string_view, 2>;

consteval StorageKeys split_storage_keys(std::string_view list) {
    const auto separator = list.find(';');
    if (separator == std::string_view::npos) throw "the build names fewer than two session storage keys";
    StorageKeys keys{list.substr(0, separator), list.substr(separator + 1)};
    if (keys[1].find(';') != std::string_view::npos) throw "the build names more than two session storage keys";
    if (keys[0].empty() || keys[1].empty()) throw "a session storage key of the build is empty";
    if (keys[0] == keys[1]) throw "the build names one session storage key twice";
    return keys;
}

inline constexpr StorageKeys kStorageKeys = split_storage_keys(build::kSessionKeys);

// True only for the two storage keys, compared byte for byte.
bool accepted_key(std::string_view key);

} // namespace session

} // namespace q0rv
