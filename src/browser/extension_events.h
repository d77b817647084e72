#pragma once
// The page's extensions status, reported to the interface as "brisel-extensions" [page, JSON text].

#include <string_view>

namespace q0rv::browser {

inline constexpr std::string_view kExtensionsEvent = "brisel-extensions";

extern "C" {
// `context` is a PageCallbackContext; `json` is carried to the interface as text.
void send_extensions_status(void* context, const char* json);
}

} // namespace q0rv::browser
