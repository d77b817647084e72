// Saving through the real GTK save dialog under X: the test answers the dialog as a user would, and looks at what
// reached the disk.

#include "framework/main_thread.h"
#include "native/local_data/save_panel.h"
#include "src/shell/dispatch.h"
#include "src/local_data/media_preview.h"
#include "support/call_through.h"
#include "support/fakes.h"
#include "support/main_loop.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using fw::json;
using testing_support::FakeApp;
using testing_support::FakeWebview;
using testing_support::visible_toplevel;

constexpr std::string_view kMainPage = "q0rv://localhost/index.html";
// Only stops a broken build from hanging the run.
constexpr auto kHangGuard = std::chrono::seconds(60);
constexpr guint kAnswerTickMs = 20;
// A second press of the save button comes a second after the first.
constexpr int kTicksBetweenClicks = 50;

// How the test answers the dialogs: the file chooser with a path (or cancels it), and the question before a file
// is replaced.
struct UserAnswers {
    std::optional<fs::path> choose; // none: cancel the chooser
    bool replace = false;           // the answer to "replace?"
    std::string proposed_name;      // what the chooser showed, read before answering
    int replace_questions = 0;
    int choosers_answered = 0;
    int save_clicks = 0;
    int ticks_since_click = 0;
};

// Runs on every tick of the loop, nested ones included: the replace question runs a loop of its own.
gboolean answer_dialogs(gpointer data) {
    auto* user = static_cast<UserAnswers*>(data);
    if (GtkWidget* question = visible_toplevel([](GtkWidget* w) { return GTK_IS_MESSAGE_DIALOG(w); })) {
        ++user->replace_questions;
        gtk_dialog_response(GTK_DIALOG(question), user->replace ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
        return G_SOURCE_CONTINUE;
    }
    GtkWidget* chooser = visible_toplevel([](GtkWidget* w) { return GTK_IS_FILE_CHOOSER_DIALOG(w); });
    if (!chooser) return G_SOURCE_CONTINUE;
    // After a declined replace the chooser stays open: the user then cancels.
    if (user->choosers_answered > 0 && user->replace_questions > 0 && !user->replace) {
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        return G_SOURCE_CONTINUE;
    }
    if (user->choosers_answered > 0) {
        // The location typed on an earlier tick has settled: the user presses the save button. A chooser still busy
        // with the folder (a loaded machine) can let that press pass unheeded, so, as a user would, the button is
        // pressed again while the dialog stays and no question has come of it.
        if (user->replace_questions == 0 && user->ticks_since_click++ % kTicksBetweenClicks == 0) {
            ++user->save_clicks;
            gtk_button_clicked(
                GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT)));
        }
        return G_SOURCE_CONTINUE;
    }
    ++user->choosers_answered;
    gchar* shown = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
    user->proposed_name = shown ? shown : "";
    g_free(shown);
    if (!user->choose) {
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        return G_SOURCE_CONTINUE;
    }
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), user->choose->parent_path().c_str());
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), user->choose->filename().c_str());
    return G_SOURCE_CONTINUE;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

class SaveDialog : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display"; }
    void SetUp() override {
        fw::set_main_thread();
        folder = fs::temp_directory_path() / ("q0rv-save-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        fs::remove_all(folder);
    }

    // Calls the command as the page would, with `body` as raw bytes (or a JSON body), and answers the dialogs as
    // `user` says while this thread runs the main loop.
    fw::Result<json> save(std::variant<json, fw::RawBody> body, UserAnswers& user, bool with_window = true) {
        auto window = with_window ? app.add_window("main") : nullptr;
        auto webview = std::make_shared<FakeWebview>(app, "main", std::string(kMainPage), window);
        auto recorded = testing_support::make_call("save_preview_media", json::object(), webview);
        recorded.call.payload.body = std::move(body);
        const guint ticker = g_timeout_add(kAnswerTickMs, answer_dialogs, &user);
        auto answer = testing_support::answer_through(q0rv::media_preview_commands(), recorded, {.limit = kHangGuard});
        g_source_remove(ticker);
        return answer;
    }

    static fw::RawBody raw(const std::string& name, const std::string& bytes) {
        std::string body = name + std::string(1, '\0') + bytes;
        return fw::RawBody{{body.begin(), body.end()}, {}};
    }

    FakeApp app;
    fs::path folder;
};

TEST_F(SaveDialog, TheChosenFileGetsTheBytesUnchangedAndNothingElseIsLeftInTheFolder) {
    const std::string bytes = std::string("\x89PNG\0\0\x01\xff", 8) + std::string(1, '\0') + "tail";
    UserAnswers user{.choose = folder / "kept.png"};
    auto answer = save(raw("Fig 1: r\xc3\xa9sum\xc3\xa9.png", bytes), user);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json(true));
    EXPECT_EQ(user.proposed_name, "Fig 1: r\xc3\xa9sum\xc3\xa9.png") << "the name is filled in unchanged";
    EXPECT_EQ(read_file(folder / "kept.png"), bytes);
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"kept.png"}) << "a temporary file was left behind";
    struct stat info {};
    ASSERT_EQ(::stat((folder / "kept.png").c_str(), &info), 0);
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << "a new file gets the usual permissions";
}

TEST_F(SaveDialog, CancellingAnswersFalseAndWritesNothing) {
    UserAnswers user{.choose = std::nullopt};
    auto answer = save(raw("clip.mp4", "video"), user);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json(false));
    EXPECT_EQ(user.choosers_answered, 1);
    EXPECT_TRUE(folder_entries(folder).empty());
}

TEST_F(SaveDialog, ReplacingAFileAsksFirstAndOnlyAYesReplacesIt) {
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "the user replaces" : "the user keeps the old file");
        std::ofstream(folder / "old.jpg", std::ios::binary) << "old bytes";
        ::chmod((folder / "old.jpg").c_str(), 0640);
        UserAnswers user{.choose = folder / "old.jpg", .replace = replace};
        auto answer = save(raw("new.jpg", "new bytes"), user);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(user.replace_questions, 1) << "the user was not asked before the file was replaced";
        EXPECT_EQ(*answer, json(replace));
        EXPECT_EQ(read_file(folder / "old.jpg"), replace ? "new bytes" : "old bytes");
        EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"old.jpg"});
        struct stat info {};
        ASSERT_EQ(::stat((folder / "old.jpg").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0640u) << "a replaced file keeps its permissions";
    }
}

TEST_F(SaveDialog, AWriteThatFailsLeavesTheOldFileOrNoFileAndNoTemporary) {
    std::ofstream(folder / "taken", std::ios::binary) << "old";
    fs::create_directories(folder / "a folder");
    const std::vector<uint8_t> bytes = {'n', 'e', 'w'};
    struct Case {
        std::string name;
        fs::path path;
    };
    const std::vector<Case> cases = {
        {"a folder that does not exist", folder / "missing" / "x.png"},
        {"a folder in the file's place", folder / "a folder"},
        {"a file in a folder's place", folder / "taken" / "x.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(native::write_file_atomically(c.path, bytes));
    }
    EXPECT_EQ(read_file(folder / "taken"), "old");
    EXPECT_EQ(folder_entries(folder), (std::vector<std::string>{"a folder", "taken"}));
    EXPECT_TRUE(fs::is_empty(folder / "a folder"));
}

TEST_F(SaveDialog, RefusalsComeBeforeAnyDialog) {
    struct Case {
        std::string name;
        std::variant<json, fw::RawBody> body;
        bool with_window;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a JSON body", json{{"name", "a.png"}, {"bytes", "x"}}, true, "Invalid media file"},
        {"a bad name", raw("a/b.png", "x"), true, "Invalid media filename"},
        {"no file bytes", raw("a.png", ""), true, "The media file is empty"},
        {"a web view without its window", raw("a.png", "x"), false, "The save dialog could not open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UserAnswers user{.choose = folder / "never.png"};
        auto answer = save(c.body, user, c.with_window);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.expected);
        EXPECT_EQ(user.choosers_answered, 0) << "a dialog was shown";
    }
    EXPECT_TRUE(folder_entries(folder).empty());
}

} // namespace
