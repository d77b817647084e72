#include "src/shell/session.h"

#include "framework/app.h"
#include "framework/args.h"
#include "framework/runtime.h"
#include "framework/url.h"
#include "native/support/c_text.h"
#include "native/shell/keychain.h"
#include "src/shell/guest.h"
#include "src/shell/main_window.h"

#include <cstdint>
#include <cstdlib>
#include <fmt/format.h>
#include <optional>
#include <string>

namespace q0rv {

namespace {

constexpr std::string_view kCouldNotVerifyWindow = "Could not verify the app window";
constexpr std::string_view kRestricted = "Session access is restricted to the Q0RV app.";
constexpr std::string_view kGuestRefused = "Open the regular app window to sign in.";
constexpr std::string_view kUnknownOperation = "Unknown session operation";
constexpr std::string_view kMissingSession = "Missing session";
constexpr std::string_view kInvalidSession = "Invalid session";
constexpr std::string_view kKeychainFailure = "Could not access saved sign-in in macOS Keychain ({}).";

constexpr std::string_view kRead = "read";
constexpr std::string_view kWrite = "write";
constexpr std::string_view kRemove = "remove";

// A session holds a few tokens and the remembered accounts; anything longer is refused before it is parsed.
constexpr std::size_t kMaxSessionBytes = 65'536;
// A UTF-8 byte-order mark is not JSON whitespace, though the parser would skip it.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

fw::Result<fw::json> keychain_failure(std::int32_t status) {
    return fw::fail(fmt::format(kKeychainFailure, status));
}

// Non-empty means at least one byte; a missing member is not a string.
bool non_empty_string(const fw::json& object, std::string_view key) {
    if (!object.is_object()) return false;
    auto member = object.find(key);
    return member != object.end() && member->is_string() && !member->get_ref<const std::string&>().empty();
}

bool is_string(const fw::json& object, std::string_view key) {
    if (!object.is_object()) return false;
    auto member = object.find(key);
    return member != object.end() && member->is_string();
}

const fw::json& member_or_null(const fw::json& object, std::string_view key) {
    static const fw::json null_value;
    if (!object.is_object()) return null_value;
    auto member = object.find(key);
    return member == object.end() ? null_value : *member;
}

// A remembered account needs both of its session's tokens and its account's id (which may be empty).
bool valid_remembered(const fw::json& element) {
    if (!element.is_object()) return false;
    const fw::json& session = member_or_null(element, "session");
    const fw::json& account = member_or_null(element, "account");
    return non_empty_string(session, "access_token") && non_empty_string(session, "refresh_token") &&
           is_string(account, "id");
}

// Only the shape is checked; every other member is kept as it is and never looked at.
fw::Result<> check_session(std::string_view text) {
    if (text.size() > kMaxSessionBytes) return fw::fail(std::string(kInvalidSession));
    if (text.starts_with(kByteOrderMark)) return fw::fail(std::string(kInvalidSession));
    // Read to the text's own end: the keyring is handed a C string, so a NUL must not hide anything after it.
    auto parsed = fw::parse_json(text);
    if (!parsed || !parsed->is_object()) return fw::fail(std::string(kInvalidSession));
    const fw::json& session = *parsed;

    // A "remembered" that is not a list counts as absent.
    const fw::json& remembered = member_or_null(session, "remembered");
    const bool has_list = remembered.is_array();
    if (has_list)
        for (const fw::json& element : remembered)
            if (!valid_remembered(element)) return fw::fail(std::string(kInvalidSession));

    if (non_empty_string(session, "access_token") && non_empty_string(session, "refresh_token")) return {};
    if (has_list && !remembered.empty()) return {};
    return fw::fail(std::string(kInvalidSession));
}

fw::Result<fw::json> read_session(const std::string& key) {
    char* text = nullptr;
    const std::int32_t status = desktop_session_read(key.c_str(), &text);
    native::OwnedText owned(text);
    if (status != kDesktopSessionOk) return keychain_failure(status);
    if (!owned) return fw::json(nullptr);
    return fw::json(std::string(owned.get()));
}

fw::Result<fw::json> write_session(const std::string& key, const std::optional<std::string>& value) {
    if (!value) return fw::fail(std::string(kMissingSession));
    TRY(check_session(*value));
    // Stored exactly as received, not as the parser would write it again.
    const std::int32_t status = desktop_session_write(key.c_str(), value->c_str());
    if (status != kDesktopSessionOk) return keychain_failure(status);
    return fw::json(nullptr);
}

fw::Result<fw::json> remove_session(const std::string& key) {
    const std::int32_t status = desktop_session_remove(key.c_str());
    if (status != kDesktopSessionOk) return keychain_failure(status);
    return fw::json(nullptr);
}

// Holds the lock for the whole keyring exchange. It runs on the blocking pool: the keyring may ask the user to
// unlock it, and waiting for that must not hold up a worker of the runtime.
fw::Result<fw::json> act_on_keychain(const std::string& operation, const std::string& key,
                                     const std::optional<std::string>& value) {
    auto guard = TRY(session::lock().lock(kSessionBusy));
    if (operation == kRead) return read_session(key);
    if (operation == kWrite) return write_session(key, value);
    if (operation == kRemove) return remove_session(key);
    return fw::fail(std::string(kUnknownOperation));
}

// The job is made outside the coroutine: g++ 12 mishandles a lambda's init-captures of coroutine locals.
auto keychain_job(std::string operation, std::string key, std::optional<std::string> value) {
    return [operation = std::move(operation), key = std::move(key), value = std::move(value)] {
        return act_on_keychain(operation, key, value);
    };
}

asio::awaitable<fw::Result<fw::json>> desktop_session(fw::Call& call) {
    fw::Args args(call);
    std::string operation = CO_TRY(args.string("operation"));
    std::string key = CO_TRY(args.string("key"));
    std::optional<std::string> value = CO_TRY(args.optional_string("value"));

    auto address = call.webview->url();
    if (!address) co_return fw::fail(std::string(kCouldNotVerifyWindow));
    auto url = fw::Url::parse(*address);
    if (!url) co_return fw::fail(std::string(kCouldNotVerifyWindow));
    if (!allowed_origin(call.webview->label(), *url) || !session::accepted_key(key))
        co_return fw::fail(std::string(kRestricted));

    // A guest has no saved sign-in: reading finds none and removing has nothing to do, without asking the keyring.
    if (guest_window()) {
        if (operation == kRead || operation == kRemove) co_return fw::json(nullptr);
        co_return fw::fail(std::string(kGuestRefused));
    }

    co_return co_await call.webview->app().runtime().blocking(
        keychain_job(std::move(operation), std::move(key), std::move(value)));
}

} // namespace

namespace session {

fw::Poisonable<>& lock() {
    static fw::Poisonable<> session_lock;
    return session_lock;
}

bool accepted_key(std::string_view key) {
    return key == kStorageKeys[0] || key == kStorageKeys[1];
}

} // namespace session

std::vector<CommandRow> session_commands() {
    return {{"desktop_session", AsyncCommand(desktop_session)}};
}

} // namespace q0rv
