#pragma once
// Which page may run which of the framework's built-in commands, and which addresses the opener may open.
// The table is resolved once from the framework's permission manifests and the program's capabilities,
// travels in the application context and never changes while the application runs.

#include "framework/result.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fw {

// Where a calling page comes from: `local` is a page of the embedded interface, `remote` any other origin.
enum class CallerContext { local, remote };

// An address entry: a glob over the whole address, and optionally the application that opens it.
struct ScopeEntry {
    std::string url;
    std::optional<std::string> app;

    bool operator==(const ScopeEntry&) const = default;
};

struct Scope {
    std::vector<ScopeEntry> allow;
    std::vector<ScopeEntry> deny;

    bool empty() const { return allow.empty() && deny.empty(); }
    bool operator==(const Scope&) const = default;
};

// One permission of a manifest: the commands it allows, those it denies, and its address entries if any.
struct Permission {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    Scope scope;
};

// The published permission data of one command group: its default set and its permissions by identifier.
// Members of the default set are identifiers of this manifest, or fully qualified ("core:path:default").
struct Manifest {
    std::vector<std::string> default_set;
    std::map<std::string, Permission> permissions;
};

// The framework's manifests, keyed "core", "core:app", ..., "updater".
const std::map<std::string, Manifest>& builtin_manifests();

// A permission as a capability names it ("core:default", "opener:allow-open-url"), with entries of its own
// that narrow or widen what its commands may reach.
struct CapabilityPermission {
    std::string identifier;
    Scope scope;
};

// What a program grants to a set of pages.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;     // window-label globs
    std::vector<std::string> webviews;    // web-view-label globs
    bool local = true;                    // pages of the embedded interface
    std::vector<std::string> remote_urls; // globs of the other pages' addresses that it also covers
    std::vector<CapabilityPermission> permissions;
};

struct Grant {
    CallerContext context = CallerContext::local;
    std::vector<std::string> remote_urls; // only for a remote grant: the addresses it covers
    std::vector<std::string> window_patterns;
    std::vector<std::string> webview_patterns;
    std::optional<std::uint64_t> scope; // number of its command scope

    bool operator==(const Grant&) const = default;
};

// The page that makes a call.
struct Caller {
    CallerContext context = CallerContext::remote;
    std::string_view url; // where the call came from (the request's origin); only remote grants look at it
    std::string_view window_label;
    std::string_view webview_label;
};

class Acl {
public:
    // Grants nothing: every built-in command is refused.
    Acl() = default;

    // Resolves the capabilities against the framework's manifests.
    static Result<Acl> resolve(const std::vector<Capability>& capabilities);

    // The grants of `key` ("plugin:" + group + "|" + command) that cover the caller. A caller that no grant covers,
    // or that a refusal covers, gets "Command <key> not allowed by ACL".
    Result<std::vector<const Grant*>> check(std::string_view key, const Caller& caller) const;

    // Whether the opener may open `url`, with the named application or the default handler, for a call that
    // `matched` grants let through.
    Result<> check_open_url(const std::vector<const Grant*>& matched, std::string_view url,
                            std::optional<std::string_view> app) const;

    // Keys in ascending byte order.
    const std::map<std::string, std::vector<Grant>>& table() const { return table_; }
    const std::map<std::string, std::vector<Grant>>& denied() const { return denied_; }
    const std::map<std::uint64_t, Scope>& command_scopes() const { return command_scopes_; }
    const std::map<std::string, Scope>& global_scopes() const { return global_scopes_; }

private:
    std::map<std::string, std::vector<Grant>> table_;
    std::map<std::string, std::vector<Grant>> denied_;
    std::map<std::uint64_t, Scope> command_scopes_;
    std::map<std::string, Scope> global_scopes_;
};

// '*' matches any run of characters, '/' included; every other character matches only itself, in the same case.
bool glob_match(std::string_view pattern, std::string_view text);

} // namespace fw
