/*
 * Runs scripts in a page's web view and answers small questions about the page, such as its host
 * and whether it still sits in a window. A call packs its arguments into a GVariant dictionary,
 * and the asynchronous answer arrives in on_called, which takes over the heap record made for that
 * call. write_status takes the same path without a callback.
 */
#include "native/browser/site_tools_page.h"

#include "framework/url.h"
#include "native/browser/demo.h"
#include "native/browser/site_tools_dialogs.h"

#include <memory>
#include <webkit2/webkit2.h>

namespace native::browser {

namespace {

// The record stays where it was allocated, because GLib tracks a GWeakRef by its address and it
// must not be copied or moved.
struct Pending {
    std::function<void(bool)> done;
    GWeakRef view;
};

void on_called(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // jsc_value_to_boolean follows JavaScript truthiness, so the string "no" would count as true
    // without the type test before it.
    const bool answered_true = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    GObject* alive = static_cast<GObject*>(g_weak_ref_get(&pending->view));
    g_weak_ref_clear(&pending->view);
    if (!alive) return;
    g_object_unref(alive);
    if (pending->done) pending->done(answered_true);
}

} // namespace

void call_page_function(void* view, const char* body, const std::map<std::string, std::string>& arguments,
                        std::function<void(bool)> done) {
    GVariantBuilder builder;
    // The type is named up front so that an empty map still builds a valid, empty dictionary.
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [name, value] : arguments)
        g_variant_builder_add(&builder, "{sv}", name.c_str(), g_variant_new_string(value.c_str()));
    GVariant* values = g_variant_builder_end(&builder);
    auto* pending = new Pending{std::move(done), {}};
    g_weak_ref_init(&pending->view, view);
    webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), body, -1, values, kToolsWorld, nullptr,
                                                   nullptr, on_called, pending);
}

void write_status(void* view, const std::string& text) {
    // The text travels as an argument, so quotes in it need no escaping.
    call_page_function(view, "document.querySelector('output').textContent = text;", {{"text", text}}, nullptr);
}

std::string page_address(void* view) {
    const char* address = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
    return address ? address : "";
}

std::string page_host(void* view) {
    auto address = fw::Url::parse(page_address(view));
    std::string host = address && address->host ? *address->host : "";
    for (char& c : host)
        c = g_ascii_tolower(c);
    return host;
}

bool page_open(void* view) {
    GtkWidget* widget = GTK_WIDGET(view);
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    // A view without a parent is its own toplevel, and the top of a detached tree need not be a
    // window, so both cases are tested.
    return top != widget && GTK_IS_WINDOW(top) && !gtk_widget_in_destruction(widget);
}

HeldPage::HeldPage(void* view) : view_(g_object_ref(view)) {}

HeldPage::~HeldPage() {
    g_object_unref(view_);
}

void message(void* view, std::string_view title, std::string_view informative) {
    site_tools_dialogs()->alert(view, Alert{std::string(title), std::string(informative), {}, {}});
}

void reload_page(void* view) {
    const auto* html = static_cast<const std::string*>(g_object_get_data(G_OBJECT(view), kDemoHtmlKey));
    if (html)
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html->c_str(), demo_base_address().c_str());
    else
        webkit_web_view_reload(WEBKIT_WEB_VIEW(view));
}

} // namespace native::browser
