// For targets that do not link the application's fatal-error path: nothing the code under test does may reach it.
#include <cstdlib>
#include <string_view>

namespace fw {
[[noreturn]] void fatal(std::string_view) {
    std::abort();
}
} // namespace fw
