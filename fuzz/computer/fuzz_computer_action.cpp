// Feeds arbitrary bytes, read as JSON, to the action check, and as text to the white-space trimming. An accepted
// action names one of the ten kinds; trimming gives a part of its input and is idempotent. Crashes and undefined
// behaviour are reported by the sanitizers.

#include "framework/json.h"
#include "src/computer/action.h"
#include "src/computer/white_space.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string_view trimmed = q0rv::trim_white_space(text);
    if (trimmed.data() < text.data() || trimmed.data() + trimmed.size() > text.data() + text.size()) std::abort();
    if (q0rv::trim_white_space(trimmed) != trimmed) std::abort();

    auto parsed = fw::parse_json(text);
    if (!parsed) return 0;
    auto kind = q0rv::computer::validate_action(*parsed);
    if (kind) {
        static constexpr std::array<std::string_view, 10> kKinds = {
            "click", "double_click", "right_click", "drag", "scroll", "type", "key", "press", "set_text", "launch"};
        bool known = false;
        for (std::string_view candidate : kKinds)
            known = known || candidate == *kind;
        if (!known || parsed->at("action") != *kind) std::abort();
    }
    return 0;
}
