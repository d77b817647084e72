// The Messages reader against real SQLite files that the tests build.

#include "chat_db.h"
#include "src/shell/dispatch.h"
#include "src/local_data/messages.h"
#include "support/fakes.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unistd.h>
#include <variant>
#include <vector>

namespace {

using messages_test::Blob;
using messages_test::ChatDb;
using messages_test::Message;
using messages_test::Null;
using messages_test::Real;
using messages_test::ScopedHome;
using messages_test::Text;
namespace fs = std::filesystem;

constexpr std::string_view kMainPage = "q0rv://localhost/index.html";
// Milliseconds from 1970 to 2001, where the stored dates start counting: a stored 0 becomes
// exactly this value.
constexpr std::int64_t k2001InMs = 978'307'200'000;

// Each test gets a fresh fixture, so HOME already points at an empty temporary folder when the
// body starts. No database exists until the test builds one.
class MessagesReader : public ::testing::Test {
protected:
    // Calls a command through the table and the dispatcher, on this thread, as the main thread would.
    fw::Result<fw::json> call(std::string command, fw::json arguments, std::string label = "main",
                              std::string url = std::string(kMainPage), bool url_readable = true) {
        auto view = std::make_shared<testing_support::FakeWebview>(app, std::move(label), std::move(url));
        // When false, the fake web view fails to give its address, which is not the same as giving
        // a wrong one.
        view->url_readable = url_readable;
        auto recorded = testing_support::make_call(std::move(command), std::move(arguments), view);
        const auto table = q0rv::messages_commands();
        EXPECT_TRUE(q0rv::dispatch(table, recorded.call, app.runtime()));
        EXPECT_EQ(*recorded.answers, 1) << "a synchronous command answers before the dispatcher returns";
        // Turns a missing answer into an ordinary error, so the caller's checks fail instead of an
        // empty optional being read.
        if (!*recorded.answer) return fw::fail("no answer");
        return **recorded.answer;
    }

    fw::Result<fw::json> read(std::int64_t after, std::uint32_t limit) {
        return call("messages_read", {{"after", after}, {"limit", limit}});
    }
    // The status is expected to succeed even when no database can be read: the problem is then
    // described inside the value. A real error fails the test and gives a null value.
    fw::json status() {
        auto answer = call("messages_permission_status", fw::json::object());
        EXPECT_TRUE(answer) << answer.error();
        return answer ? *answer : fw::json();
    }

    testing_support::FakeApp app;
    ScopedHome home;
};

// A message in several chats appears once per chat, so its row id is repeated here.
std::vector<std::int64_t> row_ids(const fw::json& page) {
    std::vector<std::int64_t> rows;
    for (const auto& message : page.at("messages"))
        rows.push_back(message.at("row_id").get<std::int64_t>());
    return rows;
}

// Every planted row tries one rule. Rows 2, 3, 4, 8, 9, 10, 11 and 15 are left out: sent by the
// user, without usable text, with a null or non-integer date, or with a value of the wrong storage
// class or encoding. The other seven rows give eight messages, as row 7 is in two chats.
TEST_F(MessagesReader, IncomingTextMessagesComeWithTheirChatSenderAndDate) {
    ChatDb db(home.database());
    db.handle(1, "+15551234567");
    db.handle(2, "friend@example.com");
    db.chat(1, "iMessage;-;+15551234567");
    db.chat(2, "iMessage;+;chat-group-42");
    const std::int64_t seconds = 700'000'000;
    db.message({1, Text{"M-1"}, Text{"Hello"}, seconds, 1, 0, {1}});
    db.message({2, Text{"M-2"}, Text{"Sent by me"}, seconds, 1, 1, {1}});
    db.message({3, Text{"M-3"}, Null{}, seconds, 1, 0, {1}});
    // Text of spaces alone counts as no text, yet the spaces around the body of row 13 are kept as
    // stored.
    db.message({4, Text{"M-4"}, Text{"   "}, seconds, 1, 0, {1}});
    // With a null guid the row number serves as the message id, "5", and with neither handle nor
    // chat both the conversation and the sender fall back to a fixed name.
    db.message({5, Null{}, Text{"No guid, handle or chat"}, std::int64_t{0}, 0, 0, {}});
    // A date in nanoseconds: divided by 1,000,000 it gives 700,000,000,123 milliseconds, the rest
    // being dropped. Having no chat, the message takes its handle as the conversation.
    db.message({6, Text{"M-6"}, Text{"Handle without chat"}, std::int64_t{700'000'000'123'456'789}, 2, 0, {}});
    db.message({7, Text{"M-7"}, Text{"In two chats"}, seconds, 1, 0, {1, 2}});
    db.message({8, Text{"M-8"}, Text{"Null date"}, Null{}, 1, 0, {1}});
    db.message({9, Text{"M-9"}, Text{"not \xFF\xFE UTF-8"}, seconds, 1, 0, {1}});
    db.message({10, Text{"M-10"}, Text{"A date that is not an integer"}, Real{5.5}, 1, 0, {1}});
    // A guid of the wrong storage class drops the row; only a null guid is replaced by the row
    // number.
    db.message({11, Blob{"M-11"}, Text{"A guid that is not text"}, seconds, 1, 0, {1}});
    db.message({12, Text{"M-12"}, Text{"Chat without handle"}, seconds, 0, 0, {2}});
    db.message({13, Text{"M-13"}, Text{" padded \u00e9 body\n"}, seconds, 2, 0, {}});
    // Ids that match no handle or chat row act like missing ones, so the message is kept with the
    // fallback names.
    db.message({14, Text{"M-14"}, Text{"Unknown handle, unknown chat"}, seconds, 99, 0, {99}});
    db.message({15, Text{"M-15"}, Blob{"A body that is not text"}, seconds, 1, 0, {1}});

    auto page = read(0, 100);
    ASSERT_TRUE(page) << page.error();
    // 700,000,000 seconds are 700,000,000,000 milliseconds; with the offset to 2001 that makes
    // 1,678,307,200,000, the number in the text check at the end.
    const std::int64_t at_seconds = seconds * 1000 + k2001InMs;
    auto message = [](std::int64_t row, std::string id, std::string conversation, std::string sender, std::string body,
                      std::int64_t created_at) {
        return fw::json{{"row_id", row},
                        {"external_message_id", id},
                        {"external_conversation_id", conversation},
                        {"sender_label", sender},
                        {"body", body},
                        {"created_at", created_at}};
    };
    // Listed by row and then by conversation, to match the sort below: "+" comes before "-" in
    // ASCII, so the group chat is first for row 7.
    std::vector<fw::json> expected = {
        message(1, "M-1", "iMessage;-;+15551234567", "+15551234567", "Hello", at_seconds),
        message(5, "5", "iMessage", "iMessage", "No guid, handle or chat", k2001InMs),
        message(6, "M-6", "friend@example.com", "friend@example.com", "Handle without chat",
                700'000'000'123 + k2001InMs),
        message(7, "M-7", "iMessage;+;chat-group-42", "+15551234567", "In two chats", at_seconds),
        message(7, "M-7", "iMessage;-;+15551234567", "+15551234567", "In two chats", at_seconds),
        message(12, "M-12", "iMessage;+;chat-group-42", "iMessage", "Chat without handle", at_seconds),
        message(13, "M-13", "friend@example.com", "friend@example.com", " padded \u00e9 body\n", at_seconds),
        message(14, "M-14", "iMessage", "iMessage", "Unknown handle, unknown chat", at_seconds),
    };
    std::vector<fw::json> actual(page->at("messages").begin(), page->at("messages").end());
    const auto rows = row_ids(*page);
    // Checked before the sort below, which would hide a wrong order.
    EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end())) << "messages come in ascending row order";
    // The two rows of message 7 may come in either order.
    auto by_row_and_chat = [](const fw::json& a, const fw::json& b) {
        return std::tie(a["row_id"], a["external_conversation_id"]) <
               std::tie(b["row_id"], b["external_conversation_id"]);
    };
    std::sort(actual.begin(), actual.end(), by_row_and_chat);
    EXPECT_EQ(fw::json(actual), fw::json(expected));
    // The next page starts after this row, so a page that ended in left-out rows does not examine
    // them again.
    EXPECT_EQ(page->at("next_row_id"), 15) << "the last row examined, though it was left out";
    // Keys in ascending order, as every dynamic object is written.
    EXPECT_EQ(page->at("messages").at(0).dump(),
              R"({"body":"Hello","created_at":1678307200000,"external_conversation_id":"iMessage;-;+15551234567",)"
              R"("external_message_id":"M-1","row_id":1,"sender_label":"+15551234567"})");
}

// The window hands the page the answer's text as the command wrote it: it must be the text of the same value.
TEST_F(MessagesReader, ThePageReceivesThePageAsTheTextOfItsValue) {
    ChatDb db(home.database());
    db.handle(1, "+15551234567");
    // Quotes and a backslash in the chat id make sure that ids are escaped as well as bodies.
    db.chat(1, "iMessage;-;\"quoted\"\\chat");
    // Mixes what a JSON writer treats specially or could get wrong: quotes, a backslash, a tab,
    // control characters, delete, a two-byte letter, the line separator U+2028 and a four-byte
    // emoji, then a plain stretch.
    const std::string body = "Say \"hi\" \\ \t\x01\x1F\x7F \xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80 and a long plain tail";
    // Five seconds before 2001, so the text also has to carry a date earlier than the offset:
    // 978,307,200,000 - 5,000.
    db.message({1, Text{"M-1"}, Text{body}, std::int64_t{-5}, 1, 0, {1}});
    // This row and the next are left out of the page, yet next_row_id still has to become 3.
    db.message({2, Text{"M-2"}, Text{"Sent by me"}, std::int64_t{700'000'000}, 1, 1, {1}});
    db.message({3, Text{"M-3"}, Text{"not \xFF UTF-8"}, std::int64_t{700'000'000}, 1, 0, {1}});

    auto view = std::make_shared<testing_support::FakeWebview>(app, "main", std::string(kMainPage));
    // Built by hand because the call needs a responder that receives text, while the fixture's
    // helper reads the answer as a value.
    fw::Call call;
    call.command = "messages_read";
    call.payload.body = fw::json{{"after", 0}, {"limit", 100}};
    call.webview = view;
    std::vector<fw::Result<std::string>> answers;
    call.responder = fw::Responder::with_text([&](fw::Result<std::string> text) { answers.push_back(text); });
    const auto table = q0rv::messages_commands();
    ASSERT_TRUE(q0rv::dispatch(table, call, app.runtime()));
    // Stops here when there is no answer or more than one, as the lines below read the first.
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0].has_value()) << answers[0].error();
    const fw::json expected{
        {"messages",
         {{{"row_id", 1},
           {"external_message_id", "M-1"},
           {"external_conversation_id", "iMessage;-;\"quoted\"\\chat"},
           {"sender_label", "+15551234567"},
           {"body", body},
           {"created_at", k2001InMs - 5'000}}}},
        {"next_row_id", 3}};
    // Compared as text, byte for byte, so key order and escapes must match as well as the values.
    EXPECT_EQ(*answers[0], fw::to_text(expected));
}

// The size of the number alone decides its unit: from -10,000,000,000 to 10,000,000,000 inclusive
// it is seconds, beyond that nanoseconds. Seconds are multiplied by 1,000, nanoseconds divided by
// 1,000,000, and the offset to 2001 is added.
TEST_F(MessagesReader, StoredDatesInSecondsOrNanosecondsBecomeMillisecondsSince1970) {
    struct Case {
        std::int64_t date;
        std::int64_t created_at;
    };
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // One step past the limit changes the result greatly: 10,000,000,001 nanoseconds are only
    // 10,000 milliseconds after 2001. Rounding shows with -10,000,999,999, which gives -10,000 and
    // not -10,001. The smallest 64-bit value is a case of its own because its positive counterpart
    // does not fit in 64 bits.
    const std::vector<Case> cases = {
        {0, 978'307'200'000},
        {700'000'000, 1'678'307'200'000},
        {-1, 978'307'199'000},
        {10'000'000'000, 10'978'307'200'000},         // the largest date in seconds
        {10'000'000'001, 978'307'210'000},            // the smallest in nanoseconds
        {-10'000'000'000, -9'021'692'800'000},        // seconds
        {-10'000'000'001, 978'307'190'000},           // nanoseconds
        {-10'000'999'999, 978'307'190'000},           // rounded toward zero, not down
        {700'000'000'999'999'999, 1'678'307'200'999}, // rounded toward zero
        {kMax, kMax / 1'000'000 + k2001InMs},
        {kMin, kMin / 1'000'000 + k2001InMs},
    };
    ChatDb db(home.database());
    // Row ids follow the order of the cases, so message i on the page belongs to case i.
    for (std::size_t i = 0; i < cases.size(); ++i)
        db.message({static_cast<std::int64_t>(i + 1), Text{"D"}, Text{"dated"}, cases[i].date, 0, 0, {}});

    auto page = read(0, 100);
    ASSERT_TRUE(page) << page.error();
    // The loop below indexes by case, so a dropped row has to stop the test here instead of
    // shifting the comparisons.
    ASSERT_EQ(page->at("messages").size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("stored date " + std::to_string(cases[i].date));
        EXPECT_EQ(page->at("messages").at(i).at("created_at"), cases[i].created_at);
    }
}

// A negative start counts as 0, a limit of 0 as 1, and a limit above 100 as 100.
TEST_F(MessagesReader, AfterAndLimitAreClampedToAPageOfOneToAHundred) {
    ChatDb db(home.database());
    // One transaction for all 150 rows, instead of a commit for each.
    db.exec("begin");
    for (std::int64_t row = 1; row <= 150; ++row)
        db.message({row, Text{"G"}, Text{"message"}, std::int64_t{1}, 0, 0, {}});
    db.exec("commit");

    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t after;
        std::uint32_t limit;
        std::size_t count;
        std::int64_t first; // the first row returned, when any
        std::int64_t next;
    };
    // From 140 only rows 141 to 150 are left, so ten come back although 100 were allowed. With
    // nothing after the start, next_row_id repeats the start, even at the largest 64-bit value,
    // where adding one would overflow.
    const std::vector<Case> cases = {
        {-5, 0, 1, 1, 1},         {kMin, 1, 1, 1, 1},    {0, 99, 99, 1, 99},
        {0, 100, 100, 1, 100},    {0, 500, 100, 1, 100}, {0, std::numeric_limits<std::uint32_t>::max(), 100, 1, 100},
        {140, 100, 10, 141, 150}, {150, 10, 0, 0, 150},  {kMax, 5, 0, 0, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("after " + std::to_string(c.after) + ", limit " + std::to_string(c.limit));
        auto page = read(c.after, c.limit);
        ASSERT_TRUE(page) << page.error();
        const auto rows = row_ids(*page);
        EXPECT_EQ(rows.size(), c.count);
        if (!rows.empty()) {
            EXPECT_EQ(rows.front(), c.first);
        }
        EXPECT_EQ(page->at("next_row_id"), c.next);
    }
}

// Follows next_row_id from page to page as a caller would, with limits below and above the number
// of chats of one message.
TEST_F(MessagesReader, PagingReachesEveryReadableRowOnceWhateverThePageSize) {
    ChatDb db(home.database());
    db.handle(1, "+15550000001");
    for (std::int64_t chat = 1; chat <= 3; ++chat)
        db.chat(chat, "chat-" + std::to_string(chat));
    // Rows 2, 3, 6, 7 and 9 are left out for the reasons tried above, so unreadable rows lie
    // between the readable ones. Rows 4, 5 and 10 are in several chats and must not be split
    // between pages, because the next page starts after a row id and would miss the remaining
    // chats.
    db.message({1, Text{"G1"}, Text{"good"}, std::int64_t{1}, 1, 0, {1}});
    db.message({2, Text{"G2"}, Text{"null date"}, Null{}, 1, 0, {1}});
    db.message({3, Text{"G3"}, Text{"bad \xC3"}, std::int64_t{1}, 1, 0, {1}});
    db.message({4, Text{"G4"}, Text{"two chats"}, std::int64_t{1}, 1, 0, {1, 2}});
    db.message({5, Text{"G5"}, Text{"three chats"}, std::int64_t{1}, 1, 0, {1, 2, 3}});
    db.message({6, Text{"G6"}, Text{"null date"}, Null{}, 1, 0, {1}});
    db.message({7, Text{"G7"}, Text{"a date with a fraction"}, Real{1.5}, 1, 0, {1}});
    db.message({8, Text{"G8"}, Text{"good"}, std::int64_t{1}, 1, 0, {}});
    db.message({9, Text{"G9"}, Text{"sent by me"}, std::int64_t{1}, 1, 1, {1}});
    db.message({10, Text{"G10"}, Text{"two chats, last"}, std::int64_t{1}, 1, 0, {2, 3}});

    using Row = std::pair<std::int64_t, std::string>;
    // A multiset, so a message returned twice makes the comparison fail just as a missing one
    // does. Row 8 has no chat and shows its handle instead.
    const std::multiset<Row> everything = {{1, "chat-1"},       {4, "chat-1"},  {4, "chat-2"},
                                           {5, "chat-1"},       {5, "chat-2"},  {5, "chat-3"},
                                           {8, "+15550000001"}, {10, "chat-2"}, {10, "chat-3"}};
    for (std::uint32_t limit : {1u, 2u, 3u, 4u, 100u}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        std::multiset<Row> seen;
        std::int64_t after = 0;
        int pages = 0;
        // The bound turns paging that never settles into a failure below instead of an endless
        // loop.
        for (; pages < 100; ++pages) {
            auto page = read(after, limit);
            ASSERT_TRUE(page) << page.error();
            for (const auto& message : page->at("messages"))
                seen.insert({message.at("row_id").get<std::int64_t>(),
                             message.at("external_conversation_id").get<std::string>()});
            const std::int64_t next = page->at("next_row_id").get<std::int64_t>();
            // An unchanged next_row_id is the sign of the end. An empty page alone is not: with
            // limit 1, row 2 gives an empty page although more rows follow.
            if (next == after) {
                EXPECT_TRUE(page->at("messages").empty());
                break;
            }
            EXPECT_GT(next, after);
            after = next;
        }
        EXPECT_LT(pages, 100) << "paging did not come to an end";
        EXPECT_EQ(seen, everything);
        // Row 10 is the last one, and paging must stop there whatever the limit.
        EXPECT_EQ(after, 10);
    }

    struct Case {
        std::int64_t after;
        std::uint32_t limit;
        std::vector<std::int64_t> rows;
        std::int64_t next;
    };
    // Unreadable rows use up the limit: from 0 with limit 2, rows 1 and 2 are taken and only row 1
    // is returned. A row sent by the user does not: from 7 with limit 2, row 9 is passed over and
    // row 10 is reached. Each chat of a message counts as well, but the last message is completed,
    // so row 5 gives three entries with limit 2.
    const std::vector<Case> cases = {
        {0, 2, {1}, 2},    // a left-out row ends the page: the next starts after it
        {5, 2, {}, 7},     // a page of left-out rows alone still moves on
        {3, 1, {4, 4}, 4}, // a full page takes the rest of its last message's chats
        {4, 2, {5, 5, 5}, 5}, {7, 2, {8, 10, 10}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("after " + std::to_string(c.after) + ", limit " + std::to_string(c.limit));
        auto page = read(c.after, c.limit);
        ASSERT_TRUE(page) << page.error();
        EXPECT_EQ(row_ids(*page), c.rows);
        EXPECT_EQ(page->at("next_row_id"), c.next);
    }
}

// The latest row includes messages sent by the user, although reading leaves them out.
TEST_F(MessagesReader, TheStatusReportsTheLatestRowOfAnyMessage) {
    ChatDb db(home.database());
    EXPECT_EQ(status(), (fw::json{{"available", true}, {"latest_row_id", 0}}));
    // A start below zero on an empty table comes back as 0, not as the -5 that was passed.
    auto empty = read(-5, 10);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(*empty, (fw::json{{"messages", fw::json::array()}, {"next_row_id", 0}}));

    // Row 41 is sent by the user and has the higher id, so a status that counted only incoming
    // messages would report 3.
    db.message({3, Text{"G3"}, Text{"incoming"}, std::int64_t{1}, 0, 0, {}});
    db.message({41, Text{"G41"}, Text{"sent by me"}, std::int64_t{1}, 0, 1, {}});
    EXPECT_EQ(status(), (fw::json{{"available", true}, {"latest_row_id", 41}}));
}

// Four messages for four stages: no home folder, no file, a file that cannot be opened, and a file
// that opens but cannot be queried.
TEST_F(MessagesReader, ADatabaseThatCannotBeReadGivesItsOwnMessage) {
    constexpr std::string_view kHome = "Home folder unavailable";
    constexpr std::string_view kNotFound = "Messages database was not found on this Mac.";
    constexpr std::string_view kCannotOpen = "Allow Q0RV Full Disk Access to sync iMessage.";
    constexpr std::string_view kCannotPrepare = "Messages could not be prepared for sync.";
    const fs::path database = home.database();
    const fs::path folder = database.parent_path();

    struct Case {
        std::string name;
        // Runs after the leftovers of the previous case are removed, and leaves the disk or HOME
        // in the state under test.
        std::function<void()> arrange;
        std::string read_error;
        fw::json status;
        // Needed where the obstacle is a file mode, which a test running as root would otherwise
        // pass straight through.
        bool file_modes_apply = false;
    };
    const auto unavailable = [](std::string_view message) {
        return fw::json{{"available", false}, {"error", message}};
    };
    // The status succeeds for a file that opens, even when its contents cannot be used: the latest
    // row is then 0, and only reading reports the problem.
    const fw::json opened = {{"available", true}, {"latest_row_id", 0}};
    const std::vector<Case> cases = {
        {"HOME is not set", [] { unsetenv("HOME"); }, std::string(kHome), unavailable(kHome)},
        {"HOME is empty", [] { setenv("HOME", "", 1); }, std::string(kHome), unavailable(kHome)},
        {"no database", [] {}, std::string(kNotFound), unavailable(kNotFound)},
        {"a link to nowhere",
         [&] {
             fs::create_directories(folder);
             fs::create_symlink(home.path() / "gone.db", database);
         },
         std::string(kNotFound), unavailable(kNotFound)},
        {"a folder that may not be searched",
         [&] {
             ChatDb db(database);
             // Without the search permission on the folder, the file inside cannot be looked up,
             // so the answer is the same as for a missing file.
             fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_write);
         },
         std::string(kNotFound), unavailable(kNotFound), true},
        {"a file that may not be read",
         [&] {
             ChatDb db(database);
             fs::permissions(database, fs::perms::none);
         },
         std::string(kCannotOpen), unavailable(kCannotOpen), true},
        {"a file that is not a database",
         [&] {
             fs::create_directories(folder);
             // SQLite does not check the contents when it opens a file, only on first use, so this
             // fails one stage later than an unreadable file.
             std::ofstream(database) << "not a database, just text that goes on for a while\n";
         },
         std::string(kCannotPrepare), opened},
        {"a database without the message table",
         [&] {
             ChatDb db(database);
             db.exec("drop table message");
         },
         std::string(kCannotPrepare), opened},
    };
    const char* own_home = std::getenv("HOME");
    // Copied, because two of the cases change HOME and the pointer from getenv may not survive
    // that.
    const std::string saved_home = own_home ? own_home : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Permissions come back first: the case with the locked folder would otherwise keep
        // remove_all from emptying it. On the first round the folder does not exist, and that
        // error is ignored.
        fs::permissions(folder, fs::perms::owner_all, ignored);
        fs::remove_all(folder, ignored);
        setenv("HOME", saved_home.c_str(), 1);
        c.arrange();
        // Made after the arrangement and destroyed at the end of the round, so the loss of
        // privileges covers only the two calls and not the cleanup of the next case.
        std::optional<messages_test::FileModesApply> modes;
        if (c.file_modes_apply) modes.emplace();
        const auto read_answer = read(0, 10);
        EXPECT_EQ(read_answer ? std::string("a page") : read_answer.error(), c.read_error);
        EXPECT_EQ(status(), c.status);
    }
    setenv("HOME", saved_home.c_str(), 1);
}

// Each case reads once, changes the file, and reads again. A connection or statement kept from the
// first read would show old rows or miss the change.
TEST_F(MessagesReader, EachPageSeesTheDatabaseFileAsItIsNow) {
    constexpr std::string_view kNotFound = "Messages database was not found on this Mac.";
    constexpr std::string_view kCannotOpen = "Allow Q0RV Full Disk Access to sync iMessage.";
    constexpr std::string_view kCannotPrepare = "Messages could not be prepared for sync.";
    const fs::path database = home.database();
    const auto incoming = [](std::int64_t row) {
        return Message{row, Text{"G" + std::to_string(row)}, Text{"text " + std::to_string(row)}};
    };
    // The connection closes when the lambda returns, so the file is finished before it is renamed
    // or read.
    const auto database_with = [&](const fs::path& file, std::vector<std::int64_t> rows) {
        ChatDb db(file);
        for (std::int64_t row : rows)
            db.message(incoming(row));
    };
    struct Case {
        std::string name;
        std::function<void()> change; // between the first page and the second
        // Either the rows expected on the second page or the error message expected instead.
        std::variant<std::vector<std::int64_t>, std::string_view> second_page;
        bool file_modes_apply = false;
    };
    const std::vector<Case> cases = {
        {"rows written by another program",
         [&] {
             ChatDb writer(database, ChatDb::existing);
             writer.message(incoming(5));
         },
         std::vector<std::int64_t>{1, 2, 5}},
        {"another file renamed over it",
         [&] {
             // A connection still open from the first read would stay with the replaced file and
             // give rows 1 and 2 again; only opening by path finds row 7.
             database_with(home.path() / "new.db", {7});
             fs::rename(home.path() / "new.db", database);
         },
         std::vector<std::int64_t>{7}},
        {"removed", [&] { fs::remove(database); }, kNotFound},
        {"removed and made anew",
         [&] {
             // The path is the same but the file is new, so remembering the path alone does not
             // show the change.
             fs::remove(database);
             database_with(database, {3});
         },
         std::vector<std::int64_t>{3}},
        {"its message table dropped",
         [&] {
             ChatDb writer(database, ChatDb::existing);
             writer.exec("drop table message");
         },
         kCannotPrepare},
        {"made unreadable", [&] { fs::permissions(database, fs::perms::none); }, kCannotOpen, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(database.parent_path(), ignored);
        database_with(database, {1, 2});
        auto first = read(0, 10);
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(row_ids(*first), (std::vector<std::int64_t>{1, 2}));

        // No read of the database outlasts the call: a writer gets the whole file at once.
        {
            ChatDb writer(database, ChatDb::existing);
            // With no waiting time, a lock left by the first read makes the next statement fail at
            // once with a busy error.
            sqlite3_busy_timeout(writer.get(), 0);
            EXPECT_EQ(sqlite3_exec(writer.get(), "begin exclusive; commit", nullptr, nullptr, nullptr), SQLITE_OK);
        }

        c.change();
        // Created after the change, so only the second read runs without the override of file
        // modes.
        std::optional<messages_test::FileModesApply> modes;
        if (c.file_modes_apply) modes.emplace();
        auto second = read(0, 10);
        if (const auto* rows = std::get_if<std::vector<std::int64_t>>(&c.second_page)) {
            ASSERT_TRUE(second) << second.error();
            EXPECT_EQ(row_ids(*second), *rows);
        } else {
            EXPECT_EQ(second ? std::string("a page") : second.error(), std::get<std::string_view>(c.second_page));
        }
    }
}

// The file sits outside the usual folder, and only the link has the expected name.
TEST_F(MessagesReader, ALinkToTheDatabaseIsFollowed) {
    const fs::path elsewhere = home.path() / "elsewhere.db";
    {
        ChatDb db(elsewhere);
        db.message({2, Text{"G2"}, Text{"through a link"}, std::int64_t{1}, 0, 0, {}});
    }
    // ChatDb made the folders for its own file only, so the place for the link has to be created
    // here.
    fs::create_directories(home.database().parent_path());
    fs::create_symlink(elsewhere, home.database());
    auto page = read(0, 10);
    ASSERT_TRUE(page) << page.error();
    EXPECT_EQ(row_ids(*page), std::vector<std::int64_t>{2});
}

TEST_F(MessagesReader, AHomeFolderNamedLikeAnAddressIsStillAPlainFolder) {
    // Relative to the working folder: "file:home/..." would be read as an address of "home/...", the decoy.
    const fs::path working = home.path() / "work";
    {
        // Both databases hold one row with the same number; only the guid tells which of them was
        // opened.
        ChatDb real(working / "file:home" / q0rv::messages::kDatabasePath);
        real.message({1, Text{"REAL"}, Text{"the real database"}, std::int64_t{1}, 0, 0, {}});
        ChatDb decoy(working / "home" / q0rv::messages::kDatabasePath);
        decoy.message({1, Text{"DECOY"}, Text{"a decoy"}, std::int64_t{1}, 0, 0, {}});
    }
    // The working folder and HOME belong to the whole process. Both are put back before the first
    // ASSERT, so a failure cannot leave them changed for the tests that follow.
    const fs::path previous = fs::current_path();
    fs::current_path(working);
    setenv("HOME", "file:home", 1);
    auto page = read(0, 10);
    fs::current_path(previous);
    setenv("HOME", home.path().c_str(), 1);
    ASSERT_TRUE(page) << page.error();
    ASSERT_EQ(page->at("messages").size(), 1u);
    EXPECT_EQ(page->at("messages").at(0).at("external_message_id"), "REAL");
}

// Reading needs both the web view labelled "main" and an interface address on the expected host;
// port, query and panel make no difference.
TEST_F(MessagesReader, OnlyTheMainWindowsInterfaceReadsMessages) {
    {
        ChatDb db(home.database());
        db.message({1, Text{"G1"}, Text{"hello"}, std::int64_t{1}, 0, 0, {}});
    }
    constexpr std::string_view kRefused = "Messages are available in the regular Q0RV window.";
    struct Case {
        std::string name;
        std::string label;
        std::string url;
        std::string expected; // "page" when the page is read
        bool url_readable = true;
    };
    // Each refused case changes one thing: the scheme, the label or the host. The unreadable
    // address gives its own message, because then the caller cannot be judged at all.
    const std::vector<Case> cases = {
        {"the main window's interface", "main", std::string(kMainPage), "page"},
        {"the guest page, with a port", "main", "q0rv://localhost:5173/index.html?preview=1&panel=tandrel-os", "page"},
        {"a web site in the main window", "main", "https://localhost/index.html", std::string(kRefused)},
        {"the interface in another web view", "brisel-2", std::string(kMainPage), std::string(kRefused)},
        {"another host", "main", "q0rv://127.0.0.1/index.html", std::string(kRefused)},
        {"an address that cannot be read", "main", std::string(kMainPage), "The web view is no longer available.",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = call("messages_read", {{"after", 0}, {"limit", 10}}, c.label, c.url, c.url_readable);
        EXPECT_EQ(answer ? std::string("page") : answer.error(), c.expected);
        // The status makes no caller check.
        auto status = call("messages_permission_status", fw::json::object(), c.label, c.url, c.url_readable);
        ASSERT_TRUE(status);
        // Row 1 is reported even to callers that were refused the messages themselves.
        EXPECT_EQ(*status, (fw::json{{"available", true}, {"latest_row_id", 1}}));
    }
}

TEST_F(MessagesReader, ArgumentsOfTheWrongKindAreRefusedByTheFramework) {
    // A usable database is in place, so an error can come only from the arguments.
    ChatDb db(home.database());
    struct Case {
        fw::json arguments;
        std::string starts_with;
    };
    // A fraction and a number given as text are both refused, not converted. For the limit, -1 and
    // 4,294,967,296 lie just outside what 32 unsigned bits hold; without the check they would wrap
    // to the largest value and to 0, which the clamping would accept.
    const std::vector<Case> cases = {
        {{{"limit", 10}}, "Command messages_read is missing the required argument \"after\""},
        {{{"after", 0}}, "Command messages_read is missing the required argument \"limit\""},
        {{{"after", "0"}, {"limit", 10}}, "Command messages_read received an invalid argument \"after\""},
        {{{"after", 1.5}, {"limit", 10}}, "Command messages_read received an invalid argument \"after\""},
        {{{"after", 0}, {"limit", -1}}, "Command messages_read received an invalid argument \"limit\""},
        {{{"after", 0}, {"limit", 4294967296ull}}, "Command messages_read received an invalid argument \"limit\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        auto answer = call("messages_read", c.arguments);
        ASSERT_FALSE(answer);
        // Only the beginning is compared, which leaves the detail after the argument's name free
        // to vary. An answer shorter than the expected start fails as well.
        EXPECT_EQ(answer.error().substr(0, c.starts_with.size()), c.starts_with);
    }
}

} // namespace
