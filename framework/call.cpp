/*
 * Delivers the single answer to a page's call, as a JSON value or as compact text, and numbers the
 * messages of a channel. Each answering method claims the shared slot by exchanging its done flag
 * before it touches a sink, so of several threads one delivers and the others get false. A slot
 * destroyed unclaimed delivers an error from its destructor.
 */
#include "framework/call.h"

#include <mutex>

namespace fw {

namespace {
constexpr std::string_view kDroppedAnswer = "The command ended without an answer.";
}

struct Responder::Slot {
    Slot(Sink value_sink, TextSink text_sink) : sink(std::move(value_sink)), text_sink(std::move(text_sink)) {}
    ~Slot() {
        if (!done.exchange(true)) deliver(Result<json>(fail(std::string(kDroppedAnswer))));
    }
    // Exactly one of the two sinks is set, or neither.
    template <class Json> void deliver(Result<Json> result) {
        // The record is written out straight from its own type: turned into json first, an
        // ordered_json would lose the order of its members.
        if (text_sink) {
            text_sink(result ? Result<std::string>(to_text(*result)) : fail(std::move(result).error()));
        } else if (sink) {
            sink(result ? Result<json>(json(std::move(*result))) : fail(std::move(result).error()));
        }
    }
    Sink sink;
    TextSink text_sink;
    std::atomic<bool> done{false};
};

Responder::Responder(Sink sink) : slot_(std::make_shared<Slot>(std::move(sink), nullptr)) {}

Responder Responder::with_text(TextSink sink) {
    Responder responder;
    responder.slot_ = std::make_shared<Slot>(nullptr, std::move(sink));
    return responder;
}

bool Responder::answer(Result<json> result) const {
    if (!slot_ || slot_->done.exchange(true)) return false;
    slot_->deliver(std::move(result));
    return true;
}

bool Responder::answer_record(Result<ordered_json> result) const {
    if (!slot_ || slot_->done.exchange(true)) return false;
    slot_->deliver(std::move(result));
    return true;
}

bool Responder::answer_text(Result<JsonText> result) const {
    if (!slot_ || slot_->done.exchange(true)) return false;
    if (!result) {
        slot_->deliver(Result<json>(fail(std::move(result).error())));
    } else if (slot_->text_sink) {
        slot_->text_sink(std::move(result->text));
    } else if (slot_->sink) {
        // The parse result is passed on whole, so text that does not parse reaches the sink as an
        // error.
        slot_->sink(parse_json(result->text));
    }
    return true;
}

bool Responder::answered() const {
    return !slot_ || slot_->done.load();
}

void Channel::send(const json& message) const {
    // Copies of a channel share one State, so their sends, from whatever thread, draw distinct
    // indices from one count that starts at 0.
    std::uint64_t index = sender_->next_index.fetch_add(1);
    sender_->sender(index, to_text(message));
}

void Channel::send(const ordered_json& message) const {
    std::uint64_t index = sender_->next_index.fetch_add(1);
    sender_->sender(index, to_text(message));
}

} // namespace fw
