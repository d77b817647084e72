#include "src/access/control_commands.h"

#include "framework/args.h"
#include "src/access/control_action.h"
#include "src/access/inspection.h"
#include "src/access/policy.h"
#include "src/shell/consent.h"

#include <fmt/format.h>

namespace q0rv {

namespace {

constexpr std::string_view kInspectTitle = "Inspect app controls?";
constexpr std::string_view kActionTitle = "Allow this app action?";
constexpr std::string_view kInspectionCancelled = "Inspection cancelled.";
constexpr std::string_view kActionCancelled = "Action cancelled.";
constexpr std::string_view kInvalidAction = "Invalid action";

constexpr std::size_t kMaxActionPathLength = 32;
constexpr std::size_t kMaxActionTextBytes = 4'000;

fw::Result<fw::json> access_inspect(fw::Call& call) {
    fw::Args args(call);
    std::string bundle = TRY(args.string("bundle"));

    AccessCommandStart started = TRY(start_access_command(call));
    TRY(app_allowed(bundle, started.policy));
    std::string message = fmt::format(
        "Allow Q0RV to read accessible controls in {}? The results stay in this app unless you choose to share them.",
        bundle);
    if (!confirm(kInspectTitle, message)) return fw::fail(std::string(kInspectionCancelled));
    return inspect_scoped(bundle, started.policy, std::nullopt);
}

fw::Result<fw::json> access_action(fw::Call& call) {
    fw::Args args(call);
    std::string bundle = TRY(args.string("bundle"));
    std::vector<std::uint64_t> path = TRY(args.indices("path"));
    std::string expected = TRY(args.string("expected"));
    std::string action = TRY(args.string("action"));
    std::optional<std::string> text = TRY(args.optional_string("text"));

    AccessCommandStart started = TRY(start_access_command(call));
    TRY(app_allowed(bundle, started.policy));
    if ((action != kPressAction && action != kSetTextAction) || path.size() > kMaxActionPathLength ||
        (text && text->size() > kMaxActionTextBytes))
        return fw::fail(std::string(kInvalidAction));
    std::string message =
        fmt::format("App: {}\nControl: {}\nAction: {}\n{}", bundle, expected, action, text.value_or(""));
    if (!confirm(kActionTitle, message)) return fw::fail(std::string(kActionCancelled));
    TRY(act_scoped(bundle, path, expected, action, text, started.policy, std::nullopt));
    return fw::json{{"ok", true}};
}

} // namespace

std::vector<CommandRow> control_commands() {
    return {
        {"access_inspect", SyncCommand(access_inspect)},
        {"access_action", SyncCommand(access_action)},
    };
}

} // namespace q0rv
