#include "native/local_data/calendar_text.h"

#include <algorithm>
#include <memory>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace native {

namespace {

constexpr std::size_t kLinkLimit = 1200;
constexpr std::size_t kSearchedLocation = 2000;
constexpr std::size_t kSearchedNotes = 8000;
constexpr std::string_view kHttps = "https://";

// Hosts compared whole; the last two also with any subdomain in front.
constexpr std::string_view kExactHosts[] = {"meet.google.com", "teams.microsoft.com", "facetime.apple.com"};
constexpr std::string_view kDomainHosts[] = {"zoom.us", "webex.com"};

// One character iterator per thread: making one is costly, and an iterator is not safe to share.
icu::BreakIterator* grapheme_iterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_FAILURE(status) ? nullptr : std::move(made);
    }();
    return iterator.get();
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_https(std::string_view text) {
    if (text.size() < kHttps.size()) return false;
    for (std::size_t i = 0; i < kHttps.size(); ++i)
        if (lower(text[i]) != kHttps[i]) return false;
    return true;
}

bool ends_link(unsigned char c) {
    return c <= ' ' || c == '<' || c == '>' || c == '"' || c == '\'' || c == '`' || c == 0x7F;
}

bool alphanumeric(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

std::string cut_text(std::string_view text, std::size_t limit) {
    // UTF-8 never has fewer bytes than UTF-16 has units, so a short text needs no counting.
    if (text.size() <= limit) return std::string(text);
    icu::UnicodeString units =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    if (static_cast<std::size_t>(units.length()) <= limit) return std::string(text);
    auto cut = static_cast<int32_t>(limit);
    // The iterator reads a position inside a surrogate pair as the pair's start: begin there.
    if (cut > 0 && U16_IS_TRAIL(units.charAt(cut)) && U16_IS_LEAD(units.charAt(cut - 1))) --cut;
    if (icu::BreakIterator* iterator = grapheme_iterator()) {
        iterator->setText(units);
        if (!iterator->isBoundary(cut)) cut = std::max(0, iterator->preceding(cut));
    }
    std::string kept;
    units.tempSubString(0, cut).toUTF8String(kept);
    return kept;
}

std::string https_host(std::string_view address) {
    if (!starts_with_https(address)) return {};
    std::string_view authority = address.substr(kHttps.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (host.starts_with('[')) {
        host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
    } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
    }
    std::string lowered(host);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), lower);
    return lowered;
}

bool meeting_host(std::string_view host) {
    for (std::string_view exact : kExactHosts)
        if (host == exact) return true;
    for (std::string_view domain : kDomainHosts) {
        if (host == domain) return true;
        if (host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
            return true;
    }
    return false;
}

std::string find_meeting_link(std::string_view text) {
    for (std::size_t at = 0; at + kHttps.size() <= text.size(); ++at) {
        if (!starts_with_https(text.substr(at))) continue;
        // A scheme glued to a word ("xhttps://") is no address of its own.
        if (at > 0 && alphanumeric(static_cast<unsigned char>(text[at - 1]))) continue;
        std::size_t end = at + kHttps.size();
        while (end < text.size() && !ends_link(static_cast<unsigned char>(text[end])))
            ++end;
        std::string_view link = text.substr(at, end - at);
        // Punctuation that closes a sentence or a bracket is not part of the address.
        while (!link.empty() && std::string_view(".,;:!?)]}").find(link.back()) != std::string_view::npos)
            link.remove_suffix(1);
        if (meeting_host(https_host(link))) return std::string(link);
        at = end - 1;
    }
    return {};
}

std::string event_meeting_link(std::string_view url, std::string_view location, std::string_view notes) {
    if (!https_host(url).empty()) return cut_text(url, kLinkLimit);
    const std::string searched = cut_text(location, kSearchedLocation) + "\n" + cut_text(notes, kSearchedNotes);
    return cut_text(find_meeting_link(searched), kLinkLimit);
}

} // namespace native
