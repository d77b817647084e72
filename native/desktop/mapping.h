#pragma once
// The accessibility vocabulary the product speaks ("AXRole", "AXPress", AX error codes) against AT-SPI 2. This is
// the one place where the two meet; docs/accessibility-mapping.md holds the same mapping as a table.

#include <cstdint>
#include <string_view>

namespace native::desktop {

// Error codes of accessibility reads and actions, as the product reports them.
inline constexpr std::int32_t kAxSuccess = 0;
inline constexpr std::int32_t kAxInvalidElement = -25202;
inline constexpr std::int32_t kAxCannotComplete = -25204;
inline constexpr std::int32_t kAxAttributeUnsupported = -25205;
inline constexpr std::int32_t kAxActionUnsupported = -25206;
inline constexpr std::int32_t kAxNoValue = -25212;

// The facts about one AT-SPI element that its role depends on.
struct RoleFacts {
    int atspi_role = 0;      // an AtspiRole value
    int parent_role = 0;     // the parent's AtspiRole; read only for menus
    bool multi_line = false; // the element's state set holds MULTI_LINE
    bool editable = false;   // the element's state set holds EDITABLE
    bool hides_text = false; // shows one character in place of each of its own; read only where may_hide_text
};

// "AXRole" of an element: "AXUnknown" for a role with no counterpart.
std::string_view ax_role(const RoleFacts& facts);
// "AXSubrole": "AXSecureTextField" for password text and for text that hides its characters, "AXToggle" for toggle
// buttons, otherwise empty. It looks at atspi_role and hides_text alone.
std::string_view ax_subrole(const RoleFacts& facts);
// Whether an element of this AtspiRole may hide its text without saying so in its role: a GTK 4 entry whose text is
// not to be seen keeps the role of any entry.
bool may_hide_text(int atspi_role);
// Whether an AtspiRole names a top-level window ("AXWindow").
bool is_window_role(int atspi_role);
// Whether the "AXRole" of an element depends on its parent's role.
bool role_needs_parent(int atspi_role);

// AT-SPI action names that carry out "AXPress", compared without regard to case; the element's first action with
// one of these names is used. Check boxes and checkable buttons of some toolkits offer only "toggle".
inline constexpr std::string_view kPressActionNames[] = {"click", "press", "activate", "toggle"};

} // namespace native::desktop
