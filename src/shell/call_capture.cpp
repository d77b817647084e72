#include "src/shell/call_capture.h"

#include "framework/app.h"
#include "framework/args.h"
#include "framework/main_thread.h"
#include "framework/runtime.h"
#include "framework/url.h"
#include "native/shell/media.h"
#include "src/shell/guest.h"
#include "src/shell/main_window.h"
#include "src/shell/shell_commands.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace q0rv {

namespace {

constexpr std::string_view kMainWindowOnly = "Call capture is only available in the main desktop window.";
constexpr std::string_view kUnknownDevice = "Unknown call capture device.";
constexpr std::string_view kNotReleased = "The previous call capture did not release.";
constexpr std::string_view kPermissionUnfinished = "macOS did not finish asking for call permissions.";

struct DeviceKind {
    std::string_view name;
    fw::CaptureDevice device;
};

constexpr DeviceKind kDevices[] = {
    {"camera", fw::CaptureDevice::camera},
    {"microphone", fw::CaptureDevice::microphone},
};

const DeviceKind* find_device(std::string_view name) {
    for (const DeviceKind& kind : kDevices)
        if (kind.name == name) return &kind;
    return nullptr;
}

std::string_view media_type(fw::CaptureDevice device) {
    return device == fw::CaptureDevice::camera ? QUORV_MEDIA_VIDEO : QUORV_MEDIA_AUDIO;
}

// A channel with one slot between two threads. The sending end puts at most one value and never waits; a value
// sent into a full or closed slot is dropped. The slot closes when the sending end goes away, and a value that
// arrives after the receiving end has stopped waiting is dropped too.
template <class T> struct Slot {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<T> value;
    bool closed = false;

    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        changed.notify_all();
    }
};

template <class T> class SlotSender {
public:
    explicit SlotSender(std::shared_ptr<Slot<T>> slot) : slot_(std::move(slot)) {}
    SlotSender(SlotSender&&) noexcept = default;
    SlotSender& operator=(SlotSender&&) = delete;
    ~SlotSender() {
        if (slot_) slot_->close();
    }

    void send(T value) {
        {
            std::lock_guard lock(slot_->mutex);
            if (slot_->value || slot_->closed) return;
            slot_->value = std::move(value);
        }
        slot_->changed.notify_all();
    }

private:
    std::shared_ptr<Slot<T>> slot_;
};

template <class T> class SlotReceiver {
public:
    explicit SlotReceiver(std::shared_ptr<Slot<T>> slot) : slot_(std::move(slot)) {}
    SlotReceiver(SlotReceiver&&) noexcept = default;
    SlotReceiver& operator=(SlotReceiver&&) = delete;
    ~SlotReceiver() {
        if (slot_) slot_->close();
    }

    // The value, or nothing when the slot closed empty or `limit` passed first.
    std::optional<T> wait_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(slot_->mutex);
        slot_->changed.wait_for(lock, limit, [this] { return slot_->value.has_value() || slot_->closed; });
        slot_->closed = true;
        return std::exchange(slot_->value, std::nullopt);
    }

private:
    std::shared_ptr<Slot<T>> slot_;
};

template <class T> std::pair<SlotSender<T>, SlotReceiver<T>> make_slot() {
    auto slot = std::make_shared<Slot<T>>();
    return {SlotSender<T>(slot), SlotReceiver<T>(slot)};
}

// The release signal, or the framework's reason why it could not release the page's capture.
using Released = fw::Result<>;

// The permission request's completion: it owns the sending end of the answer slot.
void deliver_answer(void* context, bool granted) {
    static_cast<SlotSender<bool>*>(context)->send(granted);
}

void release_answer(void* context) {
    delete static_cast<SlotSender<bool>*>(context);
}

bool from_main_window(const fw::Webview& webview, const std::string& address) {
    auto url = fw::Url::parse(address);
    return url && allowed_origin(webview.label(), *url);
}

void bring_forward(fw::Window& window) {
    if (window_has_focus(window)) return;
    window.unminimize();
    window.present();
    window.set_focus();
}

// The release step runs on the main thread, which owns the web view. Whether it runs or is dropped unrun, its
// sending end goes away with it, so the waiting side never waits for a step that can no longer happen.
void hand_release_step(std::shared_ptr<fw::Webview> webview, fw::CaptureDevice device, SlotSender<Released> sender) {
    auto released = std::make_shared<SlotSender<Released>>(std::move(sender));
    fw::run_on_main(
        [webview = std::move(webview), device, released] { released->send(webview->stop_capture(device)); });
}

// Both waits hold a thread of the blocking pool, never the main thread (which must stay free to run the release
// step) nor a worker of the runtime. The job is made outside the coroutine: g++ 12 mishandles a lambda's
// init-captures of coroutine locals.
auto blocking_step(SlotReceiver<Released> receiver, fw::CaptureDevice device, CallCaptureWaits waits) {
    auto shared_receiver = std::make_shared<SlotReceiver<Released>>(std::move(receiver));
    return [shared_receiver, device, waits]() -> fw::Result<bool> {
        std::optional<Released> released = shared_receiver->wait_for(waits.release);
        if (!released) return fw::fail(std::string(kNotReleased));
        TRY(std::move(*released));
        return allow_call_capture(device, waits.answer);
    };
}

asio::awaitable<fw::Result<fw::json>> prepare_call_capture(fw::Call& call, CallCaptureWaits waits) {
    fw::Args args(call);
    std::shared_ptr<fw::Window> window = CO_TRY(call.webview->window());
    const std::string device_name = CO_TRY(args.string("device"));

    const std::string address = CO_TRY(call.webview->url());
    if (!from_main_window(*call.webview, address) || guest_window()) co_return fw::fail(std::string(kMainWindowOnly));

    // The window comes forward even for a device that is then refused.
    bring_forward(*window);

    const DeviceKind* kind = find_device(device_name);
    if (!kind) co_return fw::fail(std::string(kUnknownDevice));

    auto [sender, receiver] = make_slot<Released>();
    hand_release_step(call.webview, kind->device, std::move(sender));

    fw::Result<bool> allowed = fw::fail(std::string());
    std::exception_ptr failure;
    try {
        allowed =
            co_await call.webview->app().runtime().blocking(blocking_step(std::move(receiver), kind->device, waits));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) co_return fw::fail(fw::task_failure_text(failure));
    if (!allowed) co_return fw::fail(std::move(allowed).error());
    co_return fw::json(*allowed);
}

} // namespace

fw::Result<bool> allow_call_capture(fw::CaptureDevice device, std::chrono::milliseconds answer_wait) {
    const std::string type(media_type(device));
    const std::int32_t status = quorv_media_authorization_status(type.c_str());
    if (status != kMediaNotDetermined) return status == kMediaAuthorized;

    auto [sender, receiver] = make_slot<bool>();
    quorv_media_request_access(type.c_str(), deliver_answer, new SlotSender<bool>(std::move(sender)), release_answer);
    std::optional<bool> answer = receiver.wait_for(answer_wait);
    if (!answer) return fw::fail(std::string(kPermissionUnfinished));
    return *answer;
}

std::vector<CommandRow> call_capture_commands_with(CallCaptureWaits waits) {
    return {
        {"prepare_call_capture", AsyncCommand([waits](fw::Call& call) { return prepare_call_capture(call, waits); })}};
}

std::vector<CommandRow> call_capture_commands() {
    return call_capture_commands_with({});
}

} // namespace q0rv
