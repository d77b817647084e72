#include "src/access/control_action.h"

#include "native/desktop/mapping.h"
#include "src/access/inspection.h"

#include <fmt/format.h>

namespace q0rv {

fw::Result<> act_scoped(std::string_view bundle, const std::vector<std::uint64_t>& path, std::string_view expected,
                        std::string_view action, const std::optional<std::string>& text, const Policy& policy,
                        const std::optional<std::string>& title) {
    if (path.empty()) return fw::fail(std::string(kSelectControlFirst));
    // The action can run on the main loop: no application may hold it longer than a walk and a second look.
    std::optional<native::desktop::AxBudget> budget(std::in_place, kWalkTime, kMaxWalkCalls);
    AxElement application = TRY(target(bundle));
    AxElement current = TRY(scoped_target(application, title));

    for (std::uint64_t index : path) {
        TRY(allowed_document(current, policy));
        Children list = children(current);
        if (index >= list.elements.size()) return fw::fail(std::string(kAppChanged));
        current = list.elements[index];
    }
    TRY(allowed_document(current, policy));
    if (sensitive(current)) return fw::fail(std::string(kControlChanged));
    if (fingerprint(current) != expected) return fw::fail(std::string(kControlChanged));

    // The window must still be there, and still the only one of its title, right before the action: the
    // application found first is asked again, and the look and the action have a bound of their own, as the
    // inspection's second look does. A long path walked on a busy machine must not leave them without time, which
    // would answer that a window that is there is not.
    budget.reset();
    native::desktop::AxBudget last_look(kRecheckTime, kMaxRecheckCalls);
    if (title) TRY(scoped_target(application, title));

    std::string role = ax_text(current, "AXRole");
    std::int32_t error = native::desktop::kAxSuccess;
    if (action == kPressAction && is_pressable_role(role)) {
        error = current.perform("AXPress");
    } else if (action == kSetTextAction && is_editable_role(role)) {
        if (!text) return fw::fail(std::string(kEnterTextFirst));
        error = current.set_value("AXValue", ax_string(*text));
    } else {
        return fw::fail(std::string(kActionUnsupported));
    }
    if (error != native::desktop::kAxSuccess)
        return fw::fail(fmt::format("The app declined this action ({}). Inspect it again.", error));
    return {};
}

} // namespace q0rv
