#pragma once
// The application context: every value fixed when the program is built.

#include "framework/assets.h"
#include "framework/context.h"

#include <memory>
#include <string_view>

namespace q0rv {

inline constexpr std::string_view kProductName = "Q0RV";
inline constexpr std::string_view kVersionText = "2.0.11";
inline constexpr std::string_view kDescription = "Quorv AI Tandrel for macOS";
inline constexpr std::string_view kDeepLinkScheme = "zovezarevude";
inline constexpr std::string_view kStartPage = "index.html";
inline constexpr std::string_view kGuestPage = "index.html?preview=1&panel=tandrel-os";
inline constexpr std::string_view kReleaseManifestPath = "/releases/macos/latest.json";

// Where updates come from. The updater is built in only when both are given.
struct ReleaseSource {
    std::string_view host;
    std::string_view public_key;
};

// Builds the context around the embedded interface files, with the build's release host and signing key. Throws only
// when a constant of the build is malformed.
fw::Context build_context(std::shared_ptr<const fw::AssetTable> files);
fw::Context build_context(std::shared_ptr<const fw::AssetTable> files, ReleaseSource release);

// The updater settings, present only when the build names both a release host and a signing key.
bool has_updater_entry(const fw::Context& context);

// The two guest-mode edits of the window labelled "main": a private web context and the guest page.
void apply_guest_mode(fw::Context& context);

} // namespace q0rv
