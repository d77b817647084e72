/*
 * Carries out browser-page operations on a WebKitGTK view behind a plain C interface, where a
 * simple operation is a single call into WebKit or GTK. The snapshot takes the longest path: the
 * request is packed on the heap, WebKit answers later with a cairo surface, and that surface is
 * streamed through a file descriptor into a new PNG before the caller's callback runs. Opening a
 * folder needs no view and reports failure as text.
 */
#include "native/browser/page_view.h"

#include "framework/fd.h"
#include "native/support/c_text.h"

#include <cairo.h>
#include <cerrno>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <memory>
#include <string>
#include <webkit2/webkit2.h>

namespace {

// One snapshot request under way, created when the request starts and owned by on_snapshot once
// WebKit answers. The path is a copy because the caller's string is only borrowed for the call.
struct Snapshot {
    std::string path;
    brisel_snapshot_done done;
    void* context;
};

// cairo calls this for each chunk of PNG data. A write may take less than asked, so the loop moves
// on by what was taken: of 8192 bytes with 5000 written, 3192 remain for the next round.
cairo_status_t write_to_fd(void* closure, const unsigned char* data, unsigned int length) {
    const int fd = *static_cast<int*>(closure);
    while (length > 0) {
        const ssize_t written = ::write(fd, data, length);
        if (written < 0 && errno == EINTR) continue;
        // Zero counts as failure too, otherwise a descriptor that takes nothing would keep the
        // loop running forever.
        if (written <= 0) return CAIRO_STATUS_WRITE_ERROR;
        data += written;
        length -= static_cast<unsigned int>(written);
    }
    return CAIRO_STATUS_SUCCESS;
}

bool write_png(cairo_surface_t* surface, const std::string& path) {
    // O_EXCL makes an existing file fail the open, and that return comes before the unlink below,
    // so a file that was already there is neither overwritten nor deleted.
    fw::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file) return false;
    int fd = file.get();
    const bool written = cairo_surface_write_to_png_stream(surface, write_to_fd, &fd) == CAIRO_STATUS_SUCCESS;
    // Closing can report a write error that was held back until then, so its result counts as part
    // of the write.
    const bool closed = file.close() == 0;
    if (!(written && closed)) ::unlink(path.c_str());
    return written && closed;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes the request over, so it is freed after done has run, whether or not there was a
    // picture.
    std::unique_ptr<Snapshot> snapshot(static_cast<Snapshot*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (error) g_error_free(error);
    const bool written = surface && write_png(surface, snapshot->path);
    if (surface) cairo_surface_destroy(surface);
    snapshot->done(snapshot->context, written);
}

void on_data_cleared(GObject* source, GAsyncResult* result, gpointer) {
    webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
}

} // namespace

extern "C" void brisel_view_load(void* view, const char* address) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address);
}

extern "C" void brisel_view_set_visible(void* view, bool visible) {
    if (visible)
        gtk_widget_show(GTK_WIDGET(view));
    else
        gtk_widget_hide(GTK_WIDGET(view));
}

extern "C" void brisel_view_set_zoom(void* view, double factor) {
    webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), factor);
}

extern "C" void brisel_view_reload(void* view) {
    webkit_web_view_reload(WEBKIT_WEB_VIEW(view));
}

extern "C" void brisel_view_print(void* view) {
    WebKitPrintOperation* operation = webkit_print_operation_new(WEBKIT_WEB_VIEW(view));
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    webkit_print_operation_run_dialog(operation, GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr);
    g_object_unref(operation);
}

extern "C" void brisel_view_clear_data(void* view) {
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(WEBKIT_WEB_VIEW(view));
    // A time span of 0 means data of any age.
    webkit_website_data_manager_clear(manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, on_data_cleared, nullptr);
}

extern "C" void brisel_view_evaluate(void* view, const char* script, const char* world) {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script, -1, world, nullptr, nullptr, nullptr, nullptr);
}

extern "C" void brisel_view_snapshot_png(void* view, const char* path, brisel_snapshot_done done, void* context) {
    webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, on_snapshot, new Snapshot{path, done, context});
}

extern "C" void brisel_view_attach(void* view, const char* key, void* data, void (*release)(void*)) {
    g_object_set_data_full(G_OBJECT(view), key, data, release);
}

extern "C" void* brisel_view_attached(void* view, const char* key) {
    return g_object_get_data(G_OBJECT(view), key);
}

extern "C" char* brisel_open_folder(const char* path) {
    GError* error = nullptr;
    // Fails for a path that is not absolute; the error text is then returned without launching
    // anything.
    char* uri = g_filename_to_uri(path, nullptr, &error);
    if (uri) {
        g_app_info_launch_default_for_uri(uri, nullptr, &error);
        g_free(uri);
    }
    if (!error) return nullptr;
    // The text belongs to the GError, so it is copied before the error is freed.
    char* message = native::copy_out(error->message);
    g_error_free(error);
    return message;
}
