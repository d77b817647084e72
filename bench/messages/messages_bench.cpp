// What `messages_read` costs beyond SQLite: pages of 100 over a 1,000,000-message database, read by the command and
// by the same statement run directly, against two floors: opened, prepared, bound, stepped through the columns and
// closed for each page; and on one connection with the statement prepared once. All walk the table page after page
// in the same way. The ratios to both floors are printed last.

#include "bench/ratio_reporter.h"
#include "src/messages.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sqlite3.h>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Message ids run from 1 to this number without gaps, so a walk in pages of 100 starts again after
// about 10,000 pages.
constexpr std::int64_t kMessages = 1'000'000;
constexpr std::int64_t kHandles = 1'000;
constexpr std::int64_t kChats = 10'000;
constexpr std::uint32_t kPageRows = 100;
// Every tenth message belongs to a second chat, every hundredth was sent by the user.
constexpr std::int64_t kSecondChatEvery = 10;
// A multiple of kSecondChatEvery, so each message sent by the user is also in two chats: row 100
// passes both tests, row 10 only the first.
constexpr std::int64_t kSentByMeEvery = 100;

// The reporter stores times under the name of the registered function, so these must match the
// BENCHMARK lines below. With a name that matches no run, print_ratio prints nothing.
constexpr const char* kCommand = "MessagesRead";
constexpr const char* kDirect = "StatementDirect";
constexpr const char* kKept = "StatementKept";

// Ends the whole program on failure, so no benchmark ever runs over a half-made schema.
void exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "fixture: %s: %s\n", sql, error ? error : "failed");
        std::exit(1);
    }
}

// Builds $HOME/Library/Messages/chat.db with the four tables the statement reads.
void build_fixture(const fs::path& file) {
    // SQLite creates a missing database file but not the folders above it.
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::exit(1);
    // Without a rollback journal and without waiting for the disk the build is faster. Nothing is
    // lost by it, because the file is made anew in a fresh folder on each run.
    exec(db, "pragma journal_mode=off");
    exec(db, "pragma synchronous=off");
    exec(db, "create table handle (ROWID integer primary key autoincrement, id text not null)");
    exec(db, "create table chat (ROWID integer primary key autoincrement, guid text not null)");
    exec(db, "create table message (ROWID integer primary key autoincrement, guid text, text text, date integer, "
             "handle_id integer default 0, is_from_me integer default 0)");
    exec(db, "create table chat_message_join (chat_id integer, message_id integer, primary key (chat_id, message_id))");
    // One transaction covers all the inserts below; without it each of the two million or so would
    // be a transaction of its own.
    exec(db, "begin");
    sqlite3_stmt* insert = nullptr;
    // The same pointer serves three tables in turn. Each statement is finalized before the next is
    // prepared, as sqlite3_close refuses to close a connection that still has statements.
    sqlite3_prepare_v2(db, "insert into handle (ROWID, id) values (?, ?)", -1, &insert, nullptr);
    for (std::int64_t row = 1; row <= kHandles; ++row) {
        // Adding 1,000,000 keeps all ids equally long: row 1 gives +15551000001 and row 1,000
        // gives +15551001000.
        const std::string id = "+1555" + std::to_string(1'000'000 + row);
        sqlite3_bind_int64(insert, 1, row);
        // SQLITE_TRANSIENT makes SQLite copy the text. The binding outlives sqlite3_reset, while
        // the string is gone at the end of this round.
        sqlite3_bind_text(insert, 2, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_prepare_v2(db, "insert into chat (ROWID, guid) values (?, ?)", -1, &insert, nullptr);
    for (std::int64_t row = 1; row <= kChats; ++row) {
        const std::string guid = "iMessage;-;chat" + std::to_string(row);
        sqlite3_bind_int64(insert, 1, row);
        sqlite3_bind_text(insert, 2, guid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_stmt* join = nullptr;
    sqlite3_prepare_v2(db,
                       "insert into message (ROWID, guid, text, date, handle_id, is_from_me) values (?, ?, ?, ?, ?, ?)",
                       -1, &insert, nullptr);
    sqlite3_prepare_v2(db, "insert into chat_message_join (chat_id, message_id) values (?, ?)", -1, &join, nullptr);
    // Uses the second statement, so a message's join rows can be added while the message statement
    // stays prepared.
    auto add_join = [&](std::int64_t chat, std::int64_t message) {
        sqlite3_bind_int64(join, 1, chat);
        sqlite3_bind_int64(join, 2, message);
        sqlite3_step(join);
        sqlite3_reset(join);
    };
    for (std::int64_t row = 1; row <= kMessages; ++row) {
        const std::string guid = "G-" + std::to_string(row);
        const std::string text = "Message number " + std::to_string(row) + ", with a little text to carry.";
        sqlite3_bind_int64(insert, 1, row);
        sqlite3_bind_text(insert, 2, guid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, text.c_str(), -1, SQLITE_TRANSIENT);
        // Dates rise with the row id in equal steps, from 700,000,001,000,000,000 for row 1 to
        // 701,000,000,000,000,000 for the last, well within 64 bits.
        sqlite3_bind_int64(insert, 4, 700'000'000'000'000'000 + row * 1'000'000'000);
        // The remainder plus one stays within 1 to kHandles, so each message has an existing
        // sender: row 999 gets handle 1,000 and row 1,000 gets handle 1.
        sqlite3_bind_int64(insert, 5, 1 + row % kHandles);
        sqlite3_bind_int64(insert, 6, row % kSentByMeEvery == 0 ? 1 : 0);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        add_join(1 + row % kChats, row);
        // The second chat is the one after the first, wrapping at the end, so the pair never
        // repeats the primary key. Row 10 goes to chats 11 and 12, row 10,000 to chats 1 and 2.
        if (row % kSecondChatEvery == 0) add_join(1 + (row + 1) % kChats, row);
    }
    sqlite3_finalize(insert);
    sqlite3_finalize(join);
    // The index follows the inserts, so it is built once over the full table instead of being
    // updated for each row.
    exec(db, "commit");
    // As in the Messages schema: the join is looked up by message.
    exec(db, "create index chat_message_join_idx_message_id_only on chat_message_join(message_id)");
    sqlite3_close(db);
}

// Binds a page after `after`, steps through it reading every column, counts its rows; the last row's id.
std::int64_t step_page(sqlite3_stmt* statement, std::int64_t after, std::int64_t& rows) {
    // SQLite rejects new bindings on a statement that was stepped and not reset, so a caller that
    // reuses one must reset it between pages.
    sqlite3_bind_int64(statement, 1, after);
    sqlite3_bind_int64(statement, 2, kPageRows);
    // Stays at `after` when the page has no rows, which is how the callers notice the end of the
    // table.
    std::int64_t last = after;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        last = sqlite3_column_int64(statement, 0);
        // The values are not used, so DoNotOptimize keeps the reads from being dropped; a page is
        // meant to include the cost of fetching its columns.
        for (int column = 1; column <= 4; ++column)
            benchmark::DoNotOptimize(sqlite3_column_text(statement, column));
        benchmark::DoNotOptimize(sqlite3_column_int64(statement, 5));
        ++rows;
    }
    return last;
}

void MessagesRead(benchmark::State& state) {
    std::int64_t after = 0;
    std::int64_t rows = 0;
    for (auto _ : state) {
        auto page = q0rv::messages::messages_read(after, kPageRows);
        if (!page) {
            // The reporter leaves out runs with an error, so a failure here also means that
            // neither ratio is printed.
            state.SkipWithError(page.error().c_str());
            break;
        }
        rows += static_cast<std::int64_t>(page->messages);
        // An unchanged cursor means that nothing followed it, and the next round starts from the
        // beginning. The benchmark can thus run for more rounds than the table has pages.
        after = page->next_row_id == after ? 0 : page->next_row_id;
        benchmark::DoNotOptimize(page);
    }
    state.SetItemsProcessed(rows);
}

void StatementDirect(benchmark::State& state) {
    // Relies on main having pointed HOME at the fixture before the benchmarks run.
    const fs::path file = fs::path(std::getenv("HOME")) / q0rv::messages::kDatabasePath;
    const std::string statement_text(q0rv::messages::kReadStatement);
    std::int64_t after = 0;
    std::int64_t rows = 0;
    for (auto _ : state) {
        sqlite3* db = nullptr;
        // Opening and preparing stay inside the loop because their cost belongs to this floor.
        // NOMUTEX drops the connection's own locking, which is enough while one thread uses it.
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        sqlite3_busy_timeout(db, 5'000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, statement_text.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            // The message belongs to the connection, so it is handed over before the close.
            state.SkipWithError(sqlite3_errmsg(db));
            sqlite3_close(db);
            break;
        }
        const std::int64_t last = step_page(statement, after, rows);
        // The statement goes first: with it still open, sqlite3_close would fail and each round
        // would leave a connection behind.
        sqlite3_finalize(statement);
        sqlite3_close(db);
        after = last == after ? 0 : last;
    }
    state.SetItemsProcessed(rows);
}

// The strictest floor: one connection and one prepared statement for every page, only bound, stepped and reset.
void StatementKept(benchmark::State& state) {
    const fs::path file = fs::path(std::getenv("HOME")) / q0rv::messages::kDatabasePath;
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db, 5'000);
    sqlite3_stmt* statement = nullptr;
    const std::string statement_text(q0rv::messages::kReadStatement);
    // Everything before the loop is outside the measured time, so opening and preparing do not
    // count here.
    if (sqlite3_prepare_v2(db, statement_text.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        state.SkipWithError(sqlite3_errmsg(db));
        sqlite3_close(db);
        return;
    }
    std::int64_t after = 0;
    std::int64_t rows = 0;
    for (auto _ : state) {
        const std::int64_t last = step_page(statement, after, rows);
        // Makes the statement ready for the next page's bindings and keeps its compiled form.
        sqlite3_reset(statement);
        after = last == after ? 0 : last;
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    state.SetItemsProcessed(rows);
}

// All three share one unit because the reporter stores times in the unit of each run; a different
// unit on one line would distort its ratio.
BENCHMARK(MessagesRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(StatementDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(StatementKept)->Unit(benchmark::kMicrosecond);

} // namespace

// Arguments are checked before the fixture is built, so a mistyped option fails at once.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    // A writable array, since mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/q0rv-messages-bench.XXXXXX";
    if (!mkdtemp(folder)) return 1;
    const fs::path home = folder;
    // Must come before the benchmarks, which find the database through HOME; it also keeps them
    // away from the user's own files.
    setenv("HOME", home.c_str(), 1);
    std::fprintf(stderr, "building a database of %lld messages...\n", static_cast<long long>(kMessages));
    build_fixture(home / q0rv::messages::kDatabasePath);

    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string page = ", per page of " + std::to_string(kPageRows);
    // Above 1 means that messages_read is slower: 50 µs against 40 µs prints 1.250. A filter that
    // leaves out either benchmark also leaves out this line.
    reporter.print_ratio(("messages_read / the same statement, opened and prepared for each page" + page).c_str(),
                         kCommand, kDirect);
    reporter.print_ratio(("messages_read / the same statement on one connection, prepared once" + page).c_str(),
                         kCommand, kKept);
    benchmark::Shutdown();
    std::error_code ignored;
    // With an error code the removal does not throw, so leftovers do not turn a finished run into
    // a failure.
    fs::remove_all(home, ignored);
    return 0;
}
