#pragma once
// The text rules of calendar snapshots: cuts that never split a character as the user sees it, and the search for
// a meeting link.

#include <cstddef>
#include <string>
#include <string_view>

namespace native {

// Keeps at most `limit` UTF-16 units of a UTF-8 text. A longer text is cut at the start of the grapheme cluster
// that holds unit `limit`, so an emoji or a letter with its marks is never split.
std::string cut_text(std::string_view text, std::size_t limit);

// The host of an "https" address (scheme compared without regard to case), lowercased; empty when the address is
// not "https" or names no host.
std::string https_host(std::string_view address);

// Whether a lowercased host belongs to one of the meeting services.
bool meeting_host(std::string_view host);

// The first "https" address in the text whose host is a meeting host, or "".
std::string find_meeting_link(std::string_view text);

// The meeting link of an event: its own address when that is "https" with a host, else the first meeting link in
// the location and the notes (cut to 2,000 and 8,000 units); cut to 1,200 units.
std::string event_meeting_link(std::string_view url, std::string_view location, std::string_view notes);

} // namespace native
