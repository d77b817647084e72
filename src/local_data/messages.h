#pragma once
// The user's incoming Messages texts, read page by page from the Messages database under the home folder, opened
// read-only. `messages_read` keeps its connection and prepared statement from one page to the next for as long as
// the path names the same file with the same owner and permissions; no read of the database outlasts a call.

#include "framework/json.h"
#include "framework/result.h"
#include "src/shell/dispatch.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

struct sqlite3;

namespace q0rv {

// The rows of `messages_read` and `messages_permission_status`.
std::vector<CommandRow> messages_commands();

// {"available": true, "latest_row_id": the highest message row, or 0}, or {"available": false, "error": why the
// database cannot be opened}. Never fails: the permission summary reads "available" as the Full Disk Access state.
fw::json messages_permission_status();

namespace messages {

inline constexpr std::string_view kDatabasePath = "Library/Messages/chat.db";

// Incoming messages with text after row ?1, one row per chat the message belongs to, in row order.
inline constexpr std::string_view kReadStatement =
    "select m.rowid, coalesce(m.guid, cast(m.rowid as text)), coalesce(c.guid, h.id, 'iMessage'), "
    "coalesce(h.id, 'iMessage'), m.text, m.date from message m left join handle h on h.rowid=m.handle_id "
    "left join chat_message_join cmj on cmj.message_id=m.rowid left join chat c on c.rowid=cmj.chat_id "
    "where m.rowid>?1 and m.is_from_me=0 and m.text is not null and length(trim(m.text))>0 "
    "order by m.rowid asc limit ?2";
inline constexpr std::string_view kLatestRowStatement = "select coalesce(max(rowid), 0) from message";

// A page holds 1 to 100 rows.
inline constexpr std::int64_t kMinPageRows = 1;
inline constexpr std::int64_t kMaxPageRows = 100;

struct CloseDatabase {
    void operator()(sqlite3* database) const;
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

// The database under $HOME, opened read-only with a 5,000 ms busy time-out.
fw::Result<Database> open_database();

// One page: its answer's text, {"messages": [...], "next_row_id": where the next page starts}, with the two
// numbers a caller of the function needs.
struct Page {
    fw::JsonText json;
    std::int64_t next_row_id = 0;
    std::size_t messages = 0;
};

// The page after row `after`, on the kept connection. Calls take turns: the command runs on the main thread.
fw::Result<Page> messages_read(std::int64_t after, std::uint32_t limit);

} // namespace messages

} // namespace q0rv
