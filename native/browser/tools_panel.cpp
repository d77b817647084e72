/*
 * Builds a panel from a JSON row model, lays it over a page and reports what the user does with
 * it. brisel_tools_show turns the model's items into GTK controls and hangs a Panel record on the
 * page under kPanelKey, so a page has one panel at a time. Buttons, Enter in the find field,
 * Escape and clicks on the page all go through dispatch, which sends an index, the model's
 * revision and the current field texts to the emit callback. Dropping the record runs
 * destroy_panel, which removes handlers and widgets and then releases the context.
 */
#include "native/browser/tools_panel.h"

#include "native/browser/tools_panel_glass.h"
#include "native/browser/tools_panel_model.h"

#include <fmt/format.h>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <webkit2/webkit2.h>

namespace {

using namespace native::browser;

constexpr const char* kPanelKey = "brisel-tools-panel";
constexpr double kPanelRadiusPoints = 32;
constexpr int kSymbolPixels = 14;

struct Panel;

struct ButtonTag {
    Panel* panel;
    long index;
};

struct Panel {
    GtkWidget* root = nullptr;   // owned: the glass box in the page's overlay
    GtkWidget* window = nullptr; // owned reference: the page's window, whose keys the panel watches
    GtkWidget* page = nullptr;   // the page; the panel goes before it does
    gulong key_handler = 0;
    gulong click_handler = 0;
    bool scrolls = false;
    fw::json revision;
    long find_button = kDismissed;
    // Keyed by the item's index as text, the same key under which the report lists the field's
    // text. The widgets belong to root.
    std::map<std::string, GtkWidget*> fields;
    // Held by pointer, so that a tag's address, which its button's handler keeps, stays valid as
    // the vector grows.
    std::vector<std::unique_ptr<ButtonTag>> tags;
    void* context = nullptr;
    brisel_tools_report emit = nullptr;
    brisel_context_release release = nullptr;
};

std::string field_text(GtkWidget* field) {
    if (GTK_IS_ENTRY(field)) return gtk_entry_get_text(GTK_ENTRY(field));
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string copy(text ? text : "");
    g_free(text);
    return copy;
}

// The panel stays as it is: the interface answers with a new model or hides it.
void dispatch(Panel* panel, long index) {
    // The texts are read at the moment of the report, so it carries what the user has typed so
    // far. The callback may hide or replace the panel, which frees it, so the emit call must stay
    // the last use of the panel, here and in the handlers that call dispatch.
    std::map<std::string, std::string> values;
    for (const auto& [key, field] : panel->fields)
        values[key] = field_text(field);
    const std::string report = tools_report(index, panel->revision, values);
    if (panel->emit) panel->emit(panel->context, report.c_str());
}

void on_button(GtkButton*, gpointer data) {
    auto* tag = static_cast<ButtonTag*>(data);
    dispatch(tag->panel, tag->index);
}

void on_find(GtkEntry*, gpointer data) {
    auto* panel = static_cast<Panel*>(data);
    if (panel->find_button >= 0) dispatch(panel, panel->find_button);
}

// Escape anywhere in the page's window dismisses the panel and goes no further.
gboolean on_window_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    if (event->keyval != GDK_KEY_Escape) return GDK_EVENT_PROPAGATE;
    dispatch(static_cast<Panel*>(data), kDismissed);
    return GDK_EVENT_STOP;
}

// A click on the page outside the panel dismisses it and still reaches the page.
gboolean on_page_click(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (event->type == GDK_BUTTON_PRESS &&
        (event->button == GDK_BUTTON_PRIMARY || event->button == GDK_BUTTON_SECONDARY))
        dispatch(static_cast<Panel*>(data), kDismissed);
    return GDK_EVENT_PROPAGATE;
}

// Rows that fit need no scrolling, so the wheel scrolls the page underneath instead.
gboolean on_panel_scroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
    auto* panel = static_cast<Panel*>(data);
    GdkWindow* target = gtk_widget_get_window(panel->page);
    if (panel->scrolls || !target) return GDK_EVENT_PROPAGATE;
    int origin_x = 0, origin_y = 0;
    gdk_window_get_origin(target, &origin_x, &origin_y);
    GdkEvent* forwarded = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
    // The copied event holds a reference on its window, so the old one is dropped and a new one
    // taken for gdk_event_free to release. The position is then made relative to the page: a
    // pointer at root x 900 over a page window that starts at 300 becomes x 600.
    g_object_unref(forwarded->scroll.window);
    forwarded->scroll.window = GDK_WINDOW(g_object_ref(target));
    forwarded->scroll.x = event->x_root - origin_x;
    forwarded->scroll.y = event->y_root - origin_y;
    gtk_widget_event(panel->page, forwarded);
    gdk_event_free(forwarded);
    return GDK_EVENT_STOP;
}

// Runs as the destroy notice of the page's data. Handlers go before the widgets and the context is
// released last, so that no handler can call emit with a released context.
void destroy_panel(gpointer data) {
    std::unique_ptr<Panel> panel(static_cast<Panel*>(data));
    // An object being disposed drops its handlers by itself, and disconnecting an id that is gone
    // would log a warning, hence the test.
    if (panel->key_handler && g_signal_handler_is_connected(panel->window, panel->key_handler))
        g_signal_handler_disconnect(panel->window, panel->key_handler);
    if (panel->click_handler && g_signal_handler_is_connected(panel->page, panel->click_handler))
        g_signal_handler_disconnect(panel->page, panel->click_handler);
    if (panel->root) {
        // The controls may outlive this record for a moment when the window is being torn down.
        disconnect_tree(panel->root, panel.get());
        // Button handlers carry their tag as data instead of the panel, so the call above does not
        // match them.
        for (const auto& tag : panel->tags)
            disconnect_tree(panel->root, tag.get());
        remove_widget(panel->root);
    }
    if (panel->window) g_object_unref(panel->window);
    if (panel->release) panel->release(panel->context);
}

void set_accessible_name(GtkWidget* widget, const std::string& name) {
    if (AtkObject* accessible = gtk_widget_get_accessible(widget)) atk_object_set_name(accessible, name.c_str());
}

// The desktop's icon of that name, or its symbolic form with dots read as dashes; nothing when the theme has none.
GtkWidget* symbol_image(const std::optional<std::string>& symbol) {
    if (!symbol || symbol->empty()) return nullptr;
    std::string dashed = *symbol;
    for (char& c : dashed)
        if (c == '.') c = '-';
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    // The given name is tried first, then the symbolic form: go.up is looked up as go.up,
    // go-up-symbolic and go-up.
    for (const std::string& name : {*symbol, dashed + "-symbolic", dashed}) {
        if (!gtk_icon_theme_has_icon(theme, name.c_str())) continue;
        GtkWidget* image = gtk_image_new_from_icon_name(name.c_str(), GTK_ICON_SIZE_MENU);
        gtk_image_set_pixel_size(GTK_IMAGE(image), kSymbolPixels);
        return image;
    }
    return nullptr;
}

GtkWidget* make_button(Panel* panel, const ToolsItem& item, GtkWidget* image) {
    GtkWidget* button = gtk_button_new();
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_halign(content, item.inline_title ? GTK_ALIGN_CENTER : GTK_ALIGN_START);
    if (image) gtk_box_pack_start(GTK_BOX(content), image, FALSE, FALSE, 0);
    GtkWidget* title = gtk_label_new(item.text.c_str());
    // An ellipsized label has a small minimum width, so a long title is cut instead of pushing the
    // button beyond its frame.
    gtk_label_set_ellipsize(GTK_LABEL(title), PANGO_ELLIPSIZE_END);
    gtk_box_pack_start(GTK_BOX(content), title, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(button), content);
    gtk_widget_set_sensitive(button, !item.disabled);
    auto& tag = panel->tags.emplace_back(std::make_unique<ButtonTag>(ButtonTag{panel, item.index}));
    g_signal_connect(button, "clicked", G_CALLBACK(on_button), tag.get());
    return button;
}

GtkWidget* make_control(Panel* panel, const ToolsItem& item) {
    switch (item.kind) {
    case ItemKind::symbol:
        return symbol_image(item.symbol);
    case ItemKind::button:
        return make_button(panel, item, symbol_image(item.symbol));
    case ItemKind::input: {
        GtkWidget* entry = gtk_entry_new();
        gtk_entry_set_has_frame(GTK_ENTRY(entry), FALSE);
        // An entry's default width is many characters and would act as a minimum; one character
        // lets the item's frame decide.
        gtk_entry_set_width_chars(GTK_ENTRY(entry), 1);
        gtk_entry_set_text(GTK_ENTRY(entry), item.value.c_str());
        gtk_entry_set_placeholder_text(GTK_ENTRY(entry), item.placeholder.c_str());
        if (item.label == kFindInPageLabel) g_signal_connect(entry, "activate", G_CALLBACK(on_find), panel);
        return entry;
    }
    case ItemKind::textarea: {
        GtkWidget* view = gtk_text_view_new();
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), item.value.c_str(), -1);
        return view;
    }
    case ItemKind::strong:
    case ItemKind::label: {
        GtkWidget* label = gtk_label_new(item.text.c_str());
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_label_set_yalign(GTK_LABEL(label), 0);
        if (item.kind == ItemKind::strong) gtk_style_context_add_class(gtk_widget_get_style_context(label), "strong");
        return label;
    }
    }
    return nullptr;
}

// The controls' own look: the text colour of the panel's brightness, the panel's font size, no frames of their own.
std::string controls_css(bool bright) {
    const char* text = bright ? "rgba(0, 0, 0, 0.85)" : "rgba(255, 255, 255, 0.92)";
    const char* faint = bright ? "rgba(0, 0, 0, 0.3)" : "rgba(255, 255, 255, 0.35)";
    // Placeholder 0 is the text colour, and placeholder 1 serves both as disabled text and as the
    // hover background. Zero minimum sizes and padding leave the size to the request made in
    // put_control, and the cleared backgrounds let the glass show through.
    return fmt::format(
        "label, entry, textview, textview text, button, image {{ color: {0}; }}\n"
        "label, entry, textview, button {{ font-size: 13px; }}\n"
        "label.strong {{ font-weight: 600; }}\n"
        "label:disabled, button:disabled label {{ color: {1}; }}\n"
        "entry, textview, textview text, viewport, scrolledwindow, button {{ background: none; border: none; "
        "box-shadow: none; }}\n"
        "entry, button {{ min-height: 0; min-width: 0; padding: 0; }}\n"
        "button:hover {{ background-color: {1}; }}\n",
        text, faint);
}

void load_rows(Panel* panel, const ToolsModel& model) {
    GtkWidget* rows = gtk_fixed_new();
    gtk_widget_set_size_request(rows, std::max(0, pixels(model.frame.width)), std::max(0, pixels(model.rows_height())));
    std::vector<GtkWidget*> controls;
    for (const ToolsItem& item : model.items) {
        GtkWidget* control = make_control(panel, item);
        // A null is kept too, so that a position in controls equals the position in model.items,
        // which the field lookup below relies on.
        controls.push_back(control);
        if (!control) continue;
        if (item.kind != ItemKind::symbol) set_accessible_name(control, item.label);
        put_control(GTK_FIXED(rows), control, item.kind == ItemKind::symbol ? item.frame : control_frame(item));
    }
    // Both field kinds always yield a widget in make_control, so no null is stored here.
    for (const auto& [key, position] : field_items(model.items))
        panel->fields[key] = controls[position];
    panel->find_button = find_button_index(model.items);

    panel->scrolls = model.scrolls();
    if (panel->scrolls) {
        GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
        gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller), TRUE);
        gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_NONE);
        gtk_container_add(GTK_CONTAINER(scroller), rows);
        gtk_container_add(GTK_CONTAINER(panel->root), scroller);
    } else {
        gtk_container_add(GTK_CONTAINER(panel->root), rows);
    }
}

} // namespace

extern "C" void brisel_tools_show(void* view, const char* model_text, void* context, brisel_tools_report emit,
                                  brisel_context_release release) {
    GtkWidget* page = GTK_WIDGET(view);
    GtkWidget* window = gtk_widget_get_toplevel(page);
    std::optional<ToolsModel> model = read_tools_model(model_text ? model_text : "");
    // Tested before the old panel is hidden, so a refused call leaves that one in place. The
    // context is released here because no Panel exists yet to own it.
    if (!model || !GTK_IS_WINDOW(window) || !GTK_IS_OVERLAY(gtk_widget_get_parent(page))) {
        if (release) release(context);
        return;
    }
    brisel_tools_hide(view);

    auto panel = std::make_unique<Panel>();
    panel->page = page;
    panel->window = GTK_WIDGET(g_object_ref(window));
    panel->revision = model->revision;
    panel->context = context;
    panel->emit = emit;
    panel->release = release;
    // Sinking the floating reference makes it the panel's own, which remove_widget later gives
    // back.
    panel->root = GTK_WIDGET(g_object_ref_sink(gtk_event_box_new()));
    gtk_widget_add_events(panel->root, GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK);
    set_accessible_name(panel->root, model->title);
    load_rows(panel.get(), *model);
    // Styled after load_rows, since the walk reaches only widgets that exist already.
    style_tree(panel->root, controls_css(model->bright));
    apply_glass(panel->root, kPanelRadiusPoints, model->bright);

    g_signal_connect(panel->root, "scroll-event", G_CALLBACK(on_panel_scroll), panel.get());
    const Rect frame = model->frame;
    // The rectangle comes from the model and ignores the page's size. A scrolling panel may not
    // shrink below what its scroller needs.
    place_over_page(
        panel->root, page, [frame](double, double) { return frame; }, panel->scrolls);
    gtk_widget_show_all(panel->root);
    // GTK runs this handler before the window's own key handling, so Escape is caught even while a
    // field of the panel has the focus.
    panel->key_handler = g_signal_connect(window, "key-press-event", G_CALLBACK(on_window_key), panel.get());
    panel->click_handler = g_signal_connect(page, "button-press-event", G_CALLBACK(on_page_click), panel.get());
    // panel.release() hands the record over to the page, whereas panel->release is the callback
    // for the context. From here on destroy_panel frees the record.
    g_object_set_data_full(G_OBJECT(page), kPanelKey, panel.release(), destroy_panel);
}

extern "C" void brisel_tools_hide(void* view) {
    g_object_set_data(G_OBJECT(view), kPanelKey, nullptr);
}
