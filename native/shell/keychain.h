#pragma once
// The saved sign-in session in the user's keyring (the desktop's Secret Service, through libsecret).
//
// One item per storage key: service = the application identifier followed by ".auth", account = the key. The label
// "Q0RV signed-in account" is given only when an item is created; a later write changes the item's secret alone.
// The secret is the session text's UTF-8 bytes, without a terminating NUL.
//
// Strings passed in are NUL-terminated UTF-8, borrowed for the call. Every function answers a 32-bit status in the
// numbering of the macOS Keychain, which the interface shows to the user: 0 for success, else one of the codes below.
// There is no fallback of any kind: without a reachable Secret Service every call fails with
// kDesktopSessionNotAvailable, and nothing is ever written to a file of our own.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    kDesktopSessionOk = 0,
    // No item for the key. Read answers 0 with no text, remove answers 0, and a write creates the item instead.
    kDesktopSessionNotFound = -25300,
    // The stored secret is not valid UTF-8 (or holds a NUL byte, which a C string cannot carry).
    kDesktopSessionNotText = -26275,
    // The copy of the text could not be allocated.
    kDesktopSessionNoMemory = -108,
    // No D-Bus session, or no Secret Service on it, or the service went away during the call.
    kDesktopSessionNotAvailable = -25291,
    // The keyring has no default collection to create the item in.
    kDesktopSessionNoDefaultKeyring = -25307,
    // The item or its collection is locked and could not be unlocked without the user.
    kDesktopSessionLocked = -25308,
    // The user dismissed the keyring's unlock prompt.
    kDesktopSessionCancelled = -128,
    // The Secret Service refused the caller.
    kDesktopSessionDenied = -25293,
    // The Secret Service answered with something this program does not understand.
    kDesktopSessionInternal = -2070,
    // Any other failure of the D-Bus exchange.
    kDesktopSessionIoError = -36,
};

// Sets *text to NULL first. When an item is found and its secret is valid UTF-8, *text receives a newly allocated
// NUL-terminated copy, which the caller releases with free(). Reading and removing unlock locked items as the
// keyring allows; an item that stays locked gives kDesktopSessionLocked (removing then deletes nothing), never the
// answer for a missing item.
int32_t desktop_session_read(const char* key, char** text);
int32_t desktop_session_write(const char* key, const char* text);
int32_t desktop_session_remove(const char* key);

#ifdef __cplusplus
}

#include <optional>
#include <string>
#include <string_view>

// The same item operations for any service name, which the session store and the browser's saved logins share:
// one item per service and account, statuses as above. A locked item is never taken for a missing one.
namespace native::keychain {

// Sets `text` to nothing first; fills it when an unlocked item is found whose secret is valid UTF-8. No item gives
// kDesktopSessionOk with nothing.
int32_t read(const std::string& service, const std::string& account, std::optional<std::string>& text);

// Replaces the secret of the account's items, or creates one labelled `label` in the default collection when there
// is none. The label of an existing item stays as it is.
int32_t store(const std::string& service, const std::string& account, const std::string& label, std::string_view text);

// Deletes the account's items; kDesktopSessionNotFound when there was none.
int32_t remove(const std::string& service, const std::string& account);

} // namespace native::keychain
#endif
