/*
 * Writes SQLite files row by row and sets up the surroundings a reader meets: the home folder it
 * looks in and the file permissions it is bound by. A test usually makes a ScopedHome first, hands
 * its database path to ChatDb, adds rows, and creates FileModesApply last, just before the read.
 * Each row goes through one insert routine, where the type held by a Value decides the storage
 * class bound for the column. Failed SQLite calls are reported as test failures without throwing,
 * so the test runs on after them. ScopedHome and FileModesApply change state outside themselves
 * and put it back when destroyed.
 */
#pragma once
// A Messages database built by the tests: the four tables the reader uses, with the columns it reads, and rows of
// any storage class so that unreadable rows can be planted.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

namespace messages_test {

namespace fs = std::filesystem;

struct Null {};
// Needs a fraction to stay a REAL in the date column: SQLite turns a whole value such as 5.0 into
// an integer there, because the column is declared integer.
struct Real {
    double value;
};
// Stays a BLOB even in a column declared text, since SQLite does not convert blobs on insert.
struct Blob {
    std::string bytes;
};
struct Text {
    std::string bytes; // stored as TEXT whatever the bytes, as another program could
};
using Value = std::variant<Null, std::int64_t, Real, Text, Blob>;

// Tests fill this by position, so the order of the fields is part of its use. Only row_id has no
// default.
struct Message {
    std::int64_t row_id;
    Value guid = Null{};
    Value text = Null{};
    Value date = std::int64_t{700'000'000};
    // 0 stands for no sender as long as no handle row is given that number.
    std::int64_t handle_id = 0;
    std::int64_t is_from_me = 0;
    // One join row is written per entry. An id without a chat row is accepted, because foreign
    // keys are not switched on here.
    std::vector<std::int64_t> chats = {};
};

class ChatDb {
public:
    // Opens a database that is already there, to write to it as another program would.
    struct Existing {};
    static constexpr Existing existing{};
    // Without the create flag a missing file is an error instead of a new empty database, and no
    // schema is added.
    ChatDb(const fs::path& file, Existing) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << file;
    }

    // Creates the database file (and its folders) with an empty schema.
    explicit ChatDb(const fs::path& file) {
        fs::create_directories(file.parent_path());
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot create " << file;
        exec("create table handle (ROWID integer primary key autoincrement, id text not null, service text)");
        exec("create table chat (ROWID integer primary key autoincrement, guid text not null, chat_identifier text)");
        // Unlike the ids of handle and chat, guid and text may be null here, so that incomplete
        // messages can be planted.
        exec("create table message (ROWID integer primary key autoincrement, guid text, text text, date integer, "
             "handle_id integer default 0, is_from_me integer default 0, service text)");
        // The pair is the primary key, so listing the same chat twice for one message fails the
        // test.
        exec("create table chat_message_join (chat_id integer references chat (ROWID) on delete cascade, "
             "message_id integer references message (ROWID) on delete cascade, primary key (chat_id, message_id))");
        exec("create index chat_message_join_idx_message_id_only on chat_message_join(message_id)");
    }
    // Also covers a failed open: SQLite usually hands back a connection even then, and closing a
    // null one does nothing.
    ~ChatDb() { sqlite3_close_v2(db_); }
    ChatDb(const ChatDb&) = delete;
    ChatDb& operator=(const ChatDb&) = delete;

    void exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
            ADD_FAILURE() << sql << ": " << (message ? message : "failed");
        // SQLite allocated the text, so SQLite must free it; null is accepted.
        sqlite3_free(message);
    }

    void handle(std::int64_t row_id, const std::string& id) {
        insert("insert into handle (ROWID, id) values (?, ?)", {row_id, Text{id}});
    }
    void chat(std::int64_t row_id, const std::string& guid) {
        insert("insert into chat (ROWID, guid) values (?, ?)", {row_id, Text{guid}});
    }
    void join(std::int64_t chat_id, std::int64_t message_id) {
        insert("insert into chat_message_join (chat_id, message_id) values (?, ?)", {chat_id, message_id});
    }
    // Writes the message and then its join rows, each as its own transaction unless the caller has
    // run "begin" through exec.
    void message(const Message& m) {
        insert("insert into message (ROWID, guid, text, date, handle_id, is_from_me) values (?, ?, ?, ?, ?, ?)",
               {m.row_id, m.guid, m.text, m.date, m.handle_id, m.is_from_me});
        for (std::int64_t chat_id : m.chats)
            join(chat_id, m.row_id);
    }

    // Lent for direct SQLite calls; the connection is still closed by this object.
    sqlite3* get() const { return db_; }

private:
    // Values match the question marks by position. A missing value would be stored as null, since
    // SQLite treats an unbound parameter as null.
    void insert(const char* sql, const std::vector<Value>& values) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            // A failed prepare leaves the statement null, so there is nothing to finalize.
            return;
        }
        // SQLite numbers parameters from 1, the vector from 0.
        for (int i = 0; i < static_cast<int>(values.size()); ++i)
            bind(statement, i + 1, values[static_cast<std::size_t>(i)]);
        // An insert returns no rows, so success is SQLITE_DONE. A repeated row id, for example,
        // ends up here as a failure.
        if (sqlite3_step(statement) != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
        sqlite3_finalize(statement);
    }

    static void bind(sqlite3_stmt* statement, int index, const Value& value) {
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                // The last branch takes whatever is not named before it, so a type added to Value
                // needs a branch of its own. Lengths are passed explicitly, which keeps zero
                // bytes, and SQLITE_TRANSIENT makes SQLite take its own copy. An empty Blob
                // becomes a zero-length blob, not null.
                if constexpr (std::is_same_v<V, Null>)
                    sqlite3_bind_null(statement, index);
                else if constexpr (std::is_same_v<V, std::int64_t>)
                    sqlite3_bind_int64(statement, index, v);
                else if constexpr (std::is_same_v<V, Real>)
                    sqlite3_bind_double(statement, index, v.value);
                else if constexpr (std::is_same_v<V, Text>)
                    sqlite3_bind_text(statement, index, v.bytes.data(), static_cast<int>(v.bytes.size()),
                                      SQLITE_TRANSIENT);
                else
                    sqlite3_bind_blob(statement, index, v.bytes.data(), static_cast<int>(v.bytes.size()),
                                      SQLITE_TRANSIENT);
            },
            value);
    }

    sqlite3* db_ = nullptr;
};

// A home folder of its own for one test; HOME points at it until the end of the test.
class ScopedHome {
public:
    ScopedHome() {
        // Must be a writable array: mkdtemp replaces the X's in place.
        char folder[] = "/tmp/q0rv-messages-home.XXXXXX";
        if (!mkdtemp(folder)) ADD_FAILURE() << "cannot make a home folder";
        path_ = folder;
        // Copied before setenv, which may invalidate the pointer from getenv. An unset HOME leaves
        // old_ empty, so the destructor can tell it from an empty one.
        if (const char* old = std::getenv("HOME")) old_ = old;
        setenv("HOME", path_.c_str(), 1);
    }
    ~ScopedHome() {
        if (old_)
            setenv("HOME", old_->c_str(), 1);
        else
            unsetenv("HOME");
        // Tests take permissions away, and a folder that cannot be searched cannot be emptied. The
        // top folder is opened up first, then each entry as it is visited, before the iterator
        // descends into it.
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        for (const auto& entry : fs::recursive_directory_iterator(path_, ignored))
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

    const fs::path& path() const { return path_; }
    fs::path database() const { return path_ / "Library/Messages/chat.db"; }

private:
    fs::path path_;
    std::optional<std::string> old_;
};

// File modes bind root too while this lives: the calling thread gives up its power to override them. Capabilities
// belong to the thread, so the reader must run on this thread, as a synchronous command does.
class FileModesApply {
public:
    FileModesApply() {
        // Version 3 describes capabilities in two 32-bit halves, hence the arrays of two. A pid of
        // 0 means the calling thread.
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        // Both capabilities lie in the low half. Only the effective set is reduced; the permitted
        // set stays, which is what lets the destructor raise them again.
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = syscall(SYS_capset, &header_, reduced) == 0;
        if (!active_) ADD_FAILURE() << "cannot drop the file-mode override";
    }
    ~FileModesApply() {
        // Runs only after a successful drop; otherwise there is nothing to give back.
        if (active_) syscall(SYS_capset, &header_, saved_);
    }
    FileModesApply(const FileModesApply&) = delete;
    FileModesApply& operator=(const FileModesApply&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

} // namespace messages_test
