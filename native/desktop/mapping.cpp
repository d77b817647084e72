/*
 * Translates AT-SPI roles into the AX role and subrole names the product speaks, using constant
 * data and the caller's facts alone: nothing here asks the accessibility bus or keeps state. Roles
 * whose name varies with state or parent are decided in a switch, the others in a flat table. Two
 * predicates tell a caller which extra facts matter for a role, so they belong before the
 * RoleFacts is filled and passed on.
 */
#include "native/desktop/mapping.h"

#include <atspi/atspi-constants.h>

namespace native::desktop {

namespace {

// The views point at string literals, so what ax_role returns stays valid for the life of the
// process.
struct RoleName {
    AtspiRole role;
    std::string_view ax;
};

// Roles whose name does not depend on state or parent.
constexpr RoleName kRoles[] = {
    {ATSPI_ROLE_APPLICATION, "AXApplication"},
    {ATSPI_ROLE_FRAME, "AXWindow"},
    {ATSPI_ROLE_WINDOW, "AXWindow"},
    {ATSPI_ROLE_DIALOG, "AXWindow"},
    {ATSPI_ROLE_ALERT, "AXWindow"},
    {ATSPI_ROLE_FILE_CHOOSER, "AXWindow"},
    {ATSPI_ROLE_COLOR_CHOOSER, "AXWindow"},
    {ATSPI_ROLE_PUSH_BUTTON, "AXButton"},
    {ATSPI_ROLE_PUSH_BUTTON_MENU, "AXPopUpButton"},
    {ATSPI_ROLE_TOGGLE_BUTTON, "AXCheckBox"},
    {ATSPI_ROLE_CHECK_BOX, "AXCheckBox"},
    {ATSPI_ROLE_RADIO_BUTTON, "AXRadioButton"},
    {ATSPI_ROLE_PAGE_TAB, "AXRadioButton"},
    {ATSPI_ROLE_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_CHECK_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_RADIO_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_TEAROFF_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_MENU_BAR, "AXMenuBar"},
    {ATSPI_ROLE_POPUP_MENU, "AXMenu"},
    {ATSPI_ROLE_LINK, "AXLink"},
    {ATSPI_ROLE_ENTRY, "AXTextField"},
    {ATSPI_ROLE_PASSWORD_TEXT, "AXTextField"},
    {ATSPI_ROLE_LABEL, "AXStaticText"},
    {ATSPI_ROLE_STATIC, "AXStaticText"},
    {ATSPI_ROLE_CAPTION, "AXStaticText"},
    {ATSPI_ROLE_HEADING, "AXHeading"},
    {ATSPI_ROLE_PANEL, "AXGroup"},
    {ATSPI_ROLE_FILLER, "AXGroup"},
    {ATSPI_ROLE_GROUPING, "AXGroup"},
    {ATSPI_ROLE_SECTION, "AXGroup"},
    {ATSPI_ROLE_FORM, "AXGroup"},
    {ATSPI_ROLE_VIEWPORT, "AXGroup"},
    {ATSPI_ROLE_LIST_ITEM, "AXGroup"},
    {ATSPI_ROLE_STATUS_BAR, "AXGroup"},
    {ATSPI_ROLE_DOCUMENT_FRAME, "AXGroup"},
    {ATSPI_ROLE_DOCUMENT_TEXT, "AXGroup"},
    {ATSPI_ROLE_DOCUMENT_WEB, "AXWebArea"},
    {ATSPI_ROLE_SCROLL_PANE, "AXScrollArea"},
    {ATSPI_ROLE_SCROLL_BAR, "AXScrollBar"},
    {ATSPI_ROLE_SPLIT_PANE, "AXSplitGroup"},
    {ATSPI_ROLE_TOOL_BAR, "AXToolbar"},
    {ATSPI_ROLE_TABLE, "AXTable"},
    {ATSPI_ROLE_TREE_TABLE, "AXOutline"},
    {ATSPI_ROLE_TREE, "AXOutline"},
    {ATSPI_ROLE_TABLE_ROW, "AXRow"},
    {ATSPI_ROLE_TABLE_CELL, "AXCell"},
    {ATSPI_ROLE_LIST, "AXList"},
    {ATSPI_ROLE_LIST_BOX, "AXList"},
    {ATSPI_ROLE_PAGE_TAB_LIST, "AXTabGroup"},
    {ATSPI_ROLE_SLIDER, "AXSlider"},
    {ATSPI_ROLE_SPIN_BUTTON, "AXIncrementor"},
    {ATSPI_ROLE_PROGRESS_BAR, "AXProgressIndicator"},
    {ATSPI_ROLE_IMAGE, "AXImage"},
    {ATSPI_ROLE_ICON, "AXImage"},
    {ATSPI_ROLE_TOOL_TIP, "AXHelpTag"},
};

} // namespace

// The switch runs before the table, so a row added to kRoles for one of its three roles would have
// no effect.
std::string_view ax_role(const RoleFacts& facts) {
    switch (facts.atspi_role) {
    case ATSPI_ROLE_TEXT:
        return facts.multi_line ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_COMBO_BOX:
        return facts.editable ? "AXComboBox" : "AXPopUpButton";
    // With parent_role left at 0, a menu on the menu bar comes out as "AXMenuItem".
    case ATSPI_ROLE_MENU:
        // A menu that opens from the menu bar is that bar's item; one inside a menu is an item of that menu.
        return facts.parent_role == ATSPI_ROLE_MENU_BAR ? "AXMenuBarItem" : "AXMenuItem";
    default:
        break;
    }
    for (const RoleName& entry : kRoles)
        if (entry.role == facts.atspi_role) return entry.ax;
    return "AXUnknown";
}

// Hidden text is tested first and for whatever role is given: an ATSPI_ROLE_ENTRY with hides_text
// set keeps the role "AXTextField" and gains "AXSecureTextField" here.
std::string_view ax_subrole(const RoleFacts& facts) {
    if (facts.atspi_role == ATSPI_ROLE_PASSWORD_TEXT || facts.hides_text) return "AXSecureTextField";
    if (facts.atspi_role == ATSPI_ROLE_TOGGLE_BUTTON) return "AXToggle";
    return {};
}

// These are the same six roles that kRoles maps to "AXWindow"; a change to one list needs the same
// change in the other.
bool is_window_role(int atspi_role) {
    switch (atspi_role) {
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_ALERT:
    case ATSPI_ROLE_FILE_CHOOSER:
    case ATSPI_ROLE_COLOR_CHOOSER:
        return true;
    default:
        return false;
    }
}

// Password text is left out because its role alone already settles the subrole.
bool may_hide_text(int atspi_role) {
    return atspi_role == ATSPI_ROLE_TEXT || atspi_role == ATSPI_ROLE_ENTRY;
}

// Has to cover every role for which ax_role reads parent_role.
bool role_needs_parent(int atspi_role) {
    return atspi_role == ATSPI_ROLE_MENU;
}

} // namespace native::desktop
