// Feeds arbitrary bytes to the reader of document addresses that other applications report. A path it gives is
// absolute and holds no NUL byte; an address it accepts keeps its path when written back plainly. Crashes, leaks
// and undefined behaviour are reported by the sanitizers.

#include "src/access/document_url.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view url(reinterpret_cast<const char*>(data), size);
    auto path = q0rv::file_url_path(url);
    if (!path) return 0;
    if (!path->starts_with('/') || path->find('\0') != std::string::npos) std::abort();
    // Percent signs, '?' and '#' would change the meaning of the plain form; any other path reads back the same.
    if (path->find_first_of("%?#") == std::string::npos) {
        auto again = q0rv::file_url_path("file://" + *path);
        if (!again || *again != *path) std::abort();
    }
    return 0;
}
