#pragma once
// HTTPS requests of the updater: TLS 1.2 or 1.3 only, the peer's certificate checked against the system's trust
// store, the system's proxy, redirects followed over https only, the body handed over chunk by chunk as it arrives.

#include "framework/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fw::http {

// The failure texts of one kind of request. Each is a format with one "{}".
struct FailureTexts {
    std::string_view status;    // the status code and its reason phrase, "404 Not Found"
    std::string_view timed_out; // the time-out, as "15 s"
    std::string_view failed;    // the transfer library's description of what went wrong
};

struct Request {
    std::string url;
    std::chrono::milliseconds timeout{0}; // the whole request, from connecting to the last byte
    std::string accept;
    std::string user_agent;
    // Replaces the system's trust store; for tests against a server with a throw-away certificate.
    std::optional<std::filesystem::path> ca_file;
    FailureTexts texts;
};

// Called once per chunk of the body: the chunk, and the body's total size when the server announced one.
using ChunkSink = std::function<void(std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> total)>;

// The whole body of a response with a status from 200 to 299, or the failure as its text.
Result<std::vector<std::uint8_t>> get(const Request& request, const ChunkSink& on_chunk = {});

// The code and its standard reason phrase ("404 Not Found"); the code alone when it has none.
std::string status_line(long code);

} // namespace fw::http
