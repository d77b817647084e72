#pragma once
// The floor of every walk of another application's accessible tree: libatspi read directly, element by element, of
// the same attributes the inspection reads (role, name, description, states, interfaces, text, selections of
// editable text, document address, children) within the same depth and child limits.

#include "src/access/inspection.h"

#include <atspi/atspi.h>
#include <cstddef>
#include <sys/types.h>

namespace bench_support {

// The roles whose selected text the inspection reads: editable text and combo boxes.
inline bool editable_role(AtspiRole role) {
    return role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_PASSWORD_TEXT ||
           role == ATSPI_ROLE_COMBO_BOX;
}

inline std::size_t atspi_walk(AtspiAccessible* element, std::size_t depth) {
    std::size_t visited = 1;
    GError* error = nullptr;
    auto clear = [&] {
        if (error) g_clear_error(&error);
    };
    AtspiRole role = atspi_accessible_get_role(element, &error);
    clear();
    g_free(atspi_accessible_get_name(element, &error));
    clear();
    g_free(atspi_accessible_get_description(element, &error));
    clear();
    if (AtspiStateSet* states = atspi_accessible_get_state_set(element)) g_object_unref(states);
    if (GArray* interfaces = atspi_accessible_get_interfaces(element)) {
        for (guint index = 0; index < interfaces->len; ++index)
            g_free(g_array_index(interfaces, gchar*, index));
        g_array_free(interfaces, TRUE);
    }
    if (AtspiText* text = atspi_accessible_get_text_iface(element)) {
        gint characters = atspi_text_get_character_count(text, &error);
        clear();
        if (characters > 0) g_free(atspi_text_get_text(text, 0, characters, &error));
        clear();
        if (editable_role(role)) atspi_text_get_n_selections(text, &error);
        clear();
        g_object_unref(text);
    }
    if (AtspiDocument* document = atspi_accessible_get_document_iface(element)) {
        char attribute[] = "DocURL";
        g_free(atspi_document_get_document_attribute_value(document, attribute, &error));
        clear();
        g_object_unref(document);
    }
    if (depth >= q0rv::kMaxPathLength) return visited;
    gint count = atspi_accessible_get_child_count(element, &error);
    clear();
    for (gint index = 0; index < count && index < static_cast<gint>(q0rv::kMaxChildren); ++index) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(element, index, &error);
        clear();
        if (!child) continue;
        visited += atspi_walk(child, depth + 1);
        g_object_unref(child);
    }
    return visited;
}

// The application element of a process on the accessibility bus, or null.
inline AtspiAccessible* atspi_application(pid_t pid) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    AtspiAccessible* found = nullptr;
    gint count = atspi_accessible_get_child_count(desktop, nullptr);
    for (gint index = 0; index < count && !found; ++index) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(desktop, index, nullptr);
        if (child && static_cast<pid_t>(atspi_accessible_get_process_id(child, nullptr)) == pid)
            found = child;
        else if (child)
            g_object_unref(child);
    }
    g_object_unref(desktop);
    return found;
}

} // namespace bench_support
