#include "tests/support/main_loop.h"

#include <gtk/gtk.h>

namespace testing_support {

GtkWidget* visible_toplevel(const std::function<bool(GtkWidget*)>& matches) {
    GList* toplevels = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    // The last match in GTK's list: a dialog still listed while its successor shows must not be the one answered.
    for (GList* item = toplevels; item; item = item->next) {
        auto* widget = GTK_WIDGET(item->data);
        if (gtk_widget_get_visible(widget) && matches(widget)) found = widget;
    }
    g_list_free(toplevels);
    return found;
}

} // namespace testing_support
