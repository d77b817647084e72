#pragma once
// ensure_computer_service: makes sure the local computer service answers, by running the gateway script shipped in
// the resources with the installed Node.js. The program itself never talks to the service.

#include "framework/result.h"
#include "src/shell/dispatch.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace q0rv::computer_service {

inline constexpr std::string_view kMainOnly = "Open computers from the desktop app.";
inline constexpr std::string_view kScriptMissing = "The bundled computer service is missing. Reinstall Q0RV.";
inline constexpr std::string_view kLauncherPoisoned = "poisoned lock: another task failed inside";
inline constexpr std::string_view kNoNode = "Install Node.js to run the local computer service.";
inline constexpr std::string_view kGatewayTimedOut =
    "The local computer service did not start in time. Try again, or restart Q0RV.";

inline constexpr std::string_view kGatewayScript = "computer-service/ensure-gateway.mjs";
// Where Node.js is looked for, in this order; the first regular file wins.
inline constexpr std::string_view kNodeLocations[] = {"/opt/homebrew/bin/node", "/usr/local/bin/node", "/usr/bin/node"};
// A gateway that has not exited by then is ended with its whole process group: a hung script must not hold the
// launcher, and every later launch with it, for ever.
inline constexpr std::chrono::milliseconds kGatewayTimeLimit = std::chrono::seconds(120);
// Only the end of the script's standard error is kept: the reason it gives comes last.
inline constexpr std::size_t kMaxErrorBytes = 64 * 1024;

// The first candidate that is a regular file, a symbolic link to one included.
std::optional<std::filesystem::path> find_node(std::span<const std::filesystem::path> candidates);

// Runs `node script` with an empty standard input and waits for it: nothing on exit status 0, else its standard
// error (the last kMaxErrorBytes, decoded leniently, white space trimmed). The system's error text when it cannot
// be started; kGatewayTimedOut when it runs past time_limit.
fw::Result<> run_gateway(const std::filesystem::path& node, const std::filesystem::path& script,
                         std::chrono::milliseconds time_limit);

// The blocking part of the command: one launch at a time under the process-wide launcher lock, Node.js looked up
// among the candidates, then run_gateway.
fw::Result<> ensure_running(const std::filesystem::path& script, std::span<const std::filesystem::path> candidates,
                            std::chrono::milliseconds time_limit);

// The locations the command searches: kNodeLocations unless a test program chose others before its first call.
std::vector<std::filesystem::path> node_locations();
void set_node_locations(std::vector<std::filesystem::path> locations);

std::vector<CommandRow> commands();

} // namespace q0rv::computer_service
