#include "framework/downloads.h"

#include "framework/fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <glib.h>

namespace fw {

namespace {
constexpr std::string_view kFallbackName = "Download";
// A folder full of "name (n)" files ends the search instead of looping for ever.
constexpr int kMaxVariants = 10'000;
// Most file systems refuse longer names; the variant's suffix needs room too.
constexpr std::size_t kMaxNameBytes = 200;

// Cuts at a character boundary so the name stays valid UTF-8.
std::string cut_utf8(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
    return text;
}
} // namespace

Result<std::filesystem::path> downloads_folder() {
    const char* path = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (!path || !*path) return fail("The Download folder is not set up.");
    return std::filesystem::path(path);
}

std::string download_base_name(std::string_view suggested) {
    auto slash = suggested.find_last_of("/\\");
    if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
    std::string name;
    for (char c : suggested)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) name.push_back(c);
    while (!name.empty() && (name.back() == ' ' || name.back() == '.'))
        name.pop_back();
    while (!name.empty() && name.front() == ' ')
        name.erase(name.begin());
    name = cut_utf8(std::move(name), kMaxNameBytes);
    if (name.empty() || name == "." || name == ".." || !g_utf8_validate(name.data(), name.size(), nullptr))
        return std::string(kFallbackName);
    return name;
}

Result<std::filesystem::path> reserve_download_path(const std::filesystem::path& folder, std::string_view name) {
    const std::string base = download_base_name(name);
    auto dot = base.rfind('.');
    // A leading dot starts a hidden name, not an extension.
    if (dot == 0 || dot == std::string::npos) dot = base.size();
    const std::string stem = base.substr(0, dot);
    const std::string extension = base.substr(dot);
    for (int variant = 1; variant <= kMaxVariants; ++variant) {
        std::string candidate = variant == 1 ? base : fmt::format("{} ({}){}", stem, variant, extension);
        std::filesystem::path path = folder / candidate;
        Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (file) return path;
        if (errno != EEXIST)
            return fail(fmt::format("{} could not be created: {}", path.string(), std::strerror(errno)));
    }
    return fail(fmt::format("No free name for {} in {}.", base, folder.string()));
}

} // namespace fw
