// Arbitrary call bodies through the strict JSON reader and every argument reader.
#include "framework/args.h"
#include "framework/json.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// A sample record for the record readers, accepted as an array of exactly two strings or as an
// object with both keys; further keys are ignored.
struct Pair {
    std::string first, second;
    static fw::Result<Pair> from_json(const fw::json& value) {
        // Size and types are tested before any element is read, since the body may hold anything.
        if (value.is_array() && value.size() == 2 && value[0].is_string() && value[1].is_string())
            return Pair{value[0].get<std::string>(), value[1].get<std::string>()};
        if (value.is_object() && value.contains("first") && value.contains("second") && value["first"].is_string() &&
            value["second"].is_string())
            return Pair{value["first"].get<std::string>(), value["second"].get<std::string>()};
        return fw::fail("expected a pair");
    }
};

// Levels of arrays and objects, counted without recursion so that a value past the limit is measured, not crashed on.
std::size_t depth_of(const fw::json& value) {
    // A scalar measures 0 and "[]" measures 1. For "[[1]]" the arrays stand at levels 1 and 2 and
    // the number is skipped, giving 2.
    std::size_t deepest = 0;
    std::vector<std::pair<const fw::json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        // Copied out, because the pop and the later additions would invalidate a reference into
        // the vector.
        auto [at, level] = pending.back();
        pending.pop_back();
        if (!at->is_structured()) continue;
        deepest = std::max(deepest, level);
        for (const fw::json& element : *at)
            pending.emplace_back(&element, level + 1);
    }
    return deepest;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = fw::parse_json_strict(text);
    // Refused text is an ordinary outcome, not a finding.
    if (!parsed) return 0;
    // The strict reader must itself have refused anything deeper.
    if (depth_of(*parsed) > fw::kMaxJsonDepth) std::abort();
    fw::Call call;
    call.command = "fuzzed";
    call.payload.body = *parsed;
    // Accepts strings only, so channel arguments can both succeed and fail; the channel discards
    // what is sent.
    call.open_channel = [](const fw::json& reference) -> fw::Result<fw::Channel> {
        if (!reference.is_string()) return fw::fail("expected a channel");
        return fw::Channel(1, [](std::uint64_t, const std::string&) {});
    };
    fw::Args args(call);
    // Every key goes through every reader whatever its value's type, so mismatches are exercised
    // too. Results are dropped, as only a crash or a sanitizer report counts here.
    for (const char* key : {"a", "b", "value", "url", "bounds", "path"}) {
        (void)args.string(key);
        (void)args.optional_string(key);
        (void)args.boolean(key);
        (void)args.u32(key);
        (void)args.u64(key);
        (void)args.i64(key);
        (void)args.indices(key);
        (void)args.four_numbers(key);
        (void)args.any(key);
        (void)args.url(key);
        (void)args.channel(key);
        (void)args.record<Pair>(key);
        (void)args.optional_record<Pair>(key);
    }
    (void)fw::to_text(*parsed);
    return 0;
}
