#pragma once
// What the small fixture programs of other toolkits share: their reports to the test, one JSON object a line on
// standard output, and reading their JSON description.

#include <cstdio>
#include <fstream>
#include <iterator>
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

// The program's description, its first argument: a JSON object, or "@path" naming a file that holds one, which keeps
// desktop entries' Exec lines free of JSON quoting. Null, with the reason told on standard error, when there is none.
inline nlohmann::json description_from(int argc, char** argv, const char* program) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DESCRIPTION_JSON\n", program);
        return nullptr;
    }
    std::string argument = argv[1];
    if (argument.starts_with("@")) {
        std::ifstream file(argument.substr(1), std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "%s: %s cannot be read\n", program, argument.c_str() + 1);
            return nullptr;
        }
        argument.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    nlohmann::json description = nlohmann::json::parse(argument, nullptr, false);
    if (!description.is_object()) {
        std::fprintf(stderr, "%s: the description is not a JSON object\n", program);
        return nullptr;
    }
    return description;
}

} // namespace fixture
