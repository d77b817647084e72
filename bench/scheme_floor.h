#pragma once
// The floor of a page call: a plain window and web view of an ephemeral context of their own, whose page is served by
// one custom scheme and calls handlers of other custom schemes with fetch, the way the framework's page script calls
// the program. Handlers answer with `answer`, after reading the whole request body with `read_body` as the framework
// does. Needs an X display and the GLib main loop on this thread.

#include "bench/main_loop.h"

#include <chrono>
#include <cstdint>
#include <gtk/gtk.h>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <webkit2/webkit2.h>

namespace bench_support {

inline constexpr const char* kFloorPageScheme = "barepage";

// Answers as the framework's scheme does: the calling page's origin may read it. Takes the stream.
inline void answer_stream(WebKitURISchemeRequest* request, int status, GInputStream* stream, std::size_t size,
                          std::initializer_list<std::pair<const char*, const char*>> extra_headers) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "barepage://localhost");
    for (const auto& [name, value] : extra_headers)
        soup_message_headers_append(headers, name, value);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// An answer whose body lives as long as the program (a constant).
inline void answer(WebKitURISchemeRequest* request, int status, const char* body, std::size_t size,
                   std::initializer_list<std::pair<const char*, const char*>> extra_headers) {
    answer_stream(request, status, g_memory_input_stream_new_from_data(body, static_cast<gssize>(size), nullptr), size,
                  extra_headers);
}

// True (and answered) when the request is a CORS preflight, which the framework answers the same way.
inline bool answered_preflight(WebKitURISchemeRequest* request) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || g_ascii_strcasecmp(method, "OPTIONS") != 0) return false;
    answer(request, 204, "", 0, {{"Access-Control-Allow-Methods", "POST"}, {"Access-Control-Allow-Headers", "*"}});
    return true;
}

// The whole body, read in the same chunks as the framework reads it.
inline std::vector<std::uint8_t> read_body(WebKitURISchemeRequest* request) {
    std::vector<std::uint8_t> body;
    if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
        std::uint8_t chunk[64 * 1024];
        gssize count;
        while ((count = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr)) > 0)
            body.insert(body.end(), chunk, chunk + count);
        g_object_unref(stream);
    }
    return body;
}

// A JSON answer made for this request: the stream keeps the text until WebKit has read it.
inline void answer_json(WebKitURISchemeRequest* request, std::string body) {
    auto* held = new std::string(std::move(body));
    const std::size_t size = held->size();
    GBytes* bytes = g_bytes_new_with_free_func(
        held->data(), size, [](gpointer text) { delete static_cast<std::string*>(text); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    answer_stream(request, 200, stream, size, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}});
}

class SchemeFloor {
public:
    struct Handler {
        const char* scheme;
        WebKitURISchemeRequestCallback callback;
        gpointer data;
    };

    explicit SchemeFloor(std::initializer_list<Handler> handlers) {
        context_ = webkit_web_context_new_ephemeral();
        webkit_web_context_register_uri_scheme(context_, kFloorPageScheme, on_page, nullptr, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        auto register_scheme = [&](const char* scheme) {
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
            webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        };
        register_scheme(kFloorPageScheme);
        for (const Handler& handler : handlers) {
            webkit_web_context_register_uri_scheme(context_, handler.scheme, handler.callback, handler.data, nullptr);
            register_scheme(handler.scheme);
        }
        window_ = gtk_offscreen_window_new();
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show_all(window_);
        bool loaded = false;
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                         }),
                         &loaded);
        webkit_web_view_load_uri(view_, "barepage://localhost/");
        run_loop_until([&] { return loaded; }, std::chrono::seconds(60));
        g_signal_handlers_disconnect_matched(view_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, &loaded);
    }
    ~SchemeFloor() {
        gtk_widget_destroy(window_);
        g_object_unref(context_);
    }
    SchemeFloor(const SchemeFloor&) = delete;
    SchemeFloor& operator=(const SchemeFloor&) = delete;

    // Runs `body` as an async function in the floor's page; its number, or -1.
    double run(const std::string& body, std::chrono::seconds limit) {
        std::optional<double> number;
        webkit_web_view_call_async_javascript_function(
            view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                *static_cast<std::optional<double>*>(data) = value ? jsc_value_to_double(value) : -1;
                if (value) g_object_unref(value);
            },
            &number);
        run_loop_until([&] { return number.has_value(); }, limit);
        return number.value_or(-1);
    }

    // Runs `body` as an async function in the floor's page; the text it returns, or none.
    std::optional<std::string> text(const std::string& body, std::chrono::seconds limit) {
        std::optional<std::optional<std::string>> text;
        webkit_web_view_call_async_javascript_function(
            view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                auto& out = *static_cast<std::optional<std::optional<std::string>>*>(data);
                out = std::optional<std::string>();
                if (value && jsc_value_is_string(value)) {
                    char* chars = jsc_value_to_string(value);
                    out = std::optional<std::string>(chars);
                    g_free(chars);
                }
                if (value) g_object_unref(value);
            },
            &text);
        run_loop_until([&] { return text.has_value(); }, limit);
        return text.value_or(std::nullopt);
    }

private:
    static void on_page(WebKitURISchemeRequest* request, gpointer) {
        static const char kPage[] = "<!doctype html><p>floor</p>";
        GInputStream* stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
        webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
        g_object_unref(stream);
    }

    WebKitWebContext* context_;
    GtkWidget* window_;
    WebKitWebView* view_;
};

} // namespace bench_support
