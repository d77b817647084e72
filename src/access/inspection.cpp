#include "src/access/inspection.h"

#include "framework/utf8.h"
#include "native/desktop/desktop.h"
#include "native/desktop/applications.h"
#include "native/desktop/mapping.h"
#include "src/access/document_url.h"
#include "src/computer/white_space.h"

#include <algorithm>

namespace q0rv {

namespace {

using native::desktop::AxText;
using native::desktop::kAxSuccess;

constexpr std::string_view kFingerprintSeparator = " \xC2\xB7 "; // space, U+00B7 MIDDLE DOT, space
constexpr std::string_view kFileScheme = "file:";

// The text of an attribute already read: up to its first NUL, valid UTF-8, and empty when it could not be read, is
// not text or would not fit the attribute buffer.
std::string text_value(const AxText& read) {
    if (read.error != kAxSuccess || !read.text) return {};
    std::string_view text = *read.text;
    text = text.substr(0, text.find('\0'));
    if (text.size() + 1 > kAttributeBufferBytes) return {};
    return fw::lossy_utf8(text);
}

struct Walk {
    const Policy& policy;
    const native::desktop::AxBudget& budget;
    fw::json nodes = fw::json::array();
    bool is_protected = false;
    std::uint64_t visited = 0;
    // The budget ended the walk before it saw everything.
    bool out_of_budget = false;
    // The windows among the root's children, for the diagnostics; counted once the walk has listed those children.
    std::optional<std::size_t> root_windows;

    // A menu bar met inside a window, kept with its place until the rest of that window has been walked. On this
    // desktop the menu bar sits inside the window, and closed menus list every item: walked where it stands, it
    // would fill the nodes before the window's own controls. Its path stays its true place, so actions find it.
    struct MenuBar {
        AxElement element;
        std::vector<std::uint64_t> path;
    };
    // The menu bars put off by the window being walked; none outside a window and while those are walked.
    std::vector<MenuBar>* window_menu_bars = nullptr;

    bool budget_spent() {
        if (budget.ran_out()) out_of_budget = true;
        return out_of_budget;
    }

    void visit(const AxElement& element, std::vector<std::uint64_t>& path, bool in_window) {
        std::string role = ax_text(element, "AXRole");
        if (path.size() == 1 && role == "AXWindow") ++*root_windows;
        if (role == "AXMenuBar" && window_menu_bars) {
            // More than the walk could ever visit would only hold memory: the rest is unseen part of the window.
            if (window_menu_bars->size() >= kMaxVisits)
                is_protected = true;
            else
                window_menu_bars->push_back({element, path});
            return;
        }
        bool window_context = in_window || role == "AXWindow";
        // Where the budget stops the walk at the root, the windows below it were not all seen, or the root itself
        // could not be told from a window.
        bool unseen_windows = path.empty();
        if (visited > kMaxVisits - 1 || path.size() > kMaxPathLength || budget_spent()) {
            if (window_context || (out_of_budget && unseen_windows)) is_protected = true;
            return;
        }
        ++visited;
        if (sensitive(element) || !allowed_document(element, policy)) {
            is_protected = true;
            return;
        }
        std::string label = fingerprint(element);
        std::string value = ax_text(element, "AXValue");
        bool editable = is_editable_role(role);
        bool pressable = is_pressable_role(role);
        if (nodes.size() < kMaxNodes && !path.empty() &&
            (editable || pressable || !value.empty() || role == "AXStaticText")) {
            fw::json node = {{"path", path},         {"label", label},
                             {"role", role},         {"value", first_characters(value, kMaxValueCharacters)},
                             {"editable", editable}, {"pressable", pressable}};
            if (editable)
                if (auto selected = ax_selected_text(element))
                    node["selectedText"] = first_characters(*selected, kMaxValueCharacters);
            nodes.push_back(std::move(node));
        }
        Children list = children(element);
        // Inside a window, children that could not be taken may hold protected content.
        if (window_context && list.cut) is_protected = true;
        if (budget_spent() && (window_context || unseen_windows)) is_protected = true;
        if (path.empty() && !budget_spent()) root_windows = 0;
        // A window puts off its own menu bars; a window inside it would put off those inside that one.
        std::vector<MenuBar> menu_bars;
        std::vector<MenuBar>* outer_menu_bars = window_menu_bars;
        if (role == "AXWindow") window_menu_bars = &menu_bars;
        for (std::size_t index = 0; index < list.elements.size(); ++index) {
            if (visited > kMaxVisits - 1 || budget_spent()) {
                if (window_context || (out_of_budget && unseen_windows)) is_protected = true;
                // The root's children the walk does not reach still count. Without budget left they cannot be read
                // now: the root is listed again after the walk, under a bound of its own.
                if (path.empty() && out_of_budget) root_windows.reset();
                if (path.empty() && !out_of_budget)
                    for (std::size_t rest = index; rest < list.elements.size(); ++rest)
                        if (ax_text(list.elements[rest], "AXRole") == "AXWindow") ++*root_windows;
                break;
            }
            path.push_back(index);
            visit(list.elements[index], path, window_context);
            path.pop_back();
        }
        // The rest of the window is done: its menu bars come last, each walked whole where it stands, and the limits
        // cut them like any other part of the window.
        if (role == "AXWindow") {
            window_menu_bars = nullptr;
            for (MenuBar& menu_bar : menu_bars)
                visit(menu_bar.element, menu_bar.path, true);
        }
        window_menu_bars = outer_menu_bars;
    }
};

} // namespace

bool is_editable_role(std::string_view role) {
    return std::ranges::find(kEditableRoles, role) != std::end(kEditableRoles);
}

bool is_pressable_role(std::string_view role) {
    return std::ranges::find(kPressableRoles, role) != std::end(kPressableRoles);
}

std::string ax_string(std::string_view text) {
    std::string copy(text);
    std::erase(copy, '\0');
    return copy;
}

std::string ax_text(const AxElement& element, std::string_view attribute) {
    return text_value(element.text(attribute));
}

std::optional<std::string> ax_selected_text(const AxElement& element) {
    AxText read = element.text("AXSelectedText");
    if (read.error != kAxSuccess || !read.text) return std::nullopt;
    return text_value(read);
}

fw::Result<AxElement> target(std::string_view bundle) {
    if (!quorv_desktop_accessibility_trusted()) return fw::fail(std::string(kNotTrusted));
    std::optional<pid_t> pid = native::desktop::running_process(bundle);
    if (!pid) return fw::fail(std::string(kOpenAppFirst));
    return AxElement::application(*pid);
}

Children children(const AxElement& element) {
    Children result;
    auto add = [&](const AxElement& candidate) {
        if (std::ranges::find(result.elements, candidate) != result.elements.end()) return;
        if (result.elements.size() >= kMaxChildren) {
            result.cut = true;
            return;
        }
        result.elements.push_back(candidate);
    };
    std::vector<std::string_view> lists = {"AXChildren"};
    if (ax_text(element, "AXRole") == "AXApplication") {
        for (std::string_view single : {"AXFocusedWindow", "AXMainWindow"})
            if (auto window = element.element(single)) add(*window);
        lists = {"AXWindows", "AXChildren"};
    }
    for (std::string_view name : lists) {
        auto list = element.list(name, kMaxChildren);
        if (list.error != kAxSuccess) continue;
        if (list.total > list.elements.size()) result.cut = true;
        for (const AxElement& candidate : list.elements)
            add(candidate);
    }
    return result;
}

fw::Result<AxElement> scoped_target(AxElement application, const std::optional<std::string>& title) {
    if (!title) return application;
    // The application's children are read once, each window's role and title once: its focused, main and window
    // lists are only those children again, each read with every child's role and state, and looking a window up
    // that way took an action's time on a busy machine.
    std::optional<AxElement> found;
    for (const AxElement& candidate : application.list("AXChildren", kMaxChildren).elements) {
        if (found && *found == candidate) continue; // listed twice, one window
        if (ax_text(candidate, "AXRole") != "AXWindow" || ax_text(candidate, "AXTitle") != *title) continue;
        if (found) return fw::fail(std::string(kWindowNotUnique));
        found = candidate;
    }
    if (!found) return fw::fail(std::string(kWindowNotAvailable));
    return *found;
}

fw::Result<> validate_scope(std::string_view bundle, const std::string& title) {
    native::desktop::AxBudget budget(kWalkTime, kMaxWalkCalls);
    AxElement application = TRY(target(bundle));
    TRY(scoped_target(std::move(application), title));
    return {};
}

bool sensitive(const AxElement& element) {
    return ax_text(element, "AXSubrole") == "AXSecureTextField";
}

fw::Result<> allowed_document(const AxElement& element, const Policy& policy) {
    AxText read = element.text("AXDocument");
    if (read.error == native::desktop::kAxAttributeUnsupported || read.error == native::desktop::kAxNoValue) return {};
    // A document that is there but cannot be read whole cannot be checked: it counts as hidden.
    if (read.error != kAxSuccess || (read.text && read.text->size() + 1 > kAttributeBufferBytes))
        return fw::fail(std::string(kInvalidDocumentPath));
    std::string document = text_value(read);
    if (!document.starts_with(kFileScheme)) return {};
    std::optional<std::string> path = file_url_path(document);
    if (!path) return fw::fail(std::string(kInvalidDocumentPath));
    TRY(checked_visible_document(*path, policy));
    return {};
}

std::string fingerprint(const AxElement& element) {
    std::string title = ax_text(element, "AXTitle");
    if (title.empty()) title = ax_text(element, "AXDescription");
    return ax_text(element, "AXRole") + std::string(kFingerprintSeparator) + title;
}

fw::Result<fw::json> inspect_scoped(std::string_view bundle, const Policy& policy,
                                    const std::optional<std::string>& title, std::chrono::milliseconds walk_time) {
    std::optional<native::desktop::AxBudget> budget(std::in_place, walk_time, kMaxWalkCalls);
    AxElement application = TRY(target(bundle));
    AxElement root = TRY(scoped_target(application, title));
    std::uint64_t unreadable_before = native::desktop::unreadable_calls();

    Walk walk{policy, *budget};
    std::vector<std::uint64_t> path;
    walk.visit(root.read_in_bulk(kMaxVisits), path, false);
    // An application that did not answer in time, or answered something else than asked, was not seen whole, and an
    // unanswered read cannot tell a window from anything else: the check is incomplete wherever it happened.
    if (native::desktop::unreadable_calls() != unreadable_before) walk.is_protected = true;
    budget.reset();
    native::desktop::AxBudget recheck(kRecheckTime, kMaxRecheckCalls);

    pid_t pid = 0;
    if (root.pid(pid) != kAxSuccess) pid = 0;
    fw::json diagnostics = fw::json::object();
    diagnostics["pid"] = static_cast<std::int32_t>(pid);
    diagnostics["visited"] = walk.visited;
    if (title) {
        // The window must still be there, and still the only one of its title.
        AxElement again = TRY(target(bundle));
        TRY(scoped_target(std::move(again), title));
        diagnostics["windows"] = 1;
    } else {
        auto listed = root.list("AXWindows", std::numeric_limits<std::size_t>::max());
        diagnostics["listedWindows"] = listed.error == kAxSuccess ? listed.total : 0;
        diagnostics["windowsError"] = listed.error;
        // A root the walk stopped at before listing its children is listed here.
        if (!walk.root_windows) {
            walk.root_windows = 0;
            for (const AxElement& child : children(root).elements)
                if (ax_text(child, "AXRole") == "AXWindow") ++*walk.root_windows;
        }
        diagnostics["windows"] = *walk.root_windows;
    }
    fw::json result = fw::json::object();
    result["diagnostics"] = std::move(diagnostics);
    result["limited"] = walk.nodes.size() >= kMaxNodes || walk.out_of_budget;
    result["nodes"] = std::move(walk.nodes);
    result["protected"] = walk.is_protected;
    return result;
}

} // namespace q0rv
