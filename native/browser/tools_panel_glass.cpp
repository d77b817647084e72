/*
 * Lays widgets over a page and gives them their look. place_over_page stores a Placement on the
 * widget and connects on_child_position to the overlay, which works out the widget's rectangle
 * from the page's whenever the overlay lays out. style_tree and apply_glass attach CSS to
 * individual style contexts, the glass one step higher in priority. disconnect_tree and
 * remove_widget serve to take a panel down, in that order.
 */
#include "native/browser/tools_panel_glass.h"

#include <algorithm>
#include <cmath>

namespace native::browser {

namespace {

constexpr const char* kPlacementKey = "brisel-placement";

struct Placement {
    GtkWidget* page;
    std::function<Rect(double, double)> place;
    bool at_least_minimum;
};

// A provider added to one style context does not reach the widgets inside, so the walk adds it to
// each of them. gtk_container_forall also visits internal children, such as a scrolled window's
// bars.
void add_provider(GtkWidget* widget, gpointer provider) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), add_provider, provider);
}

// The overlay asks each child for its place; this answers for one placed widget only.
gboolean on_child_position(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* allocation, gpointer self) {
    // Other children, the page among them, are left to other handlers. This also ends the
    // recursion when the signal is emitted for the page below.
    if (child != self) return FALSE;
    auto* placement = static_cast<Placement*>(g_object_get_data(G_OBJECT(child), kPlacementKey));
    if (!placement) return FALSE;
    GdkRectangle page{};
    gboolean placed = FALSE;
    // The page's place is asked for through the same signal, since its stored allocation may date
    // from the last layout; that allocation serves only when nobody answers. With the page at x
    // 100 and a rectangle at x 20, the widget lands at 120.
    g_signal_emit_by_name(overlay, "get-child-position", placement->page, &page, &placed);
    if (!placed) gtk_widget_get_allocation(placement->page, &page);
    const Rect rect = placement->place(page.width, page.height);
    allocation->x = pixels(page.x + rect.x);
    allocation->y = pixels(page.y + rect.y);
    allocation->width = std::max(1, pixels(rect.width));
    allocation->height = std::max(1, pixels(rect.height));
    if (placement->at_least_minimum) {
        GtkRequisition minimum{};
        gtk_widget_get_preferred_size(child, &minimum, nullptr);
        allocation->width = std::max(allocation->width, minimum.width);
        allocation->height = std::max(allocation->height, minimum.height);
    }
    return TRUE;
}

} // namespace

bool reduce_transparency() {
    gchar* theme = nullptr;
    if (GtkSettings* settings = gtk_settings_get_default()) g_object_get(settings, "gtk-theme-name", &theme, nullptr);
    // A prefix test, so variants such as HighContrastInverse count too.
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

void apply_glass(GtkWidget* widget, double radius, bool bright) {
    GtkCssProvider* glass = gtk_css_provider_new();
    gtk_css_provider_load_from_data(glass, glass_css(radius, bright, reduce_transparency()).c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(glass),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    g_object_unref(glass);
}

bool place_over_page(GtkWidget* widget, GtkWidget* page, std::function<Rect(double, double)> place,
                     bool at_least_minimum) {
    GtkWidget* overlay = gtk_widget_get_parent(page);
    if (!GTK_IS_OVERLAY(overlay)) return false;
    g_object_set_data_full(G_OBJECT(widget), kPlacementKey, new Placement{page, std::move(place), at_least_minimum},
                           [](gpointer data) { delete static_cast<Placement*>(data); });
    // Ends with the widget, so a panel that is gone is never asked about.
    g_signal_connect_object(overlay, "get-child-position", G_CALLBACK(on_child_position), widget, G_CONNECT_DEFAULT);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), widget);
    return true;
}

int pixels(double points) {
    constexpr double kLargest = 32767; // the X protocol's coordinates and sizes are 16-bit
    // Written as a negated comparison so that NaN also ends here and never reaches lround.
    // Otherwise 12.5 becomes 13, -12.5 becomes -13 and 40000 becomes 32767.
    if (!(points > -kLargest)) return static_cast<int>(-kLargest);
    return static_cast<int>(std::lround(std::min(points, kLargest)));
}

void disconnect_tree(GtkWidget* widget, gpointer data) {
    // Matches on the data pointer alone, whatever the signal or callback, so the pointer must
    // belong only to handlers that should stop.
    g_signal_handlers_disconnect_matched(widget, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, data);
    if (!GTK_IS_CONTAINER(widget)) return;
    struct Walk {
        gpointer data;
    } walk{data};
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer w) { disconnect_tree(child, static_cast<Walk*>(w)->data); }, &walk);
}

void remove_widget(GtkWidget* widget) {
    GtkWidget* parent = gtk_widget_get_parent(widget);
    if (!parent || !gtk_widget_in_destruction(parent)) gtk_widget_destroy(widget);
    g_object_unref(widget);
}

void put_control(GtkFixed* rows, GtkWidget* control, const Rect& frame) {
    // GTK reads a size request of -1 as unset, so negative sizes are raised to 0.
    gtk_widget_set_size_request(control, std::max(0, pixels(frame.width)), std::max(0, pixels(frame.height)));
    gtk_fixed_put(rows, control, pixels(frame.x), pixels(frame.y));
}

} // namespace native::browser
