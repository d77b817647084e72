#pragma once
// Running the program's commands as a page would, with every wait bounded.

#include "framework/runtime.h"
#include "src/shell/dispatch.h"

#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace computer_test {

// Long enough for any answer on a loaded machine; reached only when something hangs.
inline constexpr auto kHangGuard = std::chrono::seconds(60);

class Answer {
public:
    explicit Answer(std::future<fw::Result<fw::json>> future) : future_(std::move(future)) {}
    bool ready(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
        return future_.wait_for(wait) == std::future_status::ready;
    }
    // The answer; a failure of the test when none came in time.
    fw::Result<fw::json> get() {
        if (future_.wait_for(kHangGuard) != std::future_status::ready) return fw::fail("no answer in time");
        return future_.get();
    }

private:
    std::future<fw::Result<fw::json>> future_;
};

inline Answer start_command(const std::vector<q0rv::CommandRow>& table, const std::string& command, fw::json arguments,
                            std::shared_ptr<fw::Webview> webview, fw::Runtime& runtime) {
    auto promise = std::make_shared<std::promise<fw::Result<fw::json>>>();
    Answer answer(promise->get_future());
    fw::Call call;
    call.command = command;
    call.payload.body = std::move(arguments);
    call.webview = std::move(webview);
    call.responder = fw::Responder([promise](fw::Result<fw::json> result) { promise->set_value(std::move(result)); });
    EXPECT_TRUE(q0rv::dispatch(table, call, runtime)) << command;
    return answer;
}

// The failure text, or "ok" for a success: tables compare one string.
inline std::string outcome(const fw::Result<fw::json>& result) {
    return result ? std::string("ok") : result.error();
}
inline std::string outcome(const fw::Result<>& result) {
    return result ? std::string("ok") : result.error();
}

} // namespace computer_test
