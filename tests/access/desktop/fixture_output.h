#pragma once
// What the small fixture programs of other toolkits share: their reports to the test, one JSON object a line on
// standard output, and reading their JSON description.

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

namespace fixture {

inline void report(const nlohmann::json& event) {
    std::string line = event.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// The member as text; empty when it is missing or no string.
inline std::string text_of(const nlohmann::json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

} // namespace fixture
