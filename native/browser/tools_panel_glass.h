#pragma once
// What the tools panel and the comment bar share as GTK widgets: the glass look and a place over the page.

#include "native/browser/tools_panel_model.h"

#include <functional>
#include <gtk/gtk.h>
#include <string>

namespace native::browser {

// Whether the desktop asks for less transparency: a high-contrast theme is in use.
bool reduce_transparency();

// Applies `css` to `widget` and every widget inside it, and to nothing else.
void style_tree(GtkWidget* widget, const std::string& css);

// Gives `widget` itself (not the widgets inside it) the glass look of glass_css, with corners of `radius` points.
// It ranks above what style_tree gives the same widget, so the glass wins over a control style of the whole tree.
void apply_glass(GtkWidget* widget, double radius, bool bright);

// Places `widget` over `page` in the overlay that holds the page, at the rectangle that `place` gives for the page's
// current width and height (measured from the page's top-left corner), above everything the overlay holds. The
// place follows the page whenever the overlay lays out. False when the page is not in an overlay.
// With `at_least_minimum` the widget never gets less room than it needs (a scroller's bar needs some).
bool place_over_page(GtkWidget* widget, GtkWidget* page, std::function<Rect(double width, double height)> place,
                     bool at_least_minimum = false);

// Takes a placed widget off the page and drops the caller's reference. While the overlay is itself being torn
// down it is left to the overlay, which is walking its children at that moment.
void remove_widget(GtkWidget* widget);

// Points as whole pixels for the toolkit, held to what a window can hold (the model may say anything).
int pixels(double points);
// Stops every handler on `widget` and the widgets inside it that was given `data`.
void disconnect_tree(GtkWidget* widget, gpointer data);

// Puts `control` at `frame` inside `rows`.
void put_control(GtkFixed* rows, GtkWidget* control, const Rect& frame);

} // namespace native::browser
