#pragma once
// Absolute addresses split into their parts.

#include "framework/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace fw {

struct Url {
    std::string text;   // as given
    std::string scheme; // lower case
    std::optional<std::string> host;
    std::optional<int> port;
    std::string user;
    std::string password;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // Parses an absolute address; anything without a scheme, or malformed, is an error with the parser's text.
    static Result<Url> parse(std::string_view text);
    // Parses as `parse` does, then writes web addresses (http, https) in their usual form: the host in lower case
    // and in its ASCII form, no default port, "/" for an empty path. `text` becomes that form.
    static Result<Url> parse_normalized(std::string_view text);
};

} // namespace fw
