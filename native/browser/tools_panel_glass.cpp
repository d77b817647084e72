#include "native/browser/tools_panel_glass.h"

#include <cmath>

namespace native::browser {

namespace {

constexpr const char* kPlacementKey = "brisel-placement";

struct Placement {
    GtkWidget* page;
    std::function<Rect(double, double)> place;
};

void add_provider(GtkWidget* widget, gpointer provider) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), add_provider, provider);
}

// The overlay asks each child for its place; this answers for one placed widget only.
gboolean on_child_position(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* allocation, gpointer self) {
    if (child != self) return FALSE;
    auto* placement = static_cast<Placement*>(g_object_get_data(G_OBJECT(child), kPlacementKey));
    if (!placement) return FALSE;
    GdkRectangle page{};
    gboolean placed = FALSE;
    g_signal_emit_by_name(overlay, "get-child-position", placement->page, &page, &placed);
    if (!placed) gtk_widget_get_allocation(placement->page, &page);
    const Rect rect = placement->place(page.width, page.height);
    allocation->x = page.x + static_cast<int>(std::lround(rect.x));
    allocation->y = page.y + static_cast<int>(std::lround(rect.y));
    allocation->width = std::max(1, static_cast<int>(std::lround(rect.width)));
    allocation->height = std::max(1, static_cast<int>(std::lround(rect.height)));
    return TRUE;
}

} // namespace

bool reduce_transparency() {
    gchar* theme = nullptr;
    if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-theme-name", &theme, nullptr);
    const bool high_contrast = theme && g_str_has_prefix(theme, "HighContrast");
    g_free(theme);
    return high_contrast;
}

void style_tree(GtkWidget* widget, const std::string& css) {
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    add_provider(widget, provider);
    g_object_unref(provider);
}

bool place_over_page(GtkWidget* widget, GtkWidget* page, std::function<Rect(double, double)> place) {
    GtkWidget* overlay = gtk_widget_get_parent(page);
    if (!GTK_IS_OVERLAY(overlay)) return false;
    g_object_set_data_full(G_OBJECT(widget), kPlacementKey, new Placement{page, std::move(place)},
                           [](gpointer data) { delete static_cast<Placement*>(data); });
    // Ends with the widget, so a panel that is gone is never asked about.
    g_signal_connect_object(overlay, "get-child-position", G_CALLBACK(on_child_position), widget, G_CONNECT_DEFAULT);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), widget);
    return true;
}

void remove_widget(GtkWidget* widget) {
    GtkWidget* parent = gtk_widget_get_parent(widget);
    if (!parent || !gtk_widget_in_destruction(parent)) gtk_widget_destroy(widget);
    g_object_unref(widget);
}

void put_control(GtkFixed* rows, GtkWidget* control, const Rect& frame) {
    gtk_widget_set_size_request(control, static_cast<int>(std::lround(frame.width)),
                                static_cast<int>(std::lround(frame.height)));
    gtk_fixed_put(rows, control, static_cast<int>(std::lround(frame.x)), static_cast<int>(std::lround(frame.y)));
}

} // namespace native::browser
