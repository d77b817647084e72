#include "src/shell/guest.h"

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace q0rv {

namespace {
constexpr std::string_view kGuestFlag = "--guest";
}

bool guest_window() {
    // /proc/self/cmdline holds the raw elements, each ended by a NUL; they are compared as bytes.
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::string_view rest = cmdline;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        std::string_view element = rest.substr(0, end);
        if (element == kGuestFlag) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

} // namespace q0rv
