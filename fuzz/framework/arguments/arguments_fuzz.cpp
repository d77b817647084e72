// Arbitrary call bodies through the strict JSON reader and every argument reader. Both readers must accept exactly
// what nlohmann's own reader accepts and build the same values, down to the kind of each number. The bytes as one
// string are also checked and written as nlohmann's writer checks and writes them.
#include "framework/args.h"
#include "framework/json.h"
#include "framework/utf8.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

struct Pair {
    std::string first, second;
    static fw::Result<Pair> from_json(const fw::json& value) {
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
    std::size_t deepest = 0;
    std::vector<std::pair<const fw::json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        auto [at, level] = pending.back();
        pending.pop_back();
        if (!at->is_structured()) continue;
        deepest = std::max(deepest, level);
        for (const fw::json& element : *at)
            pending.emplace_back(&element, level + 1);
    }
    return deepest;
}

// Same values, and the same kinds of number all the way down.
bool same(const fw::json& a, const fw::json& b) {
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto at = a.begin(), other = b.begin(); at != a.end(); ++at, ++other)
            if (at.key() != other.key() || !same(*at, *other)) return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    return a == b && a.dump() == b.dump();
}

// What nlohmann's reader makes of the text: the value, and whether an object named a member twice.
std::pair<fw::json, bool> reference_reading(std::string_view text) {
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    auto watch = [&](int, fw::json::parse_event_t event, fw::json& parsed) {
        if (event == fw::json::parse_event_t::object_start) open_objects.emplace_back();
        if (event == fw::json::parse_event_t::object_end && !open_objects.empty()) open_objects.pop_back();
        if (event == fw::json::parse_event_t::key && !open_objects.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second)
            duplicate = true;
        return true;
    };
    return {fw::json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false), duplicate};
}

void compare_with_reference(std::string_view text) {
    const auto plain = fw::parse_json(text);
    const auto strict = fw::parse_json_strict(text);
    // Texts nested too deep are refused before any reading, and so are those with a NUL byte, which nlohmann's
    // reader would take for the end of the text.
    if (text.find('\0') != std::string_view::npos || (!plain && plain.error() != "The text is not valid JSON.")) return;
    const auto [expected, duplicate] = reference_reading(text);
    if (expected.is_discarded()) {
        if (plain || strict) std::abort();
        return;
    }
    if (!plain || !same(*plain, expected)) std::abort();
    if (duplicate != !strict) std::abort();
    if (strict && !same(*strict, expected)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    compare_with_reference(text);
    // The input as one string: our UTF-8 check agrees with nlohmann's writer, and a string written straight is the
    // writer's own text of it.
    std::string reference;
    try {
        reference = fw::json(std::string(text)).dump();
    } catch (const fw::json::type_error&) {
    }
    if (fw::valid_utf8(text) != !reference.empty()) std::abort();
    if (!reference.empty()) {
        std::string written;
        fw::append_json_string(written, text);
        if (written != reference) std::abort();
    }
    auto parsed = fw::parse_json_strict(text);
    if (!parsed) return 0;
    if (depth_of(*parsed) > fw::kMaxJsonDepth) std::abort();
    fw::Call call;
    call.command = "fuzzed";
    call.payload.body = *parsed;
    call.open_channel = [](const fw::json& reference) -> fw::Result<fw::Channel> {
        if (!reference.is_string()) return fw::fail("expected a channel");
        return fw::Channel(1, [](std::uint64_t, const std::string&) {});
    };
    fw::Args args(call);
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
