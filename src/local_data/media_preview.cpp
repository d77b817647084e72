#include "src/local_data/media_preview.h"

#include "framework/app.h"
#include "framework/main_thread.h"
#include "framework/runtime.h"
#include "native/local_data/save_panel.h"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <string_view>
#include <utility>

namespace q0rv {

namespace {

constexpr std::string_view kInvalidFile = "Invalid media file";
constexpr std::string_view kDialogDidNotOpen = "The save dialog could not open";
constexpr std::string_view kNotSaved = "The media file could not be saved";

// What the main thread's dialog and the blocking pool's wait share. The status arrives at most once; when the
// last owner lets go without one, the waiting side sees a broken promise instead of waiting on.
struct SaveRequest {
    std::string name;
    std::vector<std::uint8_t> body;
    std::size_t file_offset = 0;
    std::promise<std::int32_t> status;
    bool answered = false;
};

void deliver_status(void* context, std::int32_t status) {
    auto& request = **static_cast<std::shared_ptr<SaveRequest>*>(context);
    if (request.answered) return;
    request.answered = true;
    request.status.set_value(status);
}

void release_request(void* context) {
    delete static_cast<std::shared_ptr<SaveRequest>*>(context);
}

// Runs on the main thread. The bytes stay in the request, which the dialog holds until it lets go.
void show_dialog(const std::shared_ptr<SaveRequest>& request) {
    const std::span<const std::uint8_t> bytes = std::span(request->body).subspan(request->file_offset);
    quorv_save_preview_media(request->name.c_str(), bytes.data(), bytes.size(), deliver_status,
                             new std::shared_ptr<SaveRequest>(request), release_request);
}

// Built outside the coroutine: g++ 12 mishandles lambdas with captures made inside a co_await expression.
auto wait_for_status(std::future<std::int32_t> answer) {
    auto shared_answer = std::make_shared<std::future<std::int32_t>>(std::move(answer));
    return [shared_answer]() -> fw::Result<fw::json> {
        std::int32_t status = kSaveFailed;
        try {
            status = shared_answer->get();
        } catch (const std::future_error&) {
            return fw::fail(std::string(kNotSaved));
        }
        if (status == kSaveSaved) return fw::json(true);
        if (status == kSaveCancelled) return fw::json(false);
        return fw::fail(std::string(kNotSaved));
    };
}

asio::awaitable<fw::Result<fw::json>> save_preview_media(fw::Call& call) {
    const fw::RawBody* raw = call.payload.raw();
    if (!raw) co_return fw::fail(std::string(kInvalidFile));
    const MediaFile file = CO_TRY(split_media_body(raw->bytes));

    if (!call.webview || !call.webview->window()) co_return fw::fail(std::string(kDialogDidNotOpen));
    auto request = std::make_shared<SaveRequest>();
    request->name = file.name;
    request->file_offset = file.name.size() + 1;
    request->body = std::move(std::get<fw::RawBody>(call.payload.body).bytes);
    std::future<std::int32_t> answer = request->status.get_future();
    fw::run_on_main([request] { show_dialog(request); });
    request.reset();

    fw::Result<fw::json> saved = fw::fail(std::string(kNotSaved));
    try {
        auto wait = wait_for_status(std::move(answer));
        saved = co_await call.webview->app().runtime().blocking(std::move(wait));
    } catch (...) {
        co_return fw::fail(std::string(kNotSaved));
    }
    co_return saved;
}

} // namespace

std::vector<CommandRow> media_preview_commands() {
    return {{"save_preview_media", AsyncCommand(save_preview_media)}};
}

} // namespace q0rv
