#pragma once
// A page's call to a named command, as the framework hands it to the program: who called, what was sent,
// and the handle that takes the one answer.

#include "framework/json.h"
#include "framework/result.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace fw {

class App;

// A top-level window. Every method may be called from any thread; the work runs on the main thread.
class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    // Shows the window, restores it from the dock or task bar and gives it the focus.
    virtual void present() = 0;
    virtual void unminimize() = 0;
    virtual void set_focus() = 0;
    // Marks the window as wanting the user's attention (an informational request).
    virtual void request_attention() = 0;
    // The display's alert sound.
    virtual void beep() = 0;
    // Whether the window has the keyboard focus.
    virtual Result<bool> is_focused() const = 0;
};

enum class CaptureDevice { camera, microphone };

// The web view whose page made a call.
class Webview {
public:
    virtual ~Webview() = default;
    virtual const std::string& label() const = 0;
    // The page's current address, read when asked; an error when the view is gone.
    virtual Result<std::string> url() const = 0;
    // The window that holds the web view, or an error when the framework cannot give it.
    virtual Result<std::shared_ptr<Window>> window() const = 0;
    // Stops any camera or microphone capture the page holds. Completes on the main thread.
    virtual Result<> stop_capture(CaptureDevice device) = 0;
    virtual App& app() const = 0;
    // The platform's own view object (a WebKitWebView), for the native layer; null when the view is gone or there is
    // none. Main thread only.
    virtual void* platform_view() const { return nullptr; }
};

using Header = std::pair<std::string, std::string>;

// A body that is not a JSON object of named arguments: bytes, with the request's headers.
struct RawBody {
    std::vector<std::uint8_t> bytes;
    std::vector<Header> headers;
};

struct Payload {
    // Named arguments, or the raw body; headers travel with both.
    std::variant<json, RawBody> body = json::object();
    std::vector<Header> headers;

    const json* arguments() const { return std::get_if<json>(&body); }
    const RawBody* raw() const { return std::get_if<RawBody>(&body); }
};

// Takes exactly one answer. Copies share one slot: the first answer wins and later ones are dropped.
// When the last copy goes away unanswered, the call is answered with an error so the page never hangs.
class Responder {
public:
    // Receives the answer as a value: a record's members then come in ascending order of their names.
    using Sink = std::function<void(Result<json>)>;
    // Receives the answer as compact JSON text, so a record keeps the order of its members.
    using TextSink = std::function<void(Result<std::string>)>;
    explicit Responder(Sink sink);
    static Responder with_text(TextSink sink);
    Responder() = default;

    void resolve(json value) const { answer(std::move(value)); }
    void reject(std::string message) const { answer(fail(std::move(message))); }
    // Returns false when an answer had already been given.
    bool answer(Result<json> result) const;
    // A record whose members keep the order they were written in.
    bool answer_record(Result<ordered_json> result) const;
    // An answer the command wrote as JSON text itself: a text sink gets it as it is, a value sink its value.
    bool answer_text(Result<JsonText> result) const;
    bool answered() const;

private:
    struct Slot;
    std::shared_ptr<Slot> slot_;
};

// A message channel the page made for one call. Messages reach the calling page in the order they were sent.
class Channel {
public:
    // Messages travel as JSON text, so a record keeps the order of its members.
    using Sender = std::function<void(std::uint64_t index, const std::string& message_text)>;
    Channel(std::uint32_t id, Sender sender) : id_(id), sender_(std::make_shared<State>(std::move(sender))) {}

    std::uint32_t id() const { return id_; }
    void send(const json& message) const;
    void send(const ordered_json& message) const;

private:
    struct State {
        explicit State(Sender s) : sender(std::move(s)) {}
        Sender sender;
        std::atomic<std::uint64_t> next_index{0};
    };
    std::uint32_t id_;
    std::shared_ptr<State> sender_;
};

struct Call {
    std::string command;
    Payload payload;
    std::shared_ptr<Webview> webview;
    Responder responder;
    // Makes the channel named by a value the page sent, bound to the calling page.
    std::function<Result<Channel>(const json& reference)> open_channel;
};

// The program's handler of its own commands: true when it took the call (and will answer it), false when the
// name is not one of its commands, in which case it has answered nothing.
using CommandHandler = std::function<bool(Call&)>;

} // namespace fw
