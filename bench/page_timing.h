#pragma once
// Timing loops that run inside a page of the framework: the page times itself and answers with a number.

#include "bench/main_loop.h"
#include "framework/app.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace bench_support {

// Runs `body` as an async function in the framework's page `label`; its number, or -1.
inline double page_number(fw::App& app, const std::string& label, const std::string& body, std::chrono::seconds limit) {
    std::optional<fw::Result<fw::json>> outcome;
    app.run_script(label, body, [&](fw::Result<fw::json> result) { outcome = std::move(result); });
    run_loop_until([&] { return outcome.has_value(); }, limit);
    return outcome && *outcome && (*outcome)->is_number() ? (*outcome)->get<double>() : -1;
}

// The middle value (the upper one of an even count), or -1 when there is none.
inline double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::ranges::sort(values);
    return values[values.size() / 2];
}

} // namespace bench_support
