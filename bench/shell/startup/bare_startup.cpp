// The floor of start-up: a bare GTK window with one WebKitGTK web view that loads the interface's start page from a
// custom scheme answering from the same embedded files (plain Brotli decompression of each). Prints the monotonic
// clock in nanoseconds on standard output when the page has finished loading, and then quits.

#include "interface_files.h"

#include <brotli/decode.h>
#include <cstdio>
#include <ctime>
#include <gtk/gtk.h>
#include <memory>
#include <string>
#include <string_view>
#include <webkit2/webkit2.h>

namespace {

// Global because on_request is registered without user data. It holds the table for the whole run
// and must be set before the page is loaded.
std::shared_ptr<const fw::AssetTable> files;

// Goes by the ending alone, in lower case: /app.js gives text/javascript, and an ending not listed
// gets the general binary type.
const char* media_type(std::string_view path) {
    if (path.ends_with(".html")) return "text/html";
    if (path.ends_with(".js")) return "text/javascript";
    if (path.ends_with(".css")) return "text/css";
    if (path.ends_with(".svg")) return "image/svg+xml";
    if (path.ends_with(".json")) return "application/json";
    return "application/octet-stream";
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    // The table is searched by exact path with its leading slash, so the bare root has to be
    // turned into the start page's name.
    if (path.empty() || path == "/") path = "/index.html";
    for (const auto& file : files->list()) {
        if (file.path != path) continue;
        auto* content = static_cast<std::uint8_t*>(g_malloc(file.content_size));
        // Goes in as the room in the buffer and comes back as the number of bytes decoded, which
        // is the length used from here on.
        std::size_t size = file.content_size;
        if (BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &size, content) !=
            BROTLI_DECODER_RESULT_SUCCESS)
            break;
        // The stream takes over the buffer and releases it with g_free, the counterpart of the
        // g_malloc above.
        GInputStream* stream = g_memory_input_stream_new_from_data(content, static_cast<gssize>(size), g_free);
        webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), media_type(path));
        // Gives up only this function's reference; WebKit holds its own while it reads.
        g_object_unref(stream);
        return;
    }
    // WebKit waits until a request is finished, so one without content has to be ended with an
    // error.
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s was not found", path.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

} // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    // Comes before the load, as on_request reads the table without checking for null.
    files = q0rv_embedded_files();
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bare", on_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1440, 960);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    // Connected before the load begins, so the event cannot be missed. The plus turns the lambda
    // into the plain function pointer that G_CALLBACK needs.
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         timespec now{};
                         // This clock is common to all processes of the machine, so startup_bench
                         // can subtract the reading it took before the fork: 5,200,000,000 from
                         // 5,650,000,000 is 450 ms.
                         clock_gettime(CLOCK_MONOTONIC, &now);
                         std::printf("%lld\n", static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
                         // Output to a pipe is held back in a buffer; the flush sends the line,
                         // whose newline the runner waits for, before the program shuts down.
                         std::fflush(stdout);
                         gtk_main_quit();
                     }),
                     nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    // The view is a child of the window and goes with it.
    gtk_widget_destroy(window);
    return 0;
}
