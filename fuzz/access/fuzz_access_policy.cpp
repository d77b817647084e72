// Feeds arbitrary bytes to the policy file's reader. A policy that reads must write back to a file that reads the
// same; anything else must be refused with the one unreadable message. Crashes, leaks and undefined behaviour are
// reported by the sanitizers.

#include "src/access/policy.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto policy = q0rv::parse_policy(bytes);
    if (!policy) {
        if (policy.error() != q0rv::kPolicyUnreadable) std::abort();
        return 0;
    }
    auto text = policy->file_text();
    if (!text) std::abort();
    auto reread = q0rv::parse_policy(*text);
    if (!reread || *reread != *policy) std::abort();
    auto answer = q0rv::parse_policy(policy->answer_text());
    if (!answer || *answer != *policy) std::abort();
    (void)policy->to_dynamic().dump();

    // The rules walk the entries exactly as they stand.
    for (const auto& bundle : policy->blocked_apps)
        (void)q0rv::app_allowed(bundle, *policy);
    for (const auto& allowed : policy->allowed_folders)
        for (const auto& blocked : policy->blocked_folders) {
            (void)q0rv::path_starts_with(allowed, blocked);
            (void)q0rv::same_path(allowed, blocked);
        }
    return 0;
}
