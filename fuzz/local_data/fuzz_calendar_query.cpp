// Feeds arbitrary bytes to the calendar query's reader and checks, and to the calendar text rules. A query that
// reads and passes must be passed on as text that reads back as the same query; a cut never grows a text and never
// leaves it invalid; a meeting link is always an "https" address with a meeting host.

#include "framework/json.h"
#include "framework/utf8.h"
#include "native/local_data/calendar_text.h"
#include "src/local_data/calendar_query.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto value = fw::parse_json_strict(text)) {
        if (auto query = q0rv::CalendarQuery::from_json(*value); query && q0rv::check_calendar_query(*query)) {
            auto again = q0rv::CalendarQuery::from_json(fw::parse_json_strict(query->request_text()).value());
            if (!again || again->request_text() != query->request_text()) std::abort();
        }
    }
    if (fw::valid_utf8(text)) {
        for (std::size_t limit : {0u, 1u, 5u, 160u}) {
            const std::string cut = native::cut_text(text, limit);
            if (cut.size() > text.size() || !fw::valid_utf8(cut) || !text.starts_with(cut)) std::abort();
        }
        const std::string link = native::find_meeting_link(text);
        if (!link.empty() && !native::meeting_host(native::https_host(link))) std::abort();
    }
    return 0;
}
