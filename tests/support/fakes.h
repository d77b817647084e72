/*
 * Records what product code asks of its windows, web views and app, so a test can check it
 * afterwards without a display. FakeApp keeps the windows by label and logs emitted events, while
 * FakeWebview points back to its app and may share one of those windows. The app's own web view
 * lookups find nothing, so a FakeWebview reaches product code through the call that make_call
 * builds around it. That call's responder stores the answer where the test can read it, even when
 * it arrives from another thread.
 */
#pragma once
// Stand-ins for the framework's window objects, for tests of product code that need no display.
// Tests that need the real window use the real framework under Xvfb instead.

#include "framework/app.h"
#include "framework/call.h"
#include "framework/runtime.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

// The counters and flags are atomic, so a test may read or set them while work on another thread
// uses the window.
class FakeWindow final : public fw::Window {
public:
    explicit FakeWindow(std::string label) : label_(std::move(label)) {}
    const std::string& label() const override { return label_; }
    void present() override { ++presented; }
    void unminimize() override { ++unminimized; }
    void set_focus() override { ++focused; }
    void request_attention() override { ++attention; }
    void beep() override { ++beeps; }
    fw::Result<bool> is_focused() const override {
        // The failure wins over has_focus, so a test can set both and still get the error.
        if (focus_fails) return fw::fail("The window did not answer.");
        return has_focus.load();
    }
    // One unminimize, one present and one set_focus give 3. Attention requests and beeps are left
    // out, so a test can tell bringing a window forward from merely signalling.
    int forward_operations() const { return unminimized + presented + focused; }

    std::atomic<int> presented{0}, unminimized{0}, focused{0}, attention{0}, beeps{0};
    std::atomic<bool> has_focus{false}, focus_fails{false};

private:
    std::string label_;
};

struct EmittedEvent {
    std::string target; // empty: every listener
    std::string event;
    fw::json payload;
};

// The mutex guards events and windows, but both are public. While other threads may be running, go
// through emitted(), window() and add_window() instead of touching them directly.
class FakeApp final : public fw::App {
public:
    FakeApp() : runtime_(std::make_unique<fw::Runtime>(2)) { context_.identifier = "net.example.test"; }

    // Neither this nor registry() takes the lock, so make changes before other threads start
    // reading.
    fw::Context& mutable_context() { return context_; }
    fw::StateRegistry& registry() { return states_; }

    const fw::Context& context() const override { return context_; }
    const fw::StateRegistry& states() const override { return states_; }
    fw::Runtime& runtime() const override { return *runtime_; }
    void emit(std::string_view event, const fw::json& payload) override {
        std::lock_guard lock(mutex_);
        events.push_back({"", std::string(event), payload});
    }
    void emit_to(std::string_view target, std::string_view event, const fw::json& payload) override {
        std::lock_guard lock(mutex_);
        events.push_back({std::string(target), std::string(event), payload});
    }
    // Returns a copy, so the test can walk through it while further events are being logged.
    std::vector<EmittedEvent> emitted() const {
        std::lock_guard lock(mutex_);
        return events;
    }
    std::shared_ptr<fw::Window> window(std::string_view label) const override {
        std::lock_guard lock(mutex_);
        auto found = windows.find(std::string(label));
        return found == windows.end() ? nullptr : found->second;
    }
    // A second window with the same label replaces the first in the map; the old one lives on only
    // for those who still hold it. The returned pointer gives the test the counters that the plain
    // fw::Window interface does not show.
    std::shared_ptr<FakeWindow> add_window(const std::string& label) {
        std::lock_guard lock(mutex_);
        auto window = std::make_shared<FakeWindow>(label);
        windows[label] = window;
        return window;
    }
    std::shared_ptr<fw::Webview> webview(std::string_view) const override { return nullptr; }
    std::vector<std::shared_ptr<fw::Webview>> webviews() const override { return {}; }
    fw::Result<std::shared_ptr<fw::Webview>> add_child_webview(const fw::ChildWebviewConfig&) override {
        return fw::fail("no child web views in tests without a display");
    }
    fw::Result<> set_webview_bounds(std::string_view, const fw::Bounds&) override { return fw::fail("no web view"); }
    fw::Result<> close_webview(std::string_view) override { return fw::fail("no web view"); }
    // The callback runs before this returns, on the caller's thread, so a caller must not hold a
    // lock that the callback also takes.
    void run_script(std::string_view, std::string, std::function<void(fw::Result<fw::json>)> done) override {
        done(fw::fail("no page"));
    }
    // The callback is dropped, so work that waits for a page to load never starts here.
    void when_loaded(std::string_view, std::function<void()>) override {}
    fw::Result<std::filesystem::path> config_dir() const override {
        if (config_folder.empty()) return fw::fail("Home folder unavailable");
        return config_folder;
    }
    std::filesystem::path resource_dir() const override { return resources; }
    // Only notes the status and returns, so the code after the call keeps running. A value of -1
    // means exit was not called, unless that was the status passed.
    void exit(int status) override { exit_status = status; }

    std::filesystem::path config_folder;
    std::filesystem::path resources;
    int exit_status = -1;
    std::map<std::string, std::shared_ptr<FakeWindow>> windows;
    std::vector<EmittedEvent> events;

private:
    mutable std::mutex mutex_;
    fw::Context context_;
    fw::StateRegistry states_;
    // Declared last and so destroyed first, while the lock, context and states are still there.
    std::unique_ptr<fw::Runtime> runtime_;
};

// Holds the app by reference, so the FakeApp must outlive it. Without a window, window() fails
// instead of answering null.
class FakeWebview final : public fw::Webview {
public:
    FakeWebview(FakeApp& app, std::string label, std::string url, std::shared_ptr<FakeWindow> window = nullptr)
        : app_(app), label_(std::move(label)), url_(std::move(url)), window_(std::move(window)) {}
    const std::string& label() const override { return label_; }
    fw::Result<std::string> url() const override {
        if (!url_readable) return fw::fail("The web view is no longer available.");
        return url_;
    }
    fw::Result<std::shared_ptr<fw::Window>> window() const override {
        if (!window_) return fw::fail("The calling web view has no window.");
        return std::static_pointer_cast<fw::Window>(window_);
    }
    fw::Result<> stop_capture(fw::CaptureDevice device) override {
        // Noted before the result is decided, so a release that fails is recorded as well and
        // on_stop_capture can already see the device.
        stopped.push_back(device);
        return on_stop_capture ? on_stop_capture() : fw::Result<>();
    }
    fw::App& app() const override { return app_; }

    bool url_readable = true;
    std::vector<fw::CaptureDevice> stopped;
    // How releasing the capture ends; none: it succeeds.
    std::function<fw::Result<>()> on_stop_capture;

private:
    FakeApp& app_;
    std::string label_;
    std::string url_;
    std::shared_ptr<FakeWindow> window_;
};

// A call as a page would make it, with the answer captured.
struct RecordedCall {
    fw::Call call;
    std::shared_ptr<std::optional<fw::Result<fw::json>>> answer =
        std::make_shared<std::optional<fw::Result<fw::json>>>();
    std::shared_ptr<std::atomic<int>> answers = std::make_shared<std::atomic<int>>(0);
};

// The responder and the returned record share the answer and its counter through shared pointers,
// so an answer that comes late, or after the record is gone, still has a valid place to go.
inline RecordedCall make_call(std::string command, fw::json arguments, std::shared_ptr<fw::Webview> webview) {
    RecordedCall recorded;
    recorded.call.command = std::move(command);
    recorded.call.payload.body = std::move(arguments);
    recorded.call.webview = std::move(webview);
    auto answer = recorded.answer;
    auto answers = recorded.answers;
    recorded.call.responder = fw::Responder([answer, answers](fw::Result<fw::json> result) {
        *answer = std::move(result);
        // Raised only after the answer is stored, so a thread that sees a count above 0 can read
        // the answer. A second answer would overwrite the first and show up as a count of 2.
        ++*answers;
    });
    return recorded;
}

} // namespace testing_support
