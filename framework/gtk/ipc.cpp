// Requests from pages: the embedded files under the asset scheme, and command calls under the ipc scheme.

#include "framework/gtk/app_impl.h"
#include "framework/gtk/builtins.h"
#include "framework/main_thread.h"

#include <asio/post.hpp>
#include <charconv>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace fw::gtk {

namespace {

constexpr std::string_view kIpcScheme = "ipc";
constexpr std::string_view kIpcPrefix = "ipc://localhost/";
// A command whose decoded name starts with this goes to run_builtin and is checked against the
// permission table even when a local page calls it.
constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
// From this size on, the arguments of a command that runs as a task are read on a worker, not the main thread.
constexpr std::size_t kArgumentsReadOnWorkerBytes = 64 * 1024;
// Both paths on which a call can wait, behind other calls or for its arguments, refuse with this
// same text.
constexpr std::string_view kCallerGone = "The page that made the call has gone.";

// The user data of a scheme registration. Each registration gets its own heap copy, which WebKit
// destroys through free_route, while the AppImpl behind it is only borrowed and has to outlive the
// callbacks.
struct SchemeRoute {
    AppImpl* app;
};

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<SchemeRoute*>(data)->app->handle_asset(request);
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<SchemeRoute*>(data)->app->handle_ipc(request);
}

void free_route(gpointer data) {
    delete static_cast<SchemeRoute*>(data);
}

// Turns the escaped command name of a URI into the plain one, so "plugin%3Ax" becomes "plugin:x".
// GLib returns null for a malformed escape or an escaped zero byte, and the text is then used as
// it came.
std::string percent_decode(std::string_view text) {
    char* decoded = g_uri_unescape_segment(text.data(), text.data() + text.size(), nullptr);
    if (!decoded) return std::string(text);
    std::string result(decoded);
    g_free(decoded);
    return result;
}

// Answers one command call; safe to call from any thread. On the main thread with no queued work ahead of it (a
// channel message, an event), the call is answered at once, as a bare scheme handler answers, which saves the page
// a turn of the main loop; otherwise the answer takes its turn behind that work, so it never overtakes it.
void finish_call(WebKitURISchemeRequest* request, std::string origin, Result<std::string> result) {
    auto finish = [request, origin = std::move(origin), result = std::move(result)] {
        // A success already carries its body as text, while an error is turned into JSON here. The
        // page tells the two apart by status, 200 or 400, since the content type is the same.
        std::string body = result ? *result : to_text(json(result.error()));
        GBytes* bytes = g_bytes_new(body.data(), body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
        webkit_uri_scheme_response_set_status(response, result ? 200 : 400, nullptr);
        webkit_uri_scheme_response_set_content_type(response, "application/json");
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        // The page and the ipc scheme are different origins, so the page can read the answer only
        // if its own origin is named here. A request without an Origin header gets the wildcard.
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.empty() ? "*" : origin.c_str());
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
        g_object_unref(request);
    };
    // The order of the test matters: off the main thread the queue is not asked about at all, and
    // the answer is always posted. WebKit's request objects are thus touched only on the main
    // thread.
    if (on_main_thread() && main_queue_empty())
        finish();
    else
        run_on_main(std::move(finish));
}

// Answers an OPTIONS request with status 204 and an empty body. It finishes within the scheme
// callback, so unlike finish_call it neither needs nor releases an extra reference. The command is
// not looked at; that happens when the actual call arrives.
void finish_preflight(WebKitURISchemeRequest* request, const std::string& origin) {
    GInputStream* stream = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 0);
    webkit_uri_scheme_response_set_status(response, 204, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.empty() ? "*" : origin.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "*");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// Reads the whole body synchronously, in chunks of up to 64 KiB. A request without a body stream
// gives an empty vector, not an error. The stream is owned here, so each way out after the null
// check has to release it.
Result<std::vector<std::uint8_t>> read_body(WebKitURISchemeRequest* request, std::size_t limit) {
    std::vector<std::uint8_t> bytes;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return bytes;
    std::uint8_t chunk[64 * 1024];
    while (true) {
        GError* error = nullptr;
        gssize count = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, &error);
        if (count < 0) {
            std::string message = error ? error->message : "The request body could not be read.";
            g_clear_error(&error);
            g_object_unref(stream);
            return fail(message);
        }
        if (count == 0) break;
        // Tested before the chunk is appended, so the buffer never grows past the limit, and a
        // body of exactly the limit passes. With a limit of 100000, a chunk of 65536 fits, but
        // 34465 more would make 100001 and is refused.
        if (bytes.size() + static_cast<std::size_t>(count) > limit) {
            g_object_unref(stream);
            return fail("The request body is too large.");
        }
        bytes.insert(bytes.end(), chunk, chunk + count);
    }
    g_object_unref(stream);
    return bytes;
}

std::vector<Header> request_headers(WebKitURISchemeRequest* request) {
    std::vector<Header> headers;
    SoupMessageHeaders* soup = webkit_uri_scheme_request_get_http_headers(request);
    if (!soup) return headers;
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, soup);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value))
        headers.emplace_back(name, value);
    return headers;
}

// Compares names without regard to ASCII case, as HTTP requires, and returns the first match. An
// absent header and an empty one both give an empty string, so callers cannot tell them apart.
std::string header_value(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (g_ascii_strcasecmp(key.c_str(), std::string(name).c_str()) == 0) return value;
    return {};
}

} // namespace

// Each scheme gets its own SchemeRoute because each registration frees its own; a shared one would
// be deleted twice. Both schemes are marked secure, so that secure pages may load from them, and
// CORS enabled, so that cross-origin requests to them are possible.
void register_schemes(WebKitWebContext* context, AppImpl& app) {
    const std::string& asset_scheme = app.context().asset_scheme;
    webkit_web_context_register_uri_scheme(context, asset_scheme.c_str(), on_asset_request, new SchemeRoute{&app},
                                           free_route);
    webkit_web_context_register_uri_scheme(context, std::string(kIpcScheme).c_str(), on_ipc_request,
                                           new SchemeRoute{&app}, free_route);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, asset_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, asset_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kIpcScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kIpcScheme).c_str());
}

// Resolves the part of the URI after the host and serves the bytes found. A foreign prefix, a
// missing asset store and an unknown path all end in the same not-found error.
void AppImpl::handle_asset(WebKitURISchemeRequest* request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string prefix = fmt::format("{}://localhost", context_.asset_scheme);
    std::optional<ResolvedAsset> asset;
    if (uri.starts_with(prefix) &&
        (uri.size() == prefix.size() || std::string_view("/?#").contains(uri[prefix.size()])) && context_.assets)
        asset = context_.assets->resolve(std::string_view(uri).substr(prefix.size()));
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s was not found", uri.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The decoded buffer itself goes to the response: no copy of a file is made for serving it.
    const std::size_t size = asset->bytes.size();
    // The size is read before this line because the move empties the asset's buffer. From here
    // until the GBytes takes the raw pointer, nothing else owns the memory.
    std::uint8_t* content = std::move(asset->bytes).release().release();
    // The GBytes frees the content with delete[] when its last reference goes. The stream holds a
    // reference of its own, so the unrefs below do not pull the data from under a response still
    // being read.
    GBytes* gbytes = g_bytes_new_with_free_func(
        content, size, [](gpointer data) { delete[] static_cast<std::uint8_t*>(data); }, content);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
    webkit_uri_scheme_response_set_content_type(response, asset->media_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(gbytes);
}

// Takes a call through fixed stages: name, calling view, permission, body, arguments, then the
// handler, at once or in its turn in the call line. Each refusal along the way goes through the
// responder, which is why that is set up before the first check.
void AppImpl::handle_ipc(WebKitURISchemeRequest* request) {
    std::vector<Header> headers = request_headers(request);
    std::string origin = header_value(headers, "Origin");
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method && g_ascii_strcasecmp(method, "OPTIONS") == 0) {
        finish_preflight(request, origin);
        return;
    }

    // The answer may come long after this callback returns, so the request is kept alive until
    // finish_call releases it.
    g_object_ref(request);
    Call call;
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string_view rest = uri;
    if (rest.starts_with(kIpcPrefix)) rest.remove_prefix(kIpcPrefix.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    // The permission check, the built-in test and the handler all work with this one decoded name,
    // so they cannot disagree about which command is meant.
    call.command = percent_decode(rest);
    call.responder = Responder::with_text(
        [request, origin](Result<std::string> result) { finish_call(request, origin, std::move(result)); });

    auto webview = find_webview(webkit_uri_scheme_request_get_web_view(request));
    if (!webview) {
        call.responder.reject(fmt::format("Command {} came from an unknown web view.", call.command));
        return;
    }
    call.webview = webview;

    // Only pages of the embedded interface are local; the page's own address says nothing about an inner frame.
    std::string local_origin = fmt::format("{}://localhost", context_.asset_scheme);
    // The whole Origin header has to match. A request without one has an empty origin and
    // therefore counts as remote.
    const bool local = origin == local_origin;
    std::string window_label = webview->window_label();
    Caller caller{local ? CallerContext::local : CallerContext::remote, origin, window_label, webview->label()};

    const bool builtin = call.command.starts_with(kPluginPrefix);
    std::vector<const Grant*> grants;
    // A local page calling one of the program's own commands skips the permission table, and its
    // grants stay empty. Built-in commands and remote callers must pass the check, which comes
    // before the body is read, so a refused call costs no reading.
    if (builtin || !local) {
        auto checked = context_.acl.check(call.command, caller);
        if (!checked) {
            call.responder.reject(checked.error());
            return;
        }
        grants = std::move(*checked);
    }

    auto body = read_body(request, context_.max_call_body_bytes);
    if (!body) {
        call.responder.reject(fmt::format("Command {} could not be read: {}", call.command, body.error()));
        return;
    }
    std::string content_type = header_value(headers, "Content-Type");
    std::optional<std::vector<std::uint8_t>> arguments_body; // when they are to be read on a worker
    if (content_type.starts_with("application/octet-stream")) {
        // The headers are copied here, not moved, because the payload's own header list takes them
        // further down.
        call.payload.body = RawBody{std::move(*body), headers};
    } else {
        std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
            // A blank body stands for a call without arguments and becomes an empty object, where
            // the strict parser would otherwise be given no JSON value.
            call.payload.body = json::object();
        } else if (!builtin && text.size() >= kArgumentsReadOnWorkerBytes && runs_as_task_ &&
                   runs_as_task_(call.command)) {
            // Reached from 65536 bytes on; a body of 65535 is parsed below, on this thread.
            // Built-in commands never get here, so the grants need not travel with the call to the
            // worker.
            arguments_body = std::move(*body);
        } else {
            auto parsed = parse_json_strict(text);
            if (!parsed) {
                call.responder.reject(
                    fmt::format("The arguments of command {} could not be read: {}", call.command, parsed.error()));
                return;
            }
            call.payload.body = std::move(*parsed);
        }
    }
    call.payload.headers = std::move(headers);

    // Channel messages go to the document that made the call, and to no page that later replaces it.
    std::weak_ptr<WebviewImpl> weak_view = webview;
    const std::uint64_t document = webview->document;
    // Turns a channel reference among the arguments into a Channel that sends to the page. The
    // view is held weakly, so an open channel does not keep a closed view alive.
    call.open_channel = [this, weak_view, document](const json& reference) -> Result<Channel> {
        if (!reference.is_string() || !reference.get<std::string>().starts_with(kChannelPrefix))
            return fail("expected a channel made by the page");
        std::string id_text = reference.get<std::string>().substr(kChannelPrefix.size());
        std::uint32_t id = 0;
        // The whole rest must be a decimal number that fits 32 bits: "__CHANNEL__:42" gives 42,
        // while an empty rest, "42x" and 4294967296 are refused.
        auto [end, error] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
        if (error != std::errc() || end != id_text.data() + id_text.size())
            return fail("expected a channel made by the page");
        return Channel(id, [this, weak_view, document, id](std::uint64_t index, const std::string& message_text) {
            // The message goes in unquoted, so it must already be JSON text. For id 7, index 0 and
            // message {"a":1}, the script calls runCallback(7,{"index":0,"message":{"a":1}}). The
            // leading test makes it a no-op in a page without the __FW__ object.
            std::string script =
                fmt::format("window.__FW__&&window.__FW__.runCallback({},{{\"index\":{},\"message\":{}}})", id, index,
                            message_text);
            // The document is compared when the script is about to run, not when the message is
            // sent, because the page can change while the message waits in the queue.
            run_on_main([this, weak_view, document, script] {
                auto webview = weak_view.lock();
                if (webview && shows_document(*webview, document)) evaluate(webview, script);
            });
        });
    };

    // Hands the call to the built-in commands or the program's handler.
    auto hand_on = [this, builtin](Call& call, std::vector<const Grant*> grants) {
        if (builtin) {
            run_builtin(*this, call, std::move(grants));
            return;
        }
        if (!handler_ || !handler_(call)) call.responder.reject(fmt::format("Command {} not found", call.command));
    };

    // With nobody waiting, the call skips the line. Otherwise it must queue even if its own
    // arguments are ready, or it would overtake an earlier call still being read.
    if (!arguments_body && call_line_->empty()) {
        hand_on(call, std::move(grants));
        return;
    }
    // A call that waited may find its page replaced by another in the same view, which it must not be taken for:
    // a listener would be registered for the new page, a check of the view's address would judge the new page.
    auto caller_gone = [weak_view, document] {
        auto webview = weak_view.lock();
        return !webview || webview->document != document;
    };
    if (!arguments_body) {
        // A std::function has to be copyable, so the call is put behind a shared pointer and the
        // closure copies only that.
        auto held = std::make_shared<Call>(std::move(call));
        call_line_->hand_on([held, hand_on, caller_gone, grants = std::move(grants)]() mutable {
            if (caller_gone()) {
                held->responder.reject(std::string(kCallerGone));
                return;
            }
            hand_on(*held, std::move(grants));
        });
        return;
    }
    // Read on a worker; the call keeps its place in the line meanwhile. A call whose arguments cannot be read is
    // refused in its turn, with the same answer as when they are read on the main thread.
    auto held = std::make_shared<Call>(std::move(call));
    // Held weakly so that the task can tell whether the line still exists when it returns to the
    // main thread. If it is gone, the task stops before touching hand_on, which points at this
    // AppImpl.
    std::weak_ptr<CallLine> line = call_line_;
    // The place is taken before the work is posted, so the order is that of arrival and not of how
    // fast each worker parses.
    std::shared_ptr<CallLine::Place> place = call_line_->hold();
    asio::post(runtime_->executor(), [held, hand_on, caller_gone, line, place, body = std::move(*arguments_body)] {
        std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
        auto parsed = std::make_shared<Result<json>>(parse_json_strict(text));
        // The worker only parses. The line has no lock of its own, so filling the place and
        // running the handler are brought back to the main thread.
        run_on_main([held, hand_on, caller_gone, line, place, parsed] {
            auto alive = line.lock();
            if (!alive) return;
            alive->fill(place, [held, hand_on, caller_gone, parsed] {
                if (caller_gone()) {
                    held->responder.reject(std::string(kCallerGone));
                    return;
                }
                if (!*parsed) {
                    held->responder.reject(fmt::format("The arguments of command {} could not be read: {}",
                                                       held->command, parsed->error()));
                    return;
                }
                held->payload.body = std::move(**parsed);
                // Only commands that are not built in take this path, and hand_on uses grants for
                // built-in ones alone, so an empty list loses nothing.
                hand_on(*held, {});
            });
        });
    });
}

// Adds a place without a function, which blocks all calls behind it until fill is called. The line
// and the caller share the place, so it can be filled wherever it stands by then.
std::shared_ptr<CallLine::Place> CallLine::hold() {
    return places_.emplace_back(std::make_shared<Place>());
}

// Queues a call that is ready. It runs before this returns if no unfilled place is ahead of it;
// otherwise a later fill sets it off.
void CallLine::hand_on(std::function<void()> hand_on) {
    places_.push_back(std::make_shared<Place>(Place{std::move(hand_on)}));
    drain();
}

// Filling a place in the middle runs nothing yet, since drain stops at the first unfilled place in
// front of it.
void CallLine::fill(const std::shared_ptr<Place>& place, std::function<void()> hand_on) {
    place->hand_on = std::move(hand_on);
    drain();
}

// Runs ready calls from the front and stops at the first unfilled place. If A is held and B is
// ready behind it, nothing runs; once A is filled, A runs and then B.
void CallLine::drain() {
    // Each call leaves the line before it is handed on, so a handler that turns the main loop meanwhile (a modal
    // dialog) finds the line as it stands.
    while (!places_.empty() && places_.front()->hand_on) {
        // This local pointer keeps the place, and the function in it, alive while it runs, as the
        // line no longer holds it.
        std::shared_ptr<Place> next = std::move(places_.front());
        places_.pop_front();
        next->hand_on();
    }
}

} // namespace fw::gtk
