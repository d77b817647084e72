/*
 * Carries out a computer-use task: start asks the user and stores a session, observe records what
 * can be seen, act performs one step on it, pointer updates the orb and stop ends the session.
 * Start, observe and act read their arguments, check the origin and pass the slow work to the
 * blocking pool, where one operation runs at a time. Observe hands out a number that act must send
 * back. Stop does not wait for running work; it raises the epoch and empties the slot, and the
 * running work finds out when it next checks the session.
 */
#include "src/computer/commands.h"

#include "framework/app.h"
#include "framework/args.h"
#include "framework/runtime.h"
#include "native/desktop/desktop.h"
#include "native/desktop/command_readings.h"
#include "src/access/control_action.h"
#include "src/access/inspection.h"
#include "src/access/policy.h"
#include "src/computer/action.h"
#include "src/computer/state.h"
#include "src/computer/white_space.h"
#include "src/shell/consent.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <memory>
#include <utility>

namespace q0rv::computer {

namespace {

constexpr std::array<std::string_view, 6> kPointerStates = {"done",    "error",    "acting",
                                                            "stopped", "planning", "observing"};

// Compares ranges directly because std::isalnum depends on the locale and is undefined for
// negative char values.
bool ascii_alphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// C0 controls, DEL, and the C1 controls U+0080 to U+009F (0xC2 0x80 to 0xC2 0x9F in UTF-8).
bool has_control_character(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20, so
        // without the cast all non-ASCII text would be refused.
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x20 || byte == 0x7F) return true;
        if (byte == 0xC2 && at + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[at + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

fw::Result<Policy> load(const fw::App& app) {
    return load_policy(TRY(policy_path(app)));
}

// Used both inside the job and around the co_await, so an exception reaches the caller as an
// ordinary failure wherever it arose.
fw::Result<fw::json> blocking_failure(const std::exception_ptr& failure) {
    return fw::fail(fw::task_failure_text(failure));
}

// A missing member, a null one and a value that is no object all read as null, so callers need one
// test. The result is a copy and may outlive the object.
fw::json member_or_null(const fw::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? fw::json(nullptr) : *found;
}

// ---- computer_start ----

struct StartRequest {
    std::string role;
    std::string task;
    std::optional<OrbAppearance> appearance;
    std::optional<ComputerScope> scope;
};

fw::Result<fw::json> start_blocking(const fw::App& app, ComputerState& state, StartRequest request) {
    // Held until this function returns, thus also while the consent question is open: another
    // start, observe or act fails meanwhile. computer_stop does not take it.
    auto operation = TRY(state.operation.try_take(kOperationInProgress));
    {
        // The inner block lets go of the session lock before the consent question, since
        // computer_stop needs that lock.
        auto slot = TRY(state.session.lock(kComputerBusy));
        // Only a live session stands in the way. One from an earlier epoch or past its lifetime is
        // overwritten at the end.
        if (*slot && (*slot)->epoch == state.epoch.load() && within_lifetime(**slot, state.now()))
            return fw::fail(std::string(kAnotherTandrel));
    }
    Policy policy = TRY(load(app));
    // The refusals that need no answer from the user come first, so nobody is asked to approve a
    // task that could not start.
    if (!policy.computer) return fw::fail(std::string(kEnableComputerAccess));
    if (request.scope) {
        if (!valid_scope_limits(request.scope->bundle, request.scope->title))
            return fw::fail(std::string(kInvalidScope));
        TRY(app_allowed(request.scope->bundle, policy));
        TRY(q0rv::validate_scope(request.scope->bundle, request.scope->title));
    }
    if (!quorv_desktop_accessibility_trusted()) return fw::fail(std::string(kAllowAccessibility));

    // Read before the question so that a stop during it is noticed. With 4 here and one stop while
    // the question is open, the epoch is 5 afterwards and even a yes ends in kTaskStopped.
    const std::uint64_t epoch = state.epoch.load();
    if (!confirm(kConsentTitle, consent_message(request.role, request.task, request.scope)))
        return fw::fail(std::string(kTaskCancelled));
    if (state.epoch.load() != epoch) return fw::fail(std::string(kTaskStopped));

    std::string token = TRY(new_token());
    // The role is copied here because the session still takes it further down.
    OrbAppearance appearance = request.appearance ? std::move(*request.appearance) : OrbAppearance{request.role, ""};
    appearance = std::move(appearance).normalized();

    auto slot = TRY(state.session.lock(kComputerBusy));
    // Compared again under the lock. computer_stop raises the epoch while holding the same lock,
    // so it cannot slip in between this check and the storing of the session.
    if (state.epoch.load() != epoch) return fw::fail(std::string(kTaskStopped));
    Session session;
    session.token = token;
    session.role = std::move(request.role);
    session.appearance = std::move(appearance);
    session.scope = std::move(request.scope);
    // Taken after the answer, so the time the question stood open is not counted.
    session.approved_at = state.now();
    // Stays null until an observe stores a window; until then act refuses the kinds that need one.
    session.window = nullptr;
    session.epoch = epoch;
    *slot = std::move(session);
    return fw::json{{"processorConsent", kProcessorConsent}, {"token", std::move(token)}};
}

// Built outside the coroutines: g++ 12 mishandles lambdas with captures made inside a co_await expression.
template <class F> auto guarded_job(F work) {
    // The lambda is mutable so that the job of computer_start can move its request out, which
    // makes that job good for a single run.
    return [work = std::move(work)]() mutable -> fw::Result<fw::json> {
        try {
            return work();
        } catch (...) {
            return blocking_failure(std::current_exception());
        }
    };
}

asio::awaitable<fw::Result<fw::json>> computer_start(fw::Call& call) {
    fw::Args args(call);
    StartRequest request;
    request.role = CO_TRY(args.string("role"));
    request.task = CO_TRY(args.string("task"));
    request.appearance = CO_TRY(args.optional_record<OrbAppearance>("appearance"));
    request.scope = CO_TRY(args.optional_record<ComputerScope>("scope"));
    CO_TRY(origin(*call.webview));
    if (!valid_role(request.role) || !valid_task(request.task)) co_return fw::fail(std::string(kChooseRoleAndTask));

    fw::App& app = call.webview->app();
    auto state = app.shared_state<ComputerState>();
    // Everything needed from the call is taken out beforehand, so the job does not refer to it.
    // The app is held by reference and must outlive the job.
    auto job = guarded_job([&app, state, request = std::move(request)]() mutable {
        return start_blocking(app, *state, std::move(request));
    });
    // Exceptions of the work itself are already turned into failures by guarded_job; this catches
    // those raised by handing the job over or waiting for it.
    try {
        co_return co_await app.runtime().blocking(std::move(job));
    } catch (...) {
        co_return blocking_failure(std::current_exception());
    }
}

// ---- computer_observe ----

fw::Result<fw::json> observe_blocking(const fw::App& app, ComputerState& state, const std::string& token,
                                      const std::optional<std::string>& bundle) {
    auto operation = TRY(state.operation.try_take(kOperationInProgress));
    // A copy, so the slow native calls below run without the session lock. The session may end
    // meanwhile, which is why it is checked again before anything is stored.
    const Session seen = TRY(state.get(token));
    Policy policy = TRY(load(app));
    if (!policy.computer) return fw::fail(std::string(kComputerAccessTurnedOff));

    std::optional<std::string> title;
    if (seen.scope) {
        // A session with a scope must name its own bundle in every observe; leaving it out is
        // refused as well.
        if (!bundle || *bundle != seen.scope->bundle) return fw::fail(std::string(kLimitedToWindow));
        title = seen.scope->title;
    }

    fw::json listed = TRY(native(state.native_entry, "apps", fw::json::object()));
    fw::json apps = fw::json::array();
    std::vector<std::string> offered;
    const fw::json listed_apps = member_or_null(listed, "apps");
    if (listed_apps.is_array()) {
        for (const fw::json& entry : listed_apps) {
            // Malformed entries are skipped instead of failing the whole observation.
            if (!entry.is_object()) continue;
            auto entry_bundle = entry.find("bundle");
            if (entry_bundle == entry.end() || !entry_bundle->is_string()) continue;
            const std::string& identifier = entry_bundle->get_ref<const std::string&>();
            // Apps the policy does not allow are left out without an error. What remains is also
            // the list a later "launch" may choose from.
            if (!app_allowed(identifier, policy)) continue;
            // The bundle has a value here, since a session with a scope was refused above without
            // one.
            if (seen.scope && identifier != *bundle) continue;
            offered.push_back(identifier);
            apps.push_back(entry);
        }
    }
    fw::json permissions = TRY(native(state.native_entry, "permissions", fw::json::object()));

    fw::json result = fw::json::object();
    result["apps"] = std::move(apps);
    result["screenRecording"] = member_or_null(permissions, "screen");
    result["controls"] = fw::json::array();
    result["bundle"] = bundle ? fw::json(*bundle) : fw::json(nullptr);

    fw::json window = nullptr;
    if (bundle) {
        // The filter above only shortens the list; this check refuses the request itself.
        TRY(app_allowed(*bundle, policy));
        fw::json inspection = TRY(inspect_scoped(*bundle, policy, title));
        result["diagnostics"] = member_or_null(inspection, "diagnostics");
        result["controls"] = member_or_null(inspection, "nodes");
        result["limited"] = member_or_null(inspection, "limited");
        // No picture is requested for protected content. The window stays null, so later clicks,
        // scrolling and typing are refused by act.
        if (member_or_null(inspection, "protected") == fw::json(true)) {
            result["visualError"] = kProtectedContent;
        } else {
            fw::json payload = {{"bundle", *bundle},
                                {"generation", seen.epoch},
                                {"title", title ? fw::json(*title) : fw::json(nullptr)}};
            auto observed = native(state.native_entry, "observe", payload);
            // A failed picture does not fail the observation: the controls are still returned, the
            // reason goes into "visualError", and the window stays null.
            if (!observed) {
                result["visualError"] = observed.error();
            } else {
                window = member_or_null(*observed, "window");
                result["window"] = window;
                result["image"] = member_or_null(*observed, "image");
                result["textTargets"] = member_or_null(*observed, "textTargets");
            }
        }
    }

    TRY(state.get(token));
    auto slot = TRY(state.session.lock(kComputerBusy));
    // The check above was made without holding on to the lock. Only this one, under the lock that
    // computer_stop also takes, ensures that the result is not written to a session that has
    // ended.
    if (!*slot || !valid(**slot, state.epoch.load(), token, state.now())) return fw::fail(std::string(kTaskStopped));
    Session& live = **slot;
    // The operation flag keeps other observes and acts out, so the number read at the start is
    // still current. From 3 it goes to 4, and an act that still sends 3 is refused.
    live.observation = seen.observation + 1;
    // Without a bundle this clears the previous target, and act then accepts only "launch".
    live.bundle = bundle;
    live.window = std::move(window);
    live.apps = std::move(offered);
    result["observation"] = live.observation;
    return result;
}

asio::awaitable<fw::Result<fw::json>> computer_observe(fw::Call& call) {
    fw::Args args(call);
    std::string token = CO_TRY(args.string("token"));
    std::optional<std::string> bundle = CO_TRY(args.optional_string("bundle"));
    CO_TRY(origin(*call.webview));

    fw::App& app = call.webview->app();
    auto state = app.shared_state<ComputerState>();
    auto job = guarded_job([&app, state, token = std::move(token), bundle = std::move(bundle)]() {
        return observe_blocking(app, *state, token, bundle);
    });
    try {
        co_return co_await app.runtime().blocking(std::move(job));
    } catch (...) {
        co_return blocking_failure(std::current_exception());
    }
}

// ---- computer_act ----

// The policy, read afresh, and the allow rule for the target.
fw::Result<Policy> allowed_policy(const fw::App& app, std::string_view target) {
    Policy policy = TRY(load(app));
    TRY(app_allowed(target, policy));
    return policy;
}

fw::Result<fw::json> act_blocking(const fw::App& app, ComputerState& state, const std::string& token,
                                  std::uint64_t observation, const fw::json& action, const std::string& kind) {
    auto operation = TRY(state.operation.try_take(kOperationInProgress));
    const Session seen = TRY(state.get(token));
    // The number must be the session's current one: after an observe that returned 7, an act with
    // 6 is refused. 0 is refused whatever the session holds.
    if (observation == 0 || observation != seen.observation) return fw::fail(std::string(kObservationChanged));

    std::string target;
    if (kind == "launch") {
        if (seen.scope) return fw::fail(std::string(kScopedLaunch));
        // Read without a test because computer_act has already run validate_action; the same holds
        // for "path" and "expected" below.
        std::string wanted = action.at("bundle").get<std::string>();
        // Only an app offered by the latest observe can be launched, compared exactly.
        if (std::ranges::find(seen.apps, wanted) == seen.apps.end()) return fw::fail(std::string(kSelectObservedApp));
        target = std::move(wanted);
    } else {
        if (!seen.bundle) return fw::fail(std::string(kObserveFirst));
        target = *seen.bundle;
    }
    TRY(allowed_policy(app, target));
    TRY(state.get(token));
    // Read once more after the session check: a change made meanwhile is the one the action obeys.
    Policy policy = TRY(allowed_policy(app, target));
    std::optional<std::string> title;
    if (seen.scope) title = seen.scope->title;

    {
        auto slot = TRY(state.session.lock(kComputerBusy));
        if (!*slot || !valid(**slot, state.epoch.load(), token, state.now())) return fw::fail(std::string(kActStopped));
        // Raised before the action runs, so the number is used up even if the action then fails.
        // An act with 7 leaves 8, and sending 7 again gives kObservationChanged.
        ++(*slot)->observation;
    }

    // The inspection and the input's own checks each make sure that accessibility is trusted and find the target's
    // process: within one action, the first answers stand for both.
    native::desktop::CommandReadings readings;
    if (kind == "launch") {
        TRY(native(state.native_entry, "launch", fw::json{{"bundle", target}}));
    } else if (kind == kPressAction || kind == kSetTextAction) {
        std::vector<std::uint64_t> path;
        for (const fw::json& entry : action.at("path"))
            path.push_back(entry.get<std::uint64_t>());
        const fw::json text = member_or_null(action, "text");
        // validate_action does not look at the text of a "press", so one that is not a string
        // counts as absent here instead of throwing. For "set_text" it is a string by now.
        std::optional<std::string> given = text.is_string() ? std::optional(text.get<std::string>()) : std::nullopt;
        TRY(act_scoped(target, path, action.at("expected").get<std::string>(), kind, given, policy, title));
    } else {
        // The remaining kinds need the window of the latest observe. It is null if that observe
        // named no bundle, met protected content or got no picture.
        if (seen.window.is_null()) return fw::fail(std::string(kObserveUnprotected));
        // Inspected anew because the content may have become protected since the observe.
        fw::json inspection = TRY(inspect_scoped(target, policy, title));
        if (member_or_null(inspection, "protected") == fw::json(true))
            return fw::fail(std::string(kObserveUnprotected));
        fw::json payload = {{"bundle", target},
                            {"generation", seen.epoch},
                            {"step", action},
                            {"title", title ? fw::json(*title) : fw::json(nullptr)},
                            {"window", seen.window}};
        TRY(native(state.native_entry, "act", payload));
    }
    return fw::json{{"action", kind}, {"ok", true}, {"role", seen.role}};
}

asio::awaitable<fw::Result<fw::json>> computer_act(fw::Call& call) {
    fw::Args args(call);
    std::string token = CO_TRY(args.string("token"));
    std::uint64_t observation = CO_TRY(args.u64("observation"));
    fw::json action = CO_TRY(args.any("action"));
    CO_TRY(origin(*call.webview));
    std::string kind = CO_TRY(validate_action(action));

    fw::App& app = call.webview->app();
    auto state = app.shared_state<ComputerState>();
    auto job =
        guarded_job([&app, state, token = std::move(token), observation, action = std::move(action),
                     kind = std::move(kind)]() { return act_blocking(app, *state, token, observation, action, kind); });
    try {
        co_return co_await app.runtime().blocking(std::move(job));
    } catch (...) {
        co_return blocking_failure(std::current_exception());
    }
}

// ---- computer_stop and computer_pointer ----

fw::Result<fw::json> computer_stop(fw::Call& call) {
    fw::Args args(call);
    std::optional<std::string> token = TRY(args.optional_string("token"));
    TRY(origin(*call.webview));
    ComputerState& state = call.webview->app().state<ComputerState>();
    auto slot = TRY(state.session.lock(kComputerBusy));
    // Without a token this stops whatever there is, and even with no session it raises the epoch,
    // which cancels a start still waiting for consent. With a token that does not match, nothing
    // happens and the answer is the same null.
    if (!token || (*slot && same_token((*slot)->token, *token))) {
        // fetch_add returns the old value, so 1 is added to get the new epoch: from 4, the
        // generation sent is 5.
        const std::uint64_t generation = state.epoch.fetch_add(1) + 1;
        slot->reset();
        // The orb hears of the stop at once; its answer changes nothing.
        (void)native(state.native_entry, "pointer", fw::json{{"generation", generation}, {"state", "stopped"}});
        // The key codes typing mapped are let go as soon as no key on them can be unread; the call returns at once.
        (void)native(state.native_entry, "stop", fw::json::object());
    }
    return fw::json(nullptr);
}

fw::Result<fw::json> computer_pointer(fw::Call& call) {
    fw::Args args(call);
    std::string token = TRY(args.string("token"));
    std::string state_name = TRY(args.string("stateName"));
    TRY(origin(*call.webview));
    if (std::ranges::find(kPointerStates, state_name) == kPointerStates.end())
        return fw::fail(std::string(kInvalidPointerState));
    ComputerState& state = call.webview->app().state<ComputerState>();
    // Works on a copy, so the lock is not held during the native call. Unlike in computer_stop, a
    // failure of that call is passed on to the caller.
    Session session = TRY(state.get(token));
    TRY(native(state.native_entry, "pointer",
               fw::json{{"finish", session.appearance.finish},
                        {"generation", session.epoch},
                        {"role", session.appearance.role},
                        {"state", state_name}}));
    return fw::json(nullptr);
}

} // namespace

bool valid_role(std::string_view role) {
    // "mail-helper_2" passes; an empty role or "mail helper" does not.
    return !role.empty() && role.size() <= kMaxRoleBytes &&
           std::ranges::all_of(role, [](char c) { return ascii_alphanumeric(c) || c == '-' || c == '_'; });
}

bool valid_task(std::string_view task) {
    return task.size() <= kMaxTaskBytes && !blank(task);
}

bool valid_scope_limits(std::string_view bundle, std::string_view title) {
    // Unlike a launch bundle, this one needs no dot.
    const bool bundle_valid =
        !bundle.empty() && bundle.size() <= kMaxScopeBundleBytes &&
        std::ranges::all_of(bundle, [](char c) { return ascii_alphanumeric(c) || c == '.' || c == '-' || c == '_'; });
    // The title is shown within one line of the consent message, and a line break in it would
    // split that line.
    return bundle_valid && title.size() <= kMaxScopeTitleBytes && !blank(title) && !has_control_character(title);
}

std::string consent_message(std::string_view role, std::string_view task, const std::optional<ComputerScope>& scope) {
    // The line brings its own leading break, so without a scope it vanishes and leaves no gap.
    // With the title Notes and the bundle a.notes it reads "Only window: Notes (a.notes)".
    std::string scope_line = scope ? fmt::format("\nOnly window: {} ({})", scope->title, scope->bundle) : "";
    return fmt::format("Tandrel: {}\nTask: {}{}\n\n{}", role, task, scope_line, kConsentParagraph);
}

std::vector<CommandRow> commands() {
    // The wrapper must match the handler: the three coroutines go in as AsyncCommand, the two
    // plain functions as SyncCommand.
    return {
        {"computer_start", AsyncCommand(computer_start)}, {"computer_observe", AsyncCommand(computer_observe)},
        {"computer_act", AsyncCommand(computer_act)},     {"computer_pointer", SyncCommand(computer_pointer)},
        {"computer_stop", SyncCommand(computer_stop)},
    };
}

} // namespace q0rv::computer
