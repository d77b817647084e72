#pragma once
// The record of one approved computer-use task, its two optional arguments, the session rule, the caller gate and
// the bridge to the platform's computer operations.

#include "framework/call.h"
#include "framework/json.h"
#include "framework/result.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q0rv {
struct ComputerState;
}

namespace q0rv::computer {

inline constexpr std::string_view kGateRefused = "Mac control is available only in the signed-in desktop window.";
inline constexpr std::string_view kComputerBusy = "Computer busy";
inline constexpr std::string_view kStoppedOrExpired = "Mac control stopped or expired. Start a new task.";
inline constexpr std::string_view kOperationInProgress = "Another Mac operation is in progress.";
inline constexpr std::string_view kTaskStopped = "Mac task stopped.";
inline constexpr std::string_view kNoNativeResult = "Native computer service returned no result.";
inline constexpr std::string_view kInvalidNativeResult = "Invalid native result";
inline constexpr std::string_view kInvalidPointerState = "Invalid pointer state.";

// A session is live for fewer than this many whole seconds after its approval.
inline constexpr std::chrono::seconds kSessionLifetime{600};
// 32 random bytes, written as 64 lowercase hexadecimal digits.
inline constexpr std::size_t kTokenBytes = 32;

inline constexpr std::array<std::string_view, 4> kOrbRoles = {"chief", "find", "build", "sell"};
inline constexpr std::string_view kDefaultOrbRole = "chief";
inline constexpr std::size_t kMaxFinishBytes = 40;

// The platform's entry point: operation name and JSON payload in, a reply released with free out.
using NativeEntry = char* (*)(const char* operation, const char* payload);
NativeEntry platform_entry();

// Limits a task to the one window titled `title` of the application `bundle`.
struct ComputerScope {
    std::string bundle;
    std::string title;

    bool operator==(const ComputerScope&) const = default;
    // An object with both members as strings (others ignored), or an array of exactly two strings in field order.
    static fw::Result<ComputerScope> from_json(const fw::json& value);
};

struct OrbAppearance {
    std::string role;
    // The orb's surface finish; empty for the default.
    std::string finish;

    bool operator==(const OrbAppearance&) const = default;
    static fw::Result<OrbAppearance> from_json(const fw::json& value);
    // An unknown role becomes "chief"; a finish that is not 1 to 40 lowercase letters or "-" becomes empty.
    OrbAppearance normalized() &&;
};

struct Session {
    std::string token;
    std::string role;
    OrbAppearance appearance;
    // Bundle identifiers the last observation offered.
    std::vector<std::string> apps;
    std::optional<ComputerScope> scope;
    // The application the last observation named.
    std::optional<std::string> bundle;
    std::chrono::steady_clock::time_point approved_at;
    // The window record of the last observation, or null.
    fw::json window;
    // The stop counter when the task was approved.
    std::uint64_t epoch = 0;
    std::uint64_t observation = 0;
};

// Same length and bytes, in time that does not depend on where they differ.
bool same_token(std::string_view left, std::string_view right);
// Whole seconds since approval, compared with the lifetime: live up to, not at, 600.000 s.
bool within_lifetime(const Session& session, std::chrono::steady_clock::time_point now);
// The session rule: the token, then the stop counter, then the lifetime. Takes no lock.
bool valid(const Session& session, std::uint64_t epoch, std::string_view token,
           std::chrono::steady_clock::time_point now);

// The caller gate: the main window's own interface, outside guest mode.
fw::Result<> origin(const fw::Webview& webview);

// One operation of the platform layer: the reply object, or its "error" text.
fw::Result<fw::json> native(NativeEntry entry, std::string_view operation, const fw::json& payload);

// A fresh token from the system's random source, or the system's error text.
fw::Result<std::string> new_token();

} // namespace q0rv::computer
