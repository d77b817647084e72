#include "src/local_data/messages.h"

#include "framework/args.h"
#include "framework/call.h"
#include "framework/url.h"
#include "framework/utf8.h"
#include "src/shell/main_window.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <utility>

namespace q0rv {

namespace {

constexpr std::string_view kHomeUnavailable = "Home folder unavailable";
constexpr std::string_view kDatabaseNotFound = "Messages database was not found on this Mac.";
constexpr std::string_view kCannotOpen = "Allow Q0RV Full Disk Access to sync iMessage.";
constexpr std::string_view kCannotPrepare = "Messages could not be prepared for sync.";
constexpr std::string_view kCannotRead = "Messages could not be read.";
constexpr std::string_view kNotMainWindow = "Messages are available in the regular Q0RV window.";

constexpr std::string_view kFallbackSender = "iMessage";

// Another process (Messages itself) may hold the database locked while it writes.
constexpr std::chrono::milliseconds kBusyTimeout{5'000};

// Stored dates count from 2001-01-01 00:00:00 UTC: in seconds in old databases, in nanoseconds in newer ones.
// No date in seconds is this large in magnitude (it is the year 2317), and no date in nanoseconds this small.
constexpr std::int64_t kLargestDateInSeconds = 10'000'000'000;
constexpr std::int64_t kMillisecondsPerSecond = 1'000;
constexpr std::int64_t kNanosecondsPerMillisecond = 1'000'000;
constexpr std::int64_t kMillisecondsFrom1970To2001 = 978'307'200'000;

// A negative LIMIT is no limit: the page ends where the loop decides.
constexpr std::int64_t kNoRowLimit = -1;

struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

std::optional<Statement> prepare(sqlite3* database, std::string_view text) {
    sqlite3_stmt* raw = nullptr;
    const int status = sqlite3_prepare_v2(database, text.data(), static_cast<int>(text.size()), &raw, nullptr);
    Statement statement(raw);
    if (status != SQLITE_OK || !statement) return std::nullopt;
    return statement;
}

// The column's text as stored, or nothing when it is not valid UTF-8 text. The view lives until the next step.
std::optional<std::string_view> text_column(sqlite3_stmt* row, int column) {
    if (sqlite3_column_type(row, column) != SQLITE_TEXT) return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    const int length = sqlite3_column_bytes(row, column);
    if (!bytes) return std::nullopt;
    const std::string_view text(bytes, static_cast<std::size_t>(length));
    if (!fw::valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::int64_t> integer_column(sqlite3_stmt* row, int column) {
    if (sqlite3_column_type(row, column) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(row, column);
}

std::int64_t created_at_ms(std::int64_t date) {
    const std::int64_t since_2001 = date >= -kLargestDateInSeconds && date <= kLargestDateInSeconds
                                        ? date * kMillisecondsPerSecond
                                        : date / kNanosecondsPerMillisecond; // rounds toward zero
    return since_2001 + kMillisecondsFrom1970To2001;
}

void append_integer(std::string& out, std::int64_t value) {
    char digits[24];
    const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
    out.append(digits, written.ptr);
}

// Appends one row of the read statement as a message, written straight as JSON text with its members in ascending
// order of their names, as a JSON value of it would be written; false, with nothing appended, when a column does not
// hold what it should. A page holds up to a hundred of these, and the text is what the page receives.
bool append_message(std::string& out, sqlite3_stmt* row) {
    auto date = integer_column(row, 5);
    auto row_id = integer_column(row, 0);
    auto message_id = text_column(row, 1);
    auto conversation_id = text_column(row, 2);
    auto sender = text_column(row, 3);
    auto body = text_column(row, 4);
    if (!date || !row_id || !message_id || !conversation_id || !sender || !body) return false;
    out.append(R"({"body":)");
    fw::append_json_string(out, *body);
    out.append(R"(,"created_at":)");
    append_integer(out, created_at_ms(*date));
    out.append(R"(,"external_conversation_id":)");
    fw::append_json_string(out, *conversation_id);
    out.append(R"(,"external_message_id":)");
    fw::append_json_string(out, *message_id);
    out.append(R"(,"row_id":)");
    append_integer(out, *row_id);
    out.append(R"(,"sender_label":)");
    fw::append_json_string(out, *sender);
    out.push_back('}');
    return true;
}

std::int64_t latest_row_id(sqlite3* database) {
    auto statement = prepare(database, messages::kLatestRowStatement);
    if (!statement) return 0;
    if (sqlite3_step(statement->get()) != SQLITE_ROW) return 0;
    return sqlite3_column_int64(statement->get(), 0);
}

fw::Result<fw::JsonText> messages_read_command(fw::Call& call) {
    fw::Args args(call);
    const std::int64_t after = TRY(args.i64("after"));
    const std::uint32_t limit = TRY(args.u32("limit"));

    const std::string address = TRY(call.webview->url());
    auto url = fw::Url::parse(address);
    if (!url || !allowed_origin(call.webview->label(), *url)) return fw::fail(std::string(kNotMainWindow));
    messages::Page page = TRY(messages::messages_read(after, limit));
    return std::move(page.json);
}

fw::Result<fw::json> messages_permission_status_command(fw::Call&) {
    return messages_permission_status();
}

} // namespace

namespace messages {

namespace {

// The database file a connection was opened on, as the file system names it. While a connection is open it holds
// the file open, so no other file can take its device and inode numbers: the same numbers mean the same file. The
// owner and permission bits are part of it, so that a file that may no longer be read is opened again, and then
// refused.
struct FileIdentity {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The database path under $HOME and its file's identity, or why there is none.
fw::Result<FileIdentity> locate_database() {
    const char* home = std::getenv("HOME");
    // An empty HOME names no folder; joining it would read a database relative to the working directory.
    if (!home || !*home) return fw::fail(std::string(kHomeUnavailable));
    const std::filesystem::path path = std::filesystem::path(home) / kDatabasePath;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return fw::fail(std::string(kDatabaseNotFound));
    return FileIdentity{path.string(), status.st_dev, status.st_ino, status.st_mode, status.st_uid, status.st_gid};
}

fw::Result<Database> open_file(const std::filesystem::path& path) {
    // SQLite reads a name that begins with "file:" as a URI, whose query can change how the file is opened. A name
    // that begins with "/" or "./" never does.
    const std::string name = path.is_absolute() ? path.string() : "./" + path.string();
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    Database database(raw); // a failed open still hands back a handle to close
    if (opened != SQLITE_OK || !database) return fw::fail(std::string(kCannotOpen));
    sqlite3_busy_timeout(database.get(), static_cast<int>(kBusyTimeout.count()));
    return database;
}

// A connection with its read statement prepared, kept from one page to the next while the database file stays the
// same one. SQLite sees what other processes write to the file by itself; a file that is replaced, removed or
// made unreadable is noticed by its identity on the next call.
struct Reader {
    FileIdentity file;
    Database database;
    Statement read;
};

fw::Result<Reader> open_reader(FileIdentity file) {
    Database database = TRY(open_file(file.path));
    auto read = prepare(database.get(), kReadStatement);
    if (!read) return fw::fail(std::string(kCannotPrepare));
    return Reader{std::move(file), std::move(database), std::move(*read)};
}

// The kept reader. `messages_read` runs as a synchronous command on the main thread, so calls never overlap; the
// mutex only keeps that true for any other caller.
struct KeptReader {
    std::mutex mutex;
    std::optional<Reader> reader;
};

KeptReader& kept_reader() {
    static KeptReader kept;
    return kept;
}

// Ends the statement's read of the database when the page is done, so that no read lock or snapshot outlives the
// call; the kept statement then waits, unbound, for the next page.
struct ResetStatement {
    sqlite3_stmt* statement;
    ~ResetStatement() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

enum class Outcome { page, stale_statement };

// Room for a page of typical messages, so that the text is seldom moved while it grows.
constexpr std::size_t kPageTextReserve = 32 << 10;

// One page read with `rows`. A statement kept from an earlier call whose schema has gone away fails at its first
// step; that is reported apart, so the call can start again on a fresh connection and report what that finds.
fw::Result<std::pair<Outcome, Page>> read_page(sqlite3_stmt* rows, std::int64_t first_after, std::int64_t page_rows,
                                               bool kept) {
    ResetStatement reset{rows};
    if (sqlite3_bind_int64(rows, 1, first_after) != SQLITE_OK || sqlite3_bind_int64(rows, 2, kNoRowLimit) != SQLITE_OK)
        return fw::fail(std::string(kCannotRead));

    // The page ends after page_rows rows, but never inside a message: a message that belongs to several chats
    // comes as one row per chat, and a row left behind would be skipped by the next page, which starts after it.
    // The next page starts after the last row examined, readable or not, so rows that are left out cannot hold
    // the reader in place.
    Page page;
    std::string& text = page.json.text;
    text.reserve(kPageTextReserve);
    text.append(R"({"messages":[)");
    std::int64_t next_row_id = first_after;
    std::int64_t examined = 0;
    // A failure while stepping ends the page with the rows read so far.
    int stepped;
    while ((stepped = sqlite3_step(rows)) == SQLITE_ROW) {
        const std::int64_t row_id = sqlite3_column_int64(rows, 0);
        if (examined >= page_rows && row_id != next_row_id) break;
        ++examined;
        next_row_id = row_id;
        if (page.messages > 0) text.push_back(',');
        if (append_message(text, rows)) {
            ++page.messages;
        } else if (page.messages > 0) {
            text.pop_back();
        }
    }
    if (kept && examined == 0 && (stepped == SQLITE_ERROR || stepped == SQLITE_SCHEMA))
        return std::pair{Outcome::stale_statement, Page{}};
    text.append(R"(],"next_row_id":)");
    append_integer(text, next_row_id);
    text.push_back('}');
    page.next_row_id = next_row_id;
    return std::pair{Outcome::page, std::move(page)};
}

} // namespace

void CloseDatabase::operator()(sqlite3* database) const {
    sqlite3_close_v2(database);
}

fw::Result<Database> open_database() {
    FileIdentity file = TRY(locate_database());
    return open_file(file.path);
}

fw::Result<Page> messages_read(std::int64_t after, std::uint32_t limit) {
    FileIdentity file = TRY(locate_database());
    const std::int64_t first_after = std::max<std::int64_t>(after, 0);
    const std::int64_t page_rows = std::clamp<std::int64_t>(limit, kMinPageRows, kMaxPageRows);

    KeptReader& kept = kept_reader();
    std::lock_guard lock(kept.mutex);
    if (kept.reader && kept.reader->file == file) {
        auto [outcome, page] = TRY(read_page(kept.reader->read.get(), first_after, page_rows, true));
        if (outcome == Outcome::page) return std::move(page);
    }
    // A new file, or the first call: whatever was kept goes, also when the new one cannot be opened.
    kept.reader.reset();
    Reader fresh = TRY(open_reader(std::move(file)));
    auto [outcome, page] = TRY(read_page(fresh.read.get(), first_after, page_rows, false));
    kept.reader = std::move(fresh);
    return std::move(page);
}

} // namespace messages

fw::json messages_permission_status() {
    auto database = messages::open_database();
    if (!database) return fw::json{{"available", false}, {"error", database.error()}};
    return fw::json{{"available", true}, {"latest_row_id", latest_row_id(database->get())}};
}

std::vector<CommandRow> messages_commands() {
    return {
        {"messages_read", SyncTextCommand(messages_read_command)},
        {"messages_permission_status", SyncCommand(messages_permission_status_command)},
    };
}

} // namespace q0rv
