// What `messages_read` costs beyond SQLite: pages of 100 over a 1,000,000-message database. The headline floor is
// the same statement on one connection, prepared once, writing the same JSON text for each page by the most direct
// means (the columns as SQLite hands them over, no checks of their types or text, strings escaped by the same
// writer of JSON strings); its pages are checked to be the command's, byte for byte, before anything is timed. Two
// more floors show where the time lies: the kept statement only stepped through its columns, writing nothing; and
// the statement opened, prepared and closed for each page. All walk the table page after page in the same way. The
// ratios are printed last.

#include "bench/ratio_reporter.h"
#include "framework/json.h"
#include "src/local_data/messages.h"

#include <benchmark/benchmark.h>
#include <charconv>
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

constexpr std::int64_t kMessages = 1'000'000;
constexpr std::int64_t kHandles = 1'000;
constexpr std::int64_t kChats = 10'000;
constexpr std::uint32_t kPageRows = 100;
// Every tenth message belongs to a second chat, every hundredth was sent by the user.
constexpr std::int64_t kSecondChatEvery = 10;
constexpr std::int64_t kSentByMeEvery = 100;

constexpr const char* kCommand = "MessagesRead";
constexpr const char* kDirect = "StatementDirect";
constexpr const char* kKept = "StatementKept";
constexpr const char* kKeptJson = "StatementKeptWritingJson";

void exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "fixture: %s: %s\n", sql, error ? error : "failed");
        std::exit(1);
    }
}

// Builds $HOME/Library/Messages/chat.db with the four tables the statement reads.
void build_fixture(const fs::path& file) {
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::exit(1);
    exec(db, "pragma journal_mode=off");
    exec(db, "pragma synchronous=off");
    exec(db, "create table handle (ROWID integer primary key autoincrement, id text not null)");
    exec(db, "create table chat (ROWID integer primary key autoincrement, guid text not null)");
    exec(db, "create table message (ROWID integer primary key autoincrement, guid text, text text, date integer, "
             "handle_id integer default 0, is_from_me integer default 0)");
    exec(db, "create table chat_message_join (chat_id integer, message_id integer, primary key (chat_id, message_id))");
    exec(db, "begin");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "insert into handle (ROWID, id) values (?, ?)", -1, &insert, nullptr);
    for (std::int64_t row = 1; row <= kHandles; ++row) {
        const std::string id = "+1555" + std::to_string(1'000'000 + row);
        sqlite3_bind_int64(insert, 1, row);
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
        sqlite3_bind_int64(insert, 4, 700'000'000'000'000'000 + row * 1'000'000'000);
        sqlite3_bind_int64(insert, 5, 1 + row % kHandles);
        sqlite3_bind_int64(insert, 6, row % kSentByMeEvery == 0 ? 1 : 0);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        add_join(1 + row % kChats, row);
        if (row % kSecondChatEvery == 0) add_join(1 + (row + 1) % kChats, row);
    }
    sqlite3_finalize(insert);
    sqlite3_finalize(join);
    exec(db, "commit");
    // As in the Messages schema: the join is looked up by message.
    exec(db, "create index chat_message_join_idx_message_id_only on chat_message_join(message_id)");
    sqlite3_close(db);
}

// Binds a page after `after`, steps through it reading every column, counts its rows; the last row's id.
std::int64_t step_page(sqlite3_stmt* statement, std::int64_t after, std::int64_t& rows) {
    sqlite3_bind_int64(statement, 1, after);
    sqlite3_bind_int64(statement, 2, kPageRows);
    std::int64_t last = after;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        last = sqlite3_column_int64(statement, 0);
        for (int column = 1; column <= 4; ++column)
            benchmark::DoNotOptimize(sqlite3_column_text(statement, column));
        benchmark::DoNotOptimize(sqlite3_column_int64(statement, 5));
        ++rows;
    }
    return last;
}

// The floor's page text. The command's rules for what a page holds are the answer's, so the floor keeps them: a page
// ends after kPageRows rows but never inside one message's rows, and dates become milliseconds since 1970.
constexpr std::int64_t kLargestDateInSeconds = 10'000'000'000;
constexpr std::int64_t kMillisecondsFrom1970To2001 = 978'307'200'000;

void append_number(std::string& out, std::int64_t value) {
    char digits[24];
    out.append(digits, std::to_chars(std::begin(digits), std::end(digits), value).ptr);
}

void append_text_column(std::string& out, sqlite3_stmt* row, int column) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
    fw::append_json_string(out, std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(row, column))));
}

// `next` becomes where the next page starts; `rows` counts the rows written.
std::string kept_page_json(sqlite3_stmt* statement, std::int64_t after, std::int64_t& next, std::int64_t& rows) {
    sqlite3_bind_int64(statement, 1, after);
    sqlite3_bind_int64(statement, 2, -1);
    std::string text;
    text.reserve(32 << 10);
    text.append(R"({"messages":[)");
    std::int64_t last = after;
    std::int64_t examined = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        const std::int64_t row_id = sqlite3_column_int64(statement, 0);
        if (examined >= kPageRows && row_id != last) break;
        if (examined++ > 0) text.push_back(',');
        ++rows;
        last = row_id;
        const std::int64_t date = sqlite3_column_int64(statement, 5);
        const std::int64_t since_2001 =
            date >= -kLargestDateInSeconds && date <= kLargestDateInSeconds ? date * 1'000 : date / 1'000'000;
        text.append(R"({"body":)");
        append_text_column(text, statement, 4);
        text.append(R"(,"created_at":)");
        append_number(text, since_2001 + kMillisecondsFrom1970To2001);
        text.append(R"(,"external_conversation_id":)");
        append_text_column(text, statement, 2);
        text.append(R"(,"external_message_id":)");
        append_text_column(text, statement, 1);
        text.append(R"(,"row_id":)");
        append_number(text, row_id);
        text.append(R"(,"sender_label":)");
        append_text_column(text, statement, 3);
        text.push_back('}');
    }
    sqlite3_reset(statement);
    text.append(R"(],"next_row_id":)");
    append_number(text, last);
    text.push_back('}');
    next = last;
    return text;
}

// The floor's connection and statement, made once.
struct KeptStatement {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;

    KeptStatement() {
        const fs::path file = fs::path(std::getenv("HOME")) / q0rv::messages::kDatabasePath;
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        sqlite3_busy_timeout(db, 5'000);
        const std::string statement_text(q0rv::messages::kReadStatement);
        if (sqlite3_prepare_v2(db, statement_text.c_str(), -1, &statement, nullptr) != SQLITE_OK) statement = nullptr;
    }
    ~KeptStatement() {
        sqlite3_finalize(statement);
        sqlite3_close(db);
    }
};

// The floor must write what the command writes: a few pages, from the start and from further on, compared whole.
bool floor_writes_the_commands_pages() {
    KeptStatement kept;
    if (!kept.statement) return false;
    for (std::int64_t after : {std::int64_t{0}, std::int64_t{12'345}, kMessages - 50}) {
        auto page = q0rv::messages::messages_read(after, kPageRows);
        std::int64_t next = 0;
        std::int64_t rows = 0;
        if (!page || page->json.text != kept_page_json(kept.statement, after, next, rows) || page->next_row_id != next)
            return false;
    }
    return true;
}

void MessagesRead(benchmark::State& state) {
    std::int64_t after = 0;
    std::int64_t rows = 0;
    for (auto _ : state) {
        auto page = q0rv::messages::messages_read(after, kPageRows);
        if (!page) {
            state.SkipWithError(page.error().c_str());
            break;
        }
        rows += static_cast<std::int64_t>(page->messages);
        after = page->next_row_id == after ? 0 : page->next_row_id;
        benchmark::DoNotOptimize(page);
    }
    state.SetItemsProcessed(rows);
}

void StatementDirect(benchmark::State& state) {
    const fs::path file = fs::path(std::getenv("HOME")) / q0rv::messages::kDatabasePath;
    const std::string statement_text(q0rv::messages::kReadStatement);
    std::int64_t after = 0;
    std::int64_t rows = 0;
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        sqlite3_busy_timeout(db, 5'000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, statement_text.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            state.SkipWithError(sqlite3_errmsg(db));
            sqlite3_close(db);
            break;
        }
        const std::int64_t last = step_page(statement, after, rows);
        sqlite3_finalize(statement);
        sqlite3_close(db);
        after = last == after ? 0 : last;
    }
    state.SetItemsProcessed(rows);
}

// Walks the table on the kept statement, page after page, with `page(statement, after, rows)`, which reads the page
// after row `after`, counts its rows and gives the last row's id.
template <class ReadPage> void walk_kept(benchmark::State& state, ReadPage page) {
    KeptStatement kept;
    if (!kept.statement) {
        state.SkipWithError(sqlite3_errmsg(kept.db));
        return;
    }
    std::int64_t after = 0;
    std::int64_t rows = 0;
    for (auto _ : state) {
        const std::int64_t last = page(kept.statement, after, rows);
        after = last == after ? 0 : last;
    }
    state.SetItemsProcessed(rows);
}

// One connection and one prepared statement for every page, only bound, stepped and reset: it writes nothing, so it
// is below any floor that does the command's work, and shows what writing the page costs.
void StatementKept(benchmark::State& state) {
    walk_kept(state, [](sqlite3_stmt* statement, std::int64_t after, std::int64_t& rows) {
        const std::int64_t last = step_page(statement, after, rows);
        sqlite3_reset(statement);
        return last;
    });
}

// The headline floor: the kept statement, writing each page's answer as the command does.
void StatementKeptWritingJson(benchmark::State& state) {
    walk_kept(state, [](sqlite3_stmt* statement, std::int64_t after, std::int64_t& rows) {
        std::int64_t next = 0;
        std::string text = kept_page_json(statement, after, next, rows);
        benchmark::DoNotOptimize(text.data());
        return next;
    });
}

BENCHMARK(MessagesRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(StatementKeptWritingJson)->Unit(benchmark::kMicrosecond);
BENCHMARK(StatementDirect)->Unit(benchmark::kMicrosecond);
BENCHMARK(StatementKept)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    char folder[] = "/tmp/q0rv-messages-bench.XXXXXX";
    if (!mkdtemp(folder)) return 1;
    const fs::path home = folder;
    setenv("HOME", home.c_str(), 1);
    std::fprintf(stderr, "building a database of %lld messages...\n", static_cast<long long>(kMessages));
    build_fixture(home / q0rv::messages::kDatabasePath);

    if (!floor_writes_the_commands_pages()) {
        std::fprintf(stderr, "the floor does not write the pages messages_read writes\n");
        return 1;
    }

    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string page = ", per page of " + std::to_string(kPageRows);
    reporter.print_ratio(
        ("messages_read / the same statement on one connection, prepared once, writing the same JSON" + page).c_str(),
        kCommand, kKeptJson);
    reporter.print_ratio(
        ("messages_read / the same statement on one connection, prepared once, writing nothing" + page).c_str(),
        kCommand, kKept);
    reporter.print_ratio(("messages_read / the same statement, opened and prepared for each page" + page).c_str(),
                         kCommand, kDirect);
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(home, ignored);
    return 0;
}
