#include "framework/call.h"

#include <mutex>

namespace fw {

namespace {
constexpr std::string_view kDroppedAnswer = "The command ended without an answer.";
}

struct Responder::Slot {
    explicit Slot(Sink s) : sink(std::move(s)) {}
    ~Slot() {
        if (!done.exchange(true) && sink) sink(fail(std::string(kDroppedAnswer)));
    }
    Sink sink;
    std::atomic<bool> done{false};
};

Responder::Responder(Sink sink) : slot_(std::make_shared<Slot>(std::move(sink))) {}

bool Responder::answer(Result<json> result) const {
    if (!slot_ || slot_->done.exchange(true)) return false;
    if (slot_->sink) slot_->sink(std::move(result));
    return true;
}

bool Responder::answered() const {
    return !slot_ || slot_->done.load();
}

void Channel::send(const json& message) const {
    std::uint64_t index = sender_->next_index.fetch_add(1);
    sender_->sender(index, to_text(message));
}

void Channel::send(const ordered_json& message) const {
    std::uint64_t index = sender_->next_index.fetch_add(1);
    sender_->sender(index, to_text(message));
}

} // namespace fw
