/*
 * Turns capabilities into lookup tables of grants and refusals, then answers calls from those
 * tables. Acl::resolve expands permission identifiers through the built-in manifests and files
 * each grant under a command key, with address entries kept apart as numbered command scopes or as
 * scopes of a whole plug-in. At run time check comes first and returns the grants that cover the
 * caller; check_open_url then takes those grants to find the address entries that apply. In both
 * steps a denial outweighs whatever is allowed, and without a match the answer is a refusal.
 */
#include "framework/acl.h"

#include <algorithm>

namespace fw {
namespace {

constexpr std::string_view kCommandRefusedPrefix = "Command ";
constexpr std::string_view kCommandRefusedSuffix = " not allowed by ACL";
constexpr std::string_view kOpenUrlRefusedPrefix = "Not allowed to open url ";
constexpr std::string_view kOpenUrlRefusedApp = " with ";
constexpr std::string_view kPermissionNotFound = "Permission not found: ";
constexpr std::string_view kScopeWithoutCommand = "Permission names no command for its address entries: ";

constexpr std::string_view kKeyPrefix = "plugin:";
constexpr std::string_view kCorePrefix = "core:";
constexpr std::string_view kDefaultSet = "default";
// The plug-in whose global entries decide which addresses may be opened.
constexpr std::string_view kOpener = "opener";

// Both members point into builtin_manifests(), whose map lives until the process ends, so they
// stay valid after expand returns.
struct NamedPermission {
    std::string_view manifest_key;
    const Permission* permission;
};

// Expands an identifier into the permissions it stands for, in the order its sets list them. An identifier is
// "<manifest key>:<permission>"; the manifest key itself may contain ':' ("core:window:default").
Result<> expand(std::string_view identifier, std::vector<NamedPermission>& out) {
    const auto& manifests = builtin_manifests();
    // The last colon separates the two parts: "core:window:default" gives the manifest
    // "core:window" and the name "default".
    auto split = identifier.rfind(':');
    if (split == std::string_view::npos) return fail(std::string(kPermissionNotFound) + std::string(identifier));
    auto manifest = manifests.find(std::string(identifier.substr(0, split)));
    if (manifest == manifests.end()) return fail(std::string(kPermissionNotFound) + std::string(identifier));
    auto name = identifier.substr(split + 1);

    // A member without a colon belongs to this manifest and gets its key in front: "allow-title"
    // becomes "core:window:allow-title". One with a colon is expanded as it stands, which is how
    // "core:default" reaches the groups. Sets must not contain each other in a circle, because the
    // recursion ends only at single permissions.
    if (name == kDefaultSet) {
        for (const auto& member : manifest->second.default_set) {
            if (member.find(':') == std::string::npos) {
                TRY(expand(manifest->first + ":" + member, out));
            } else {
                TRY(expand(member, out));
            }
        }
        return {};
    }
    auto permission = manifest->second.permissions.find(std::string(name));
    if (permission == manifest->second.permissions.end()) {
        return fail(std::string(kPermissionNotFound) + std::string(identifier));
    }
    out.push_back({manifest->first, &permission->second});
    return {};
}

// Drops "core:" from the key, so "core:window" and "create" give "plugin:window|create", while
// "opener" and "open_url" give "plugin:opener|open_url". Callers of check have to use this same
// form.
std::string command_key(std::string_view manifest_key, std::string_view command) {
    if (manifest_key.starts_with(kCorePrefix)) manifest_key.remove_prefix(kCorePrefix.size());
    std::string key(kKeyPrefix);
    key.append(manifest_key).append("|").append(command);
    return key;
}

// Naming the same permission twice, directly and through a set, adds nothing.
template <class T> void add_once(std::vector<T>& list, const T& item) {
    if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(item);
}

// An empty list matches nothing, so a grant without window and web-view patterns covers no caller.
bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const auto& pattern) { return glob_match(pattern, text); });
}

bool covers(const Grant& grant, const Caller& caller) {
    if (grant.context != caller.context) return false;
    // Only remote grants carry address patterns; a local one is decided by the labels alone.
    if (grant.context == CallerContext::remote && !any_match(grant.remote_urls, caller.url)) return false;
    // A web view inside a window qualifies by the window's label as well as by its own.
    return any_match(grant.window_patterns, caller.window_label) ||
           any_match(grant.webview_patterns, caller.webview_label);
}

// A denied command and one that was never granted get the same text.
std::string command_refused(std::string_view key) {
    std::string message(kCommandRefusedPrefix);
    message.append(key).append(kCommandRefusedSuffix);
    return message;
}

// An entry without an application admits only a call that names none; one with an application only a call that
// names exactly that application.
bool admits(const ScopeEntry& entry, std::string_view url, std::optional<std::string_view> app) {
    if (entry.app.has_value() != app.has_value()) return false;
    // Both sides agree on having an application by now, so entry.app holds a value whenever app
    // does.
    if (app && *entry.app != *app) return false;
    return glob_match(entry.url, url);
}

} // namespace

// The first identifier that cannot be resolved ends the work with an error, and the tables built
// so far are dropped.
Result<Acl> Acl::resolve(const std::vector<Capability>& capabilities) {
    Acl acl;
    for (const auto& capability : capabilities) {
        // One template for each origin the capability covers. A capability that is both local and
        // remote therefore files two grants per command; one that is neither files none, yet its
        // identifiers are still checked.
        std::vector<Grant> templates;
        if (capability.local) {
            templates.push_back({CallerContext::local, {}, capability.windows, capability.webviews, std::nullopt});
        }
        if (!capability.remote_urls.empty()) {
            templates.push_back(
                {CallerContext::remote, capability.remote_urls, capability.windows, capability.webviews, std::nullopt});
        }

        for (const auto& named : capability.permissions) {
            std::vector<NamedPermission> permissions;
            TRY(expand(named.identifier, permissions));

            // The capability's own entries bind the commands it grants through this permission, and nothing else.
            std::optional<std::uint64_t> scope;
            if (!named.scope.empty()) {
                // Command scopes are reached only through a grant, so entries on a permission that
                // allows no command, such as "opener:allow-default-urls", could never take effect.
                bool names_command = std::any_of(permissions.begin(), permissions.end(),
                                                 [](const auto& p) { return !p.permission->allow.empty(); });
                if (!names_command) return fail(std::string(kScopeWithoutCommand) + named.identifier);
                // Scopes are never removed, so size plus one is always a free number; the first is
                // 1.
                scope = acl.command_scopes_.size() + 1;
                acl.command_scopes_.emplace(*scope, named.scope);
            }

            for (const auto& [manifest_key, permission] : permissions) {
                // A manifest's own entries hold for its whole plug-in, whichever page calls.
                if (!permission->scope.empty()) {
                    // Global scopes keep the full manifest key, without the shortening that
                    // command_key does; check_open_url looks up "opener" here.
                    auto& global = acl.global_scopes_[std::string(manifest_key)];
                    for (const auto& entry : permission->scope.allow)
                        add_once(global.allow, entry);
                    for (const auto& entry : permission->scope.deny)
                        add_once(global.deny, entry);
                }
                // Each grant is a copy of its template. Refusals are filed before the scope number
                // is set, so they carry none and equal ones collapse into one. Allowed commands
                // carry the number, so the same command granted with two different scopes keeps
                // both grants.
                for (auto grant : templates) {
                    for (const auto& command : permission->deny)
                        add_once(acl.denied_[command_key(manifest_key, command)], grant);
                    grant.scope = scope;
                    for (const auto& command : permission->allow)
                        add_once(acl.table_[command_key(manifest_key, command)], grant);
                }
            }
        }
    }
    return acl;
}

Result<std::vector<const Grant*>> Acl::check(std::string_view key, const Caller& caller) const {
    // A refusal outweighs any grant.
    if (auto refused = denied_.find(std::string(key)); refused != denied_.end()) {
        for (const auto& grant : refused->second) {
            if (covers(grant, caller)) return fail(command_refused(key));
        }
    }
    std::vector<const Grant*> matched;
    // The returned pointers refer to entries of table_, so they are valid only while this Acl
    // exists unchanged.
    if (auto granted = table_.find(std::string(key)); granted != table_.end()) {
        for (const auto& grant : granted->second) {
            if (covers(grant, caller)) matched.push_back(&grant);
        }
    }
    if (matched.empty()) return fail(command_refused(key));
    return matched;
}

Result<> Acl::check_open_url(const std::vector<const Grant*>& matched, std::string_view url,
                             std::optional<std::string_view> app) const {
    std::vector<const Scope*> scopes;
    for (const auto* grant : matched) {
        // A grant without a scope adds no addresses of its own; such a call depends on the
        // opener's global entries.
        if (!grant->scope) continue;
        if (auto scope = command_scopes_.find(*grant->scope); scope != command_scopes_.end()) {
            scopes.push_back(&scope->second);
        }
    }
    if (auto global = global_scopes_.find(std::string(kOpener)); global != global_scopes_.end()) {
        scopes.push_back(&global->second);
    }

    // Takes a pointer to Scope::allow or Scope::deny, so both lists go through the same search
    // over the collected scopes.
    auto any_admits = [&](auto member) {
        return std::any_of(scopes.begin(), scopes.end(), [&](const Scope* scope) {
            const auto& entries = scope->*member;
            return std::any_of(entries.begin(), entries.end(), [&](const auto& e) { return admits(e, url, app); });
        });
    };
    // A denial in one scope overrides an allowance in another. With no scopes collected, nothing
    // is allowed and the address is refused.
    if (!any_admits(&Scope::deny) && any_admits(&Scope::allow)) return {};

    std::string message(kOpenUrlRefusedPrefix);
    message.append(url);
    if (app) message.append(kOpenUrlRefusedApp).append(*app);
    return fail(std::move(message));
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Greedy scan that, on a mismatch, lets the last '*' swallow one more character. Linear in practice and never
    // worse than pattern length times text length, whatever the input.
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        // The star is tested before the literal comparison, so a '*' in the pattern is a wildcard
        // even where the text also has one. It first matches nothing, and resume remembers where
        // its run would grow.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // For "*b" and "abab" the star takes "a", 'b' matches, but text is left over; the star
            // grows to "ab", then "aba", and the last 'b' ends both.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Stars left at the end match the empty string, so "mailto:*" accepts "mailto:" itself.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

} // namespace fw
