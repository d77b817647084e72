#pragma once
// Text handed out through the plain C entry points: a NUL-terminated copy the caller releases with free.

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace native {

// NULL only when memory runs out.
inline char* copy_out(std::string_view text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) return nullptr;
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

// Owns a text from copy_out (or any text released with free) on the caller's side.
struct FreeText {
    void operator()(char* text) const { std::free(text); }
};
using OwnedText = std::unique_ptr<char, FreeText>;

} // namespace native
