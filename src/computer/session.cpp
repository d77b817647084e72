/*
 * Turns untrusted or loosely shaped input into checked values for a computer-use task: JSON
 * arguments become scope and appearance records, random bytes become a token, and a platform reply
 * becomes JSON or an error text. Refusals travel as failed results, so a caller must test each one
 * before using its value. A session stays usable only while its token matches, the stop counter
 * still equals the one stored at approval, and its lifetime has not run out. ComputerState::get
 * applies that rule under the session lock and hands out a copy.
 */
#include "src/computer/session.h"

#include "framework/fd.h"
#include "framework/url.h"
#include "framework/utf8.h"
#include "native/computer/computer.h"
#include "src/computer/state.h"
#include "src/shell/guest.h"
#include "src/shell/main_window.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <unistd.h>

namespace q0rv::computer {

namespace {

constexpr std::string_view kInvalidNativeInput = "Invalid native input";
constexpr std::string_view kRandomSource = "/dev/urandom";

// Lets a unique_ptr release the platform's reply with free, which the entry point's contract
// requires; delete would be undefined behaviour here.
struct FreeText {
    void operator()(char* text) const { std::free(text); }
};
using NativeText = std::unique_ptr<char, FreeText>;

// How a JSON value is named in a reader's refusal.
std::string described(const fw::json& value) {
    switch (value.type()) {
    case fw::json::value_t::null:
        return "null";
    case fw::json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case fw::json::value_t::number_integer:
    case fw::json::value_t::number_unsigned:
        return fmt::format("integer `{}`", value.dump());
    case fw::json::value_t::number_float:
        return fmt::format("floating point `{}`", value.dump());
    case fw::json::value_t::string:
        // dump keeps the quotes and escapes, so the text abc is named as string "abc" in the
        // refusal.
        return fmt::format("string {}", value.dump());
    case fw::json::value_t::array:
        return "sequence";
    case fw::json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

// The two string members of a record written as an object or as an array of exactly two strings.
fw::Result<std::array<std::string, 2>> two_strings(const fw::json& value, std::string_view record,
                                                   std::string_view first, std::string_view second) {
    std::array<std::string, 2> members;
    const std::array<std::string_view, 2> keys = {first, second};
    // The array form is positional and strict about length: ["a"] is refused with "invalid length
    // 1", whereas an object may carry extra members.
    if (value.is_array()) {
        if (value.size() != 2)
            return fw::fail(fmt::format("invalid length {}, expected struct {} with 2 elements", value.size(), record));
        for (std::size_t index = 0; index < 2; ++index) {
            if (!value[index].is_string())
                return fw::fail(fmt::format("invalid type: {}, expected a string", described(value[index])));
            members[index] = value[index].get<std::string>();
        }
        return members;
    }
    if (!value.is_object())
        return fw::fail(fmt::format("invalid type: {}, expected struct {}", described(value), record));
    // Members are checked in field order, so when both are bad the refusal names the first one.
    for (std::size_t index = 0; index < 2; ++index) {
        auto found = value.find(keys[index]);
        if (found == value.end()) return fw::fail(fmt::format("missing field `{}`", keys[index]));
        if (!found->is_string()) return fw::fail(fmt::format("invalid type: {}, expected a string", described(*found)));
        members[index] = found->get<std::string>();
    }
    return members;
}

std::string system_error_text(int error) {
    return std::strerror(error);
}

} // namespace

NativeEntry platform_entry() {
    return &quorv_computer;
}

fw::Result<ComputerScope> ComputerScope::from_json(const fw::json& value) {
    auto [bundle, title] = TRY(two_strings(value, "ComputerScope", "bundle", "title"));
    return ComputerScope{std::move(bundle), std::move(title)};
}

fw::Result<OrbAppearance> OrbAppearance::from_json(const fw::json& value) {
    auto [role, finish] = TRY(two_strings(value, "OrbAppearance", "role", "finish"));
    return OrbAppearance{std::move(role), std::move(finish)};
}

// Consumes the record, moving its strings out. Role and finish are repaired independently: an
// unknown role leaves a good finish alone, and the reverse.
OrbAppearance OrbAppearance::normalized() && {
    OrbAppearance result{std::move(role), std::move(finish)};
    if (std::ranges::find(kOrbRoles, result.role) == kOrbRoles.end()) result.role = kDefaultOrbRole;
    // An empty finish passes, since all_of holds for an empty range, and stays empty as the
    // default. The limit counts bytes, so 40 letters are kept and 41 are cleared.
    const bool finish_valid = result.finish.size() <= kMaxFinishBytes && std::ranges::all_of(result.finish, [](char c) {
                                  return (c >= 'a' && c <= 'z') || c == '-';
                              });
    if (!finish_valid) result.finish.clear();
    return result;
}

bool same_token(std::string_view left, std::string_view right) {
    // Only the length can end the comparison early; for equal lengths each byte pair is XORed and
    // its differing bits gathered, so one mismatch anywhere leaves a nonzero result.
    if (left.size() != right.size()) return false;
    unsigned char difference = 0;
    for (std::size_t index = 0; index < left.size(); ++index)
        difference |= static_cast<unsigned char>(left[index] ^ right[index]);
    // The compiler may not turn the loop into an early return: the result is read only once it has run through.
    asm volatile("" : "+r"(difference));
    return difference == 0;
}

bool within_lifetime(const Session& session, std::chrono::steady_clock::time_point now) {
    // A clock read before the approval (never on a monotonic clock) counts as no time passed.
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - session.approved_at);
    // The cast drops the fraction: 599.999 s becomes 599 and is live, 600.000 s becomes 600 and is
    // not. A negative elapsed time is also below the limit.
    return elapsed < kSessionLifetime;
}

bool valid(const Session& session, std::uint64_t epoch, std::string_view token,
           std::chrono::steady_clock::time_point now) {
    // The counter is compared for equality, so any change to it after approval invalidates the
    // session even if its token and age are still good.
    return same_token(session.token, token) && session.epoch == epoch && within_lifetime(session, now);
}

fw::Result<> origin(const fw::Webview& webview) {
    std::string address = TRY(webview.url());
    auto url = fw::Url::parse(address);
    // The parse test comes first because the origin check dereferences the URL. Failing to read
    // the address returns that error instead of the gate's refusal.
    if (!url || !allowed_origin(webview.label(), *url) || guest_window()) return fw::fail(std::string(kGateRefused));
    return {};
}

fw::Result<fw::json> native(NativeEntry entry, std::string_view operation, const fw::json& payload) {
    std::string operation_text(operation);
    std::string payload_text;
    try {
        payload_text = fw::to_text(payload);
    } catch (...) {
        // A text that is not UTF-8 has no JSON form.
        return fw::fail(std::string(kInvalidNativeInput));
    }
    // The entry point takes C strings, so an embedded NUL would cut the name short and could
    // select another operation. The payload needs no such test, as JSON text escapes NUL.
    if (operation_text.find('\0') != std::string::npos) return fw::fail(std::string(kInvalidNativeInput));
    NativeText reply(entry(operation_text.c_str(), payload_text.c_str()));
    if (!reply) return fw::fail(std::string(kNoNativeResult));
    // Invalid UTF-8 in the reply is replaced before parsing, so a stray byte inside a string does
    // not by itself make the whole reply unreadable.
    auto parsed = fw::parse_json(fw::lossy_utf8(reply.get()));
    reply.reset();
    if (!parsed) return fw::fail(std::string(kInvalidNativeResult));
    if (parsed->is_object()) {
        auto error = parsed->find("error");
        // Only a string "error" counts as failure; an object whose "error" is null or a number is
        // returned as an ordinary result.
        if (error != parsed->end() && error->is_string()) return fw::fail(error->get<std::string>());
    }
    return std::move(*parsed);
}

fw::Result<std::string> new_token() {
    fw::Fd source(::open(std::string(kRandomSource).c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) return fw::fail(system_error_text(errno));
    unsigned char bytes[kTokenBytes];
    std::size_t have = 0;
    // A read may deliver fewer bytes than asked for, so each pass continues at the current offset.
    // An early end of file becomes EIO, since no partly filled buffer may become a token.
    while (have < kTokenBytes) {
        ssize_t got = ::read(source.get(), bytes + have, kTokenBytes - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fw::fail(system_error_text(errno));
        if (got == 0) return fw::fail(system_error_text(EIO));
        have += static_cast<std::size_t>(got);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string token;
    token.reserve(kTokenBytes * 2);
    for (unsigned char byte : bytes) {
        // High half first: byte 0xA7 gives 'a' then '7'. Unsigned bytes keep the shifted index
        // within 0 to 15.
        token.push_back(kDigits[byte >> 4]);
        token.push_back(kDigits[byte & 0x0F]);
    }
    return token;
}

} // namespace q0rv::computer

namespace q0rv {

fw::Result<computer::Session> ComputerState::get(std::string_view token) {
    auto slot = TRY(session.lock(computer::kComputerBusy));
    // The slot is tested for a session before being dereferenced, and the lock is held until the
    // copy is made. Changes to that copy do not reach the stored session, and a later stop does
    // not alter it. An empty slot, wrong token, old counter and expiry all share one refusal.
    if (*slot && computer::valid(**slot, epoch.load(), token, now())) return **slot;
    return fw::fail(std::string(computer::kStoppedOrExpired));
}

} // namespace q0rv
