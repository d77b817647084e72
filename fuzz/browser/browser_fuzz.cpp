// What pages hand the in-app browser: addresses of their navigations (the picker's reports among them) and the file
// names their downloads suggest.
#include "framework/downloads.h"
#include "framework/url.h"
#include "framework/utf8.h"
#include "src/browser/page_events.h"
#include "src/browser/site.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto url = fw::Url::parse_normalized(text)) {
        (void)q0rv::browser::site(*url);
        // The normal form reads back to itself.
        auto again = fw::Url::parse_normalized(url->text);
        if (url->scheme == "http" || url->scheme == "https")
            if (!again || again->text != url->text) __builtin_trap();
        q0rv::browser::Selection selection = q0rv::browser::read_selection(url->query);
        if (!(selection.x >= 0 && selection.x <= 1 && selection.y >= 0 && selection.y <= 1)) __builtin_trap();
        if (selection.target && !fw::valid_utf8(*selection.target)) __builtin_trap();
        (void)q0rv::browser::download_file_name(std::nullopt, url->text);
    }

    const std::string name = fw::download_base_name(text);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || !fw::valid_utf8(name))
        __builtin_trap();
    return 0;
}
