/*
 * Builds the comment bar from GTK widgets, hangs it over a page and passes what the user does to a
 * callback as a short word plus text. brisel_comment_show creates one Bar record, wires the raw
 * record pointer into the signal handlers and the placement function, then gives ownership to the
 * page as object data. Typing switches the send button, and submitting, Escape and the orb end in
 * report. Hiding, showing again or destroying the page clears that data, which runs destroy_bar
 * and so ends the record and its context.
 */
#include "native/browser/comment_bar.h"

#include "native/browser/comment_bar_layout.h"
#include "native/browser/tools_panel_glass.h"

#include <fmt/format.h>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace native::browser;

// Name of the page's object data that holds the Bar. One key means one bar per page, and clearing
// it is what destroys the bar.
constexpr const char* kBarKey = "brisel-comment-bar";
constexpr double kBarRadiusPoints = 22;
constexpr double kDictationDiameter = 36;
constexpr double kSendDiameter = 42;
// The picture is decoded at this size. Half of it is the 15px corner radius written out in
// kOrbCss, so the two change together.
constexpr int kOrbPixels = 30;
constexpr int kControlSymbolPixels = 16;

constexpr const char* kPlaceholder = "Add a comment…";
constexpr const char* kFieldLabel = "Annotation comment";
constexpr const char* kDictateLabel = "Dictate comment";
constexpr const char* kSendLabel = "Send comment to Veriz";
constexpr const char* kOrbTip = "Choose another point";
constexpr const char* kOrbLabel = "Choose another point with Veriz";

// State of one bar. Only root carries a reference of its own; the other widgets are borrowed from
// the containers that hold them.
struct Bar {
    GtkWidget* root = nullptr; // owned: the glass box in the page's overlay
    GtkWidget* rows = nullptr;
    GtkWidget* orb = nullptr;
    GtkWidget* field = nullptr;
    GtkWidget* dictation = nullptr;
    GtkWidget* send = nullptr;
    double anchor_x = 0, anchor_y = 0;
    // Width of the last layout. The initial -1 matches no real width, so the first lay_out does
    // its work.
    double laid_out_width = -1;
    void* context = nullptr;
    brisel_comment_report emit = nullptr;
    brisel_context_release release = nullptr;
};

// The text pointer is valid only during the call. Callers use the record no further after
// reporting, so the callback may hide the bar, which frees it.
void report(Bar* bar, const char* kind, const std::string& text = {}) {
    if (bar->emit) bar->emit(bar->context, kind, text.c_str());
}

// The control must already be a child of rows, since gtk_fixed_move only moves existing children.
// Fractions are cut off: an x of 10.8 becomes 10.
void move_control(Bar* bar, GtkWidget* control, const Rect& frame) {
    gtk_widget_set_size_request(control, static_cast<int>(frame.width), static_cast<int>(frame.height));
    gtk_fixed_move(GTK_FIXED(bar->rows), control, static_cast<int>(frame.x), static_cast<int>(frame.y));
}

// The controls follow the bar's width, which follows the page's.
void lay_out(Bar* bar, double width) {
    // Placement may ask again with an unchanged width; returning here avoids needless new size
    // requests. The orb is absent below because it keeps the place it was given at creation.
    if (width == bar->laid_out_width) return;
    bar->laid_out_width = width;
    const BarLayout layout = comment_bar_layout(width);
    gtk_widget_set_size_request(bar->rows, static_cast<int>(width), static_cast<int>(kBarHeightPoints));
    move_control(bar, bar->field, layout.field);
    move_control(bar, bar->dictation, layout.dictation);
    move_control(bar, bar->send, layout.send);
}

// Enables the send button just when sendable_comment accepts the text, which also re-arms it after
// a submission.
void on_text_changed(GtkEditable*, gpointer data) {
    auto* bar = static_cast<Bar*>(data);
    gtk_widget_set_sensitive(bar->send, sendable_comment(gtk_entry_get_text(GTK_ENTRY(bar->field))).has_value());
}

// Sends once per edit: the send button stays disabled until the text changes again.
void submit(Bar* bar) {
    auto comment = sendable_comment(gtk_entry_get_text(GTK_ENTRY(bar->field)));
    // Enter in the field arrives here even while the button is disabled, so the button's state is
    // checked too; otherwise a second Enter would send the same comment again.
    if (!comment || !gtk_widget_get_sensitive(bar->send)) return;
    gtk_widget_set_sensitive(bar->send, FALSE);
    report(bar, "send", *comment);
}

void on_submit(GtkWidget*, gpointer data) {
    submit(static_cast<Bar*>(data));
}

gboolean on_field_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    // Other keys go on to the entry for normal editing; Escape stops here, so nothing further
    // handles it.
    if (event->keyval != GDK_KEY_Escape) return GDK_EVENT_PROPAGATE;
    report(static_cast<Bar*>(data), "cancel");
    return GDK_EVENT_STOP;
}

void on_retarget(GtkButton*, gpointer data) {
    report(static_cast<Bar*>(data), "retarget");
}

// Linux desktops have no standard dictation service to hand the field to: the bell says it did not start.
void on_dictate(GtkButton*, gpointer data) {
    auto* bar = static_cast<Bar*>(data);
    gtk_widget_grab_focus(bar->field);
    gtk_widget_error_bell(bar->field);
}

// Runs as the destroy notification of the page's data. The context is released last, after the
// handlers that could report with it are disconnected.
void destroy_bar(gpointer data) {
    std::unique_ptr<Bar> bar(static_cast<Bar*>(data));
    if (bar->root) {
        // The controls may outlive this record for a moment when the window is being torn down.
        disconnect_tree(bar->root, bar.get());
        remove_widget(bar->root);
    }
    if (bar->release) bar->release(bar->context);
}

// The button has no text, so the label serves as both tooltip and accessible name. The image is
// forced visible because GTK settings can hide images in buttons.
GtkWidget* symbol_button(const char* icon, const char* label) {
    GtkWidget* image = gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
    gtk_image_set_pixel_size(GTK_IMAGE(image), kControlSymbolPixels);
    GtkWidget* button = gtk_button_new();
    gtk_button_set_image(GTK_BUTTON(button), image);
    gtk_button_set_always_show_image(GTK_BUTTON(button), TRUE);
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    gtk_widget_set_tooltip_text(button, label);
    if (AtkObject* accessible = gtk_widget_get_accessible(button)) atk_object_set_name(accessible, label);
    return button;
}

// A round glass button: a faint fill, a thin bright rim, a soft blue shadow and a tinted symbol.
std::string glass_control_css(bool bright, double diameter) {
    // Half the diameter as radius makes the button round: 36 gives 18px, 42 gives 21px. Zero
    // minimum sizes keep the theme from stretching it. Doubled braces are literal braces to fmt.
    return fmt::format("button {{ border-radius: {:g}px; border: 1px solid {}; background: none; background-color: {}; "
                       "box-shadow: 0 1px 5px {}; color: {}; padding: 0; min-height: 0; min-width: 0; }}\n"
                       "button:disabled {{ opacity: 0.5; }}\n"
                       "button image {{ color: {}; }}\n",
                       diameter / 2, rgba(1, 1, 1, bright ? 0.76 : 0.42),
                       bright ? rgba(1, 1, 1, 0.2) : rgba(0.28, 0.36, 0.48, 0.48), rgba(0.12, 0.27, 0.48, 0.24 * 0.8),
                       bright ? rgba(0.08, 0.17, 0.29, 1) : rgba(1, 1, 1, 1),
                       bright ? rgba(0.08, 0.17, 0.29, 1) : rgba(1, 1, 1, 1));
}

// The orb breathes: a slow, endless swell of its picture.
constexpr const char* kOrbCss = "@keyframes q0rv-chief-orb-breath { from { -gtk-icon-transform: scale(0.96); } "
                                "to { -gtk-icon-transform: scale(1.035); } }\n"
                                "button { border-radius: 15px; background: none; border: none; padding: 0; "
                                "min-height: 0; min-width: 0; box-shadow: 0 1px 6px rgba(25%, 49%, 100%, 0.29); }\n"
                                "image { animation: q0rv-chief-orb-breath 2.2s ease-in-out infinite alternate; }\n";

// Returns null for empty or undecodable bytes, which leaves the orb button without a picture but
// still working.
GtkWidget* orb_image(const std::vector<std::uint8_t>& png) {
    if (png.empty()) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // Must precede the first write, because the loader applies the size while decoding.
    gdk_pixbuf_loader_set_size(loader, kOrbPixels, kOrbPixels);
    GtkWidget* image = nullptr;
    const bool read = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    // The loader has to be closed before its last reference goes, even after a failed write, so
    // close is called first and the write's result tested second. The image takes its own
    // reference to the pixbuf, which the loader owns.
    if (gdk_pixbuf_loader_close(loader, nullptr) && read)
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) image = gtk_image_new_from_pixbuf(pixbuf);
    g_object_unref(loader);
    return image;
}

GtkWidget* make_orb(Bar* bar, const std::vector<std::uint8_t>& png) {
    GtkWidget* button = gtk_button_new();
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    gtk_widget_set_tooltip_text(button, kOrbTip);
    if (AtkObject* accessible = gtk_widget_get_accessible(button)) atk_object_set_name(accessible, kOrbLabel);
    g_signal_connect(button, "clicked", G_CALLBACK(on_retarget), bar);
    // Sized from the nominal bar width, not the current one.
    const Rect orb = comment_bar_layout(kBarWidthPoints).orb;
    gtk_widget_set_size_request(button, static_cast<int>(orb.width), static_cast<int>(orb.height));

    if (GtkWidget* image = orb_image(png)) gtk_button_set_image(GTK_BUTTON(button), image);
    gtk_button_set_always_show_image(GTK_BUTTON(button), TRUE);
    style_tree(button, kOrbCss);
    return button;
}

// Dark when the page's own theme is dark.
bool page_is_dark(GtkWidget* page) {
    GdkRGBA text{};
    gtk_style_context_get_color(gtk_widget_get_style_context(page), GTK_STATE_FLAG_NORMAL, &text);
    // Weighs the text colour's brightness: white text gives 1.0, so the page counts as dark; black
    // gives 0, so it counts as bright.
    return 0.299 * text.red + 0.587 * text.green + 0.114 * text.blue > 0.5;
}

} // namespace

extern "C" void brisel_comment_show(void* view, void* context, const uint8_t* orb, size_t orb_length,
                                    brisel_comment_report emit, brisel_context_release release, double anchor_x,
                                    double anchor_y) {
    // Comes first, so the earlier bar's context is released before anything else happens, even if
    // no new bar can be placed.
    brisel_comment_hide(view);
    GtkWidget* page = GTK_WIDGET(view);
    if (!GTK_IS_OVERLAY(gtk_widget_get_parent(page))) {
        if (release) release(context);
        return;
    }
    auto bar = std::make_unique<Bar>();
    bar->context = context;
    bar->emit = emit;
    bar->release = release;
    bar->anchor_x = anchor_x;
    bar->anchor_y = anchor_y;
    // A null picture pointer counts as empty whatever length comes with it.
    const std::vector<std::uint8_t> png(orb, orb + (orb ? orb_length : 0));

    const bool bright = !page_is_dark(page);
    // Sinking the floating reference keeps root valid for destroy_bar even if its parent has
    // already let go of it.
    bar->root = GTK_WIDGET(g_object_ref_sink(gtk_event_box_new()));
    bar->rows = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(bar->root), bar->rows);

    const BarLayout layout = comment_bar_layout(kBarWidthPoints);
    bar->orb = make_orb(bar.get(), png);
    gtk_fixed_put(GTK_FIXED(bar->rows), bar->orb, static_cast<int>(layout.orb.x), static_cast<int>(layout.orb.y));

    bar->field = gtk_entry_new();
    gtk_entry_set_has_frame(GTK_ENTRY(bar->field), FALSE);
    // An entry otherwise asks for a width of many characters, which could exceed the field's share
    // of a narrow bar.
    gtk_entry_set_width_chars(GTK_ENTRY(bar->field), 1);
    gtk_entry_set_placeholder_text(GTK_ENTRY(bar->field), kPlaceholder);
    if (AtkObject* accessible = gtk_widget_get_accessible(bar->field)) atk_object_set_name(accessible, kFieldLabel);
    g_signal_connect(bar->field, "changed", G_CALLBACK(on_text_changed), bar.get());
    g_signal_connect(bar->field, "activate", G_CALLBACK(on_submit), bar.get());
    g_signal_connect(bar->field, "key-press-event", G_CALLBACK(on_field_key), bar.get());
    // The origin is provisional here and for both buttons below; lay_out moves them before the bar
    // is shown.
    gtk_fixed_put(GTK_FIXED(bar->rows), bar->field, 0, 0);
    style_tree(bar->field, fmt::format("entry {{ background: none; border: none; box-shadow: none; min-height: 0; "
                                       "padding: 0; font-size: 15px; font-weight: 500; color: {}; }}\n",
                                       bright ? "rgba(0, 0, 0, 0.85)" : "rgba(255, 255, 255, 0.92)"));

    bar->dictation = symbol_button("audio-input-microphone-symbolic", kDictateLabel);
    g_signal_connect(bar->dictation, "clicked", G_CALLBACK(on_dictate), bar.get());
    style_tree(bar->dictation, glass_control_css(bright, kDictationDiameter));
    gtk_fixed_put(GTK_FIXED(bar->rows), bar->dictation, 0, 0);

    bar->send = symbol_button("go-up-symbolic", kSendLabel);
    g_signal_connect(bar->send, "clicked", G_CALLBACK(on_submit), bar.get());
    style_tree(bar->send, glass_control_css(bright, kSendDiameter));
    // The field starts empty and no "changed" signal has fired yet.
    gtk_widget_set_sensitive(bar->send, FALSE);
    gtk_fixed_put(GTK_FIXED(bar->rows), bar->send, 0, 0);

    apply_glass(bar->root, kBarRadiusPoints, bright);

    // The record lives on the heap, so this pointer stays the same when ownership passes to the
    // page below.
    Bar* placed = bar.get();
    place_over_page(bar->root, page, [placed](double width, double height) {
        const Rect frame = comment_bar_frame(width, height, placed->anchor_x, placed->anchor_y);
        lay_out(placed, frame.width);
        return frame;
    });
    // Lays the controls out for the page's present size at once, without waiting for a placement
    // call; a later one with the same width changes nothing.
    GtkAllocation now{};
    gtk_widget_get_allocation(page, &now);
    lay_out(placed, comment_bar_frame(now.width, now.height, anchor_x, anchor_y).width);
    gtk_widget_show_all(bar->root);
    gtk_widget_grab_focus(bar->field);
    // From here the page owns the record, and destroy_bar runs when the data is cleared, replaced
    // or dropped with the page.
    g_object_set_data_full(G_OBJECT(page), kBarKey, bar.release(), destroy_bar);
}

extern "C" void brisel_comment_hide(void* view) {
    g_object_set_data(G_OBJECT(view), kBarKey, nullptr);
}
