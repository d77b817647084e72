// Feeds arbitrary bytes to the password CSV reader. Whatever it reads must write back, field by field in quotes,
// to a text that reads the same; every login it finds must come from a row with a password. Crashes, leaks and
// undefined behaviour are reported by the sanitizers.

#include "native/browser/logins.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string written(const std::vector<std::vector<std::string>>& rows) {
    std::string text;
    for (const auto& row : rows) {
        for (std::size_t index = 0; index < row.size(); ++index) {
            if (index) text += ',';
            text += '"';
            for (char c : row[index]) {
                if (c == '"') text += '"';
                text += c;
            }
            text += '"';
        }
        text += "\r\n";
    }
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto rows = native::browser::read_csv(bytes);
    if (rows) {
        for (const auto& row : *rows)
            if (row.empty()) std::abort();
        auto again = native::browser::read_csv(written(*rows));
        if (!again || *again != *rows) std::abort();
    }
    for (const char* origin : {"https://example.com", "https://a.b:8443"})
        for (const auto& login : native::browser::matching_logins(bytes, origin))
            if (login.password.empty()) std::abort();
    return 0;
}
