#pragma once
// Calls `desktop_session` end to end: through the command table and the dispatcher, on a real task runtime.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "src/shell/dispatch.h"
#include "src/shell/session.h"
#include "support/fakes.h"

namespace session_test {

// Far beyond any normal answer: a lost answer fails the test instead of hanging it.
inline constexpr auto kHangGuard = std::chrono::seconds(60);

inline constexpr std::string_view kMainPage = "q0rv://localhost/index.html";
inline constexpr std::string_view kCommand = "desktop_session";

inline std::string keychain_failure(int status) {
    return "Could not access saved sign-in in macOS Keychain (" + std::to_string(status) + ").";
}

class SessionCalls {
public:
    SessionCalls() : main_view_(make_view("main", std::string(kMainPage))) {}

    std::shared_ptr<testing_support::FakeWebview> make_view(std::string label, std::string url) {
        return std::make_shared<testing_support::FakeWebview>(app_, std::move(label), std::move(url));
    }

    fw::Result<fw::json> call(const fw::json& arguments) { return call_from(main_view_, arguments); }

    fw::Result<fw::json> call_from(std::shared_ptr<fw::Webview> view, const fw::json& arguments) {
        auto answer = std::make_shared<std::promise<fw::Result<fw::json>>>();
        auto answered = answer->get_future();
        fw::Call call;
        call.command = std::string(kCommand);
        call.payload.body = arguments;
        call.webview = std::move(view);
        call.responder = fw::Responder([answer](fw::Result<fw::json> result) { answer->set_value(std::move(result)); });
        const auto table = q0rv::session_commands();
        if (!q0rv::dispatch(table, call, app_.runtime())) return fw::fail("desktop_session is not in the table");
        if (answered.wait_for(kHangGuard) != std::future_status::ready) return fw::fail("no answer in time");
        return answered.get();
    }

    fw::Result<fw::json> read(std::string_view key) { return call({{"operation", "read"}, {"key", key}}); }
    fw::Result<fw::json> write(std::string_view key, std::string_view text) {
        return call({{"operation", "write"}, {"key", key}, {"value", text}});
    }
    fw::Result<fw::json> remove(std::string_view key) { return call({{"operation", "remove"}, {"key", key}}); }

private:
    testing_support::FakeApp app_;
    std::shared_ptr<testing_support::FakeWebview> main_view_;
};

// The outcome as one comparable text, so that a table can name what it expects without ever showing a session:
// "null", "text" (a string, compared elsewhere), or the message.
inline std::string outcome(const fw::Result<fw::json>& result) {
    if (!result) return "error: " + result.error();
    if (result->is_null()) return "null";
    if (result->is_string()) return "text";
    return "unexpected value of type " + std::string(result->type_name());
}

inline std::string error(std::string_view message) {
    return "error: " + std::string(message);
}

} // namespace session_test
