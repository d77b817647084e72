// Feeds arbitrary bytes to the cookie export reader. Every cookie it takes must be a preference name with a value
// that a cookie can carry. Crashes, leaks and undefined behaviour are reported by the sanitizers.

#include "native/browser/cookies.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (const auto& [name, value] : native::browser::preference_cookies(bytes, "example.com")) {
        if (name != "theme" && name != "locale" && name != "language" && name != "color_scheme" && name != "timezone")
            std::abort();
        if (value.size() > 4 * native::browser::kMaxPreferenceUnits) std::abort();
        for (unsigned char c : value)
            if (c < 0x20 || c == 0x7F || c == ';') std::abort();
    }
    return 0;
}
