// Cutting calendar texts without splitting what the user sees as one character, and finding meeting links.

#include "native/local_data/calendar_text.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using native::cut_text;

// Three people joined by two zero-width joiners: 2+1+2+1+2 UTF-16 units in 18 bytes, all of it one
// character to the user.
const std::string kFamily = "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"; // 8 units
const std::string kGrin = "\xf0\x9f\x98\x80";                                                           // 2 units
// A plain "e" followed by a combining acute accent: two code points that must stay together,
// unlike the single code point \xc3\xa9 used below.
const std::string kEAcute = "e\xcc\x81";                                                                // 2 units

// The limit is a ceiling: when a character would cross it, the cut moves back to where that
// character starts, so a result can be shorter than the limit or even empty.
TEST(CalendarText, CutsKeepWholeCharactersWithinTheLimit) {
    struct Case {
        std::string name;
        std::string text;
        // Counted in UTF-16 units, not bytes: three "x" and two two-byte letters are 7 bytes but 5
        // units, and pass whole.
        std::size_t limit;
        std::string expected;
    };
    // With limit 5, "abcd" plus the two-unit emoji would reach 6, so 4 units remain, while "abc"
    // plus the emoji ends at exactly 5 and stays. In the long title the family covers units 155 to
    // 163, across 160, so the cut falls back to 155.
    const std::vector<Case> cases = {
        {"short text", "abc", 5, "abc"},
        {"exactly the limit", "abcde", 5, "abcde"},
        {"one over", "abcdef", 5, "abcde"},
        {"many bytes but few units", std::string(3, 'x') + "\xc3\xa9\xc3\xa9", 5, "xxx\xc3\xa9\xc3\xa9"},
        {"a surrogate pair across the cut", "abcd" + kGrin + "z", 5, "abcd"},
        {"a surrogate pair ending at the cut", "abc" + kGrin + "z", 5, "abc" + kGrin},
        {"a combining mark across the cut", "abcd" + kEAcute, 5, "abcd"},
        {"a joined emoji across the cut", "ab" + kFamily + "c", 5, "ab"},
        {"a joined emoji at the start", kFamily + "c", 5, ""},
        {"a 200-character title with an emoji at 160", std::string(155, 'a') + kFamily + std::string(37, 'b'), 160,
         std::string(155, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cut_text(c.text, c.limit), c.expected);
    }
}

// An https event address with a host wins whatever that host is. Otherwise the location and then
// the notes are searched, and there only known meeting hosts count.
TEST(CalendarText, MeetingLinksComeFromTheEventAddressOrTheFirstMeetingHost) {
    struct Case {
        std::string name;
        std::string url;
        std::string location;
        std::string notes;
        // Empty when no link is found.
        std::string expected;
    };
    // A full stop or closing bracket after a link is left out of it. A look-alike host does not
    // end the search: the next link in the same text is still found. In the last case the part
    // before the letters is 20 characters, so 1,180 letters remain of 1,300 and the result is
    // 1,200 long.
    const std::vector<Case> cases = {
        {"an https address of any host", "https://example.org/agenda", "", "https://meet.google.com/x",
         "https://example.org/agenda"},
        {"the scheme in capitals", "HTTPS://Example.org/a", "", "", "HTTPS://Example.org/a"},
        {"an http address falls back", "http://example.org/a", "", "see https://meet.google.com/abc-defg-hij.",
         "https://meet.google.com/abc-defg-hij"},
        {"an https address without a host falls back", "https:///a", "", "https://teams.microsoft.com/l/x",
         "https://teams.microsoft.com/l/x"},
        {"the location before the notes", "", "https://zoom.us/j/1", "https://meet.google.com/x",
         "https://zoom.us/j/1"},
        {"a subdomain of the main host", "", "", "Join: https://us02web.zoom.us/j/123?pwd=x)",
         "https://us02web.zoom.us/j/123?pwd=x"},
        {"a webex subdomain", "", "", "(https://acme.webex.com/meet/bob)", "https://acme.webex.com/meet/bob"},
        {"a look-alike host is skipped", "", "", "https://evilzoom.us/j/1 https://facetime.apple.com/join#v=1",
         "https://facetime.apple.com/join#v=1"},
        {"a host ending in the name elsewhere", "", "", "https://zoom.us.example.com/j/1", ""},
        {"http links never count", "", "", "http://meet.google.com/abc", ""},
        {"a port and user are not the host", "", "", "https://user@meet.google.com:443/abc",
         "https://user@meet.google.com:443/abc"},
        {"host case is ignored", "", "", "https://Meet.Google.COM/abc", "https://Meet.Google.COM/abc"},
        {"nothing to find", "", "Room 4", "Bring slides", ""},
        {"a link beyond the searched notes", "", "", std::string(8000, 'x') + " https://meet.google.com/late", ""},
        {"a long event address is cut", "https://example.org/" + std::string(1300, 'a'), "", "",
         "https://example.org/" + std::string(1180, 'a')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(native::event_meeting_link(c.url, c.location, c.notes), c.expected);
    }
}

} // namespace
