// The rules of observing and operating a window that need no display: which listed window is the task window, the
// capture ladder's codes and messages, screenshot sizes, text targets, key combinations, typing pieces, the orb.

#include "native/computer/input.h"
#include "native/computer/observe.h"
#include "native/computer/orb_controller.h"
#include "native/computer/text_recognition.h"
#include "native/computer/window_identity.h"
#include "support/scratch.h"

#include <X11/keysym.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

using namespace native::computer;
namespace capture = native::capture;
using fw::json;

// Process 42 owns the wanted window in every case. A listed window gives its number, process, two
// flags and bounds; a false fourth flag marks a hidden window. Window 4 in the frontmost-window
// case has a false third flag, and is passed over although it is in front and has the main
// rectangle.
TEST(WindowSearch, PicksTheWindowTheRulesName) {
    // The other rectangles are measured against this one: 101, 79, 481, 359 is off by exactly 1 in
    // each value and still matches, while a left edge of 101.5 is off by 1.5 and does not.
    const Rect main{100, 80, 480, 360};
    struct Case {
        const char* what;
        std::vector<ListedWindow> front_to_back;
        std::uint32_t number;
        std::optional<Rect> accessible;
        std::optional<std::uint32_t> expected;
        std::vector<std::uint32_t> candidates; // written when nothing matched
    };
    // The search goes over the list twice, visible windows first, and each pass adds the
    // candidates it looked at. Two visible windows that both fail to match are therefore expected
    // as 5, 6, 5, 6, in list order within each pass.
    const std::vector<Case> cases = {
        {"a window of another process on top is passed over",
         {{7, 999, true, true, main}, {5, 42, true, true, main}},
         0,
         main,
         5,
         {}},
        {"a 1-pixel window is never a candidate",
         {{9, 42, true, true, Rect{100, 80, 480, 1}}, {5, 42, true, true, main}},
         0,
         std::nullopt,
         5,
         {}},
        {"within 1 point in every value matches", {{5, 42, true, true, Rect{101, 79, 481, 359}}}, 0, main, 5, {}},
        {"1.5 points off matches nothing and lists the candidates",
         {{5, 42, true, true, Rect{101.5, 80, 480, 360}}, {6, 42, true, true, Rect{0, 0, 300, 200}}},
         0,
         main,
         std::nullopt,
         {5, 6, 5, 6}},
        {"a window number decides alone, whatever the rectangle",
         {{5, 42, true, true, Rect{0, 0, 300, 200}}, {6, 42, true, true, Rect{10, 10, 300, 200}}},
         6,
         main,
         6,
         {}},
        {"no rectangle and no number: the frontmost window of the process",
         {{4, 42, false, true, main}, {5, 42, true, true, Rect{0, 0, 300, 200}}, {6, 42, true, true, main}},
         0,
         std::nullopt,
         5,
         {}},
        {"windows on the screen come before hidden ones",
         {{5, 42, true, false, main}, {6, 42, true, true, Rect{101, 80, 480, 360}}},
         0,
         main,
         6,
         {}},
        {"a hidden window is found in the second pass", {{5, 42, true, false, main}}, 0, main, 5, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WindowDiagnostics diagnostics;
        std::optional<AccessibleWindow> accessible;
        // Without a rectangle the search gets no accessible window at all, which is different from
        // one with an empty rectangle. The title stays unset here, so these cases turn on number,
        // process and bounds alone.
        if (c.accessible) accessible = AccessibleWindow{*c.accessible, std::nullopt};
        auto found = search_window_list(42, c.number, accessible, c.front_to_back, &diagnostics);
        // Comparing optional numbers lets one check cover both a wrong window and a match where
        // none was expected.
        EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.expected);
        if (found) {
            EXPECT_EQ(found->pid, 42);
            // Candidates are written only for a failed search, so a successful one must leave the
            // field unset, even when its first pass found nothing.
            EXPECT_FALSE(diagnostics.candidates);
            continue;
        }
        // This stops the test before the loop below dereferences an unset optional.
        ASSERT_TRUE(diagnostics.candidates);
        std::vector<std::uint32_t> ids;
        for (const auto& [id, bounds] : *diagnostics.candidates)
            ids.push_back(id);
        EXPECT_EQ(ids, c.candidates);
    }
}

// The accessible rectangle may be the whole frame, the client area inside it, or a bare size at 0,
// 0. Each form must lead to the same listed window, or to none when the evidence fits several.
TEST(WindowSearch, MatchesWhatEachToolkitCallsTheWindowRectangle) {
    // The frame as the window list has it, and the application's own window inside it.
    const Rect frame{1420, 320, 303, 120};
    // The client lies 1 in from the left, right and bottom of the frame and 20 down from its top:
    // 303 - 2 = 301 wide and 120 - 21 = 99 high. The uneven top keeps it from passing for a frame
    // with an even border.
    const Rect client{1421, 340, 301, 99};
    // Process and flags are the same for every window made here, so only bounds, inner rectangle
    // and title can decide a case.
    auto window = [](std::uint32_t id, Rect bounds, Rect inner, std::string title) {
        return ListedWindow{id, 42, true, true, bounds, inner, std::move(title)};
    };
    struct Case {
        const char* what;
        std::vector<ListedWindow> front_to_back;
        AccessibleWindow accessible;
        std::optional<std::uint32_t> expected;
    };
    // For the even border, 365 - 355 and 496 - 486 are both 10, which is 5 on each side and
    // matches. Against 355 by 476 the differences are 10 and 20, so the sides disagree; against
    // 500 by 500 they are 100, or 50 a side, which is too wide. When size and title fit two
    // windows alike, no window is chosen rather than the front one.
    const std::vector<Case> cases = {
        {"the client area without the frame", {window(5, frame, client, "Dialog")}, {client, {}}, 5},
        {"the frame itself", {window(5, frame, client, "Dialog")}, {frame, {}}, 5},
        {"at 0, 0 the client's size alone",
         {window(4, Rect{0, 0, 400, 300}, Rect{1, 20, 398, 274}, "Other"), window(5, frame, client, "Main")},
         {Rect{0, 0, 301, 99}, {}},
         5},
        {"at 0, 0 the client less a border of its own on every side",
         {window(5, Rect{1010, 300, 365, 496}, Rect{1010, 300, 365, 496}, "Main")},
         {Rect{0, 0, 355, 486}, {}},
         5},
        {"a border wider on one side than the other is none",
         {window(5, Rect{1010, 300, 365, 496}, Rect{1010, 300, 365, 496}, "Main")},
         {Rect{0, 0, 355, 476}, {}},
         std::nullopt},
        {"a border beyond the widest is none",
         {window(5, Rect{0, 0, 600, 600}, Rect{0, 0, 600, 600}, "Main")},
         {Rect{0, 0, 500, 500}, {}},
         std::nullopt},
        {"the size alone counts only at 0, 0",
         {window(5, frame, client, "Main")},
         {Rect{10, 10, 301, 99}, {}},
         std::nullopt},
        {"windows of one size: the title decides",
         {window(5, frame, client, "Left"), window(6, Rect{20, 20, 303, 120}, Rect{21, 40, 301, 99}, "Right")},
         {Rect{0, 0, 301, 99}, "Right"},
         6},
        {"windows of one size and one title cannot be told apart",
         {window(5, frame, client, "Twin"), window(6, Rect{20, 20, 303, 120}, Rect{21, 40, 301, 99}, "Twin")},
         {Rect{0, 0, 301, 99}, "Twin"},
         std::nullopt},
        {"several of one size and none of the title",
         {window(5, frame, client, "Left"), window(6, Rect{20, 20, 303, 120}, Rect{21, 40, 301, 99}, "Right")},
         {Rect{0, 0, 301, 99}, std::nullopt},
         std::nullopt},
        {"two in one place, told apart by title",
         {window(5, frame, client, "Left"), window(6, frame, client, "Right")},
         {client, "Left"},
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WindowDiagnostics diagnostics;
        // A window number of 0 means none is known, which leaves the rectangle and the title to
        // decide.
        auto found = search_window_list(42, 0, c.accessible, c.front_to_back, &diagnostics);
        EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.expected);
        if (found) {
            // The record is the listed window with its frame, whatever rectangle matched.
            const ListedWindow& listed = *std::ranges::find(c.front_to_back, found->id, &ListedWindow::id);
            // A match through the client area at 1421, 340 must still give the frame's 1420, 320,
            // 303, 120. The lookup above cannot miss, because the number was already checked
            // against one in the list.
            EXPECT_EQ(*found, (WindowRecord{listed.id, 42, listed.bounds->x, listed.bounds->y, listed.bounds->width,
                                            listed.bounds->height}));
        } else {
            EXPECT_TRUE(diagnostics.candidates);
        }
    }
}

// A record must survive the trip through JSON unchanged, since equality is exact and has none of
// the 1-point tolerance of the window search.
TEST(WindowSearch, RecordsAreEqualOnlyWhenAllSixValuesAre) {
    WindowRecord record{5, 42, 100, 80, 480, 360};
    EXPECT_EQ(WindowRecord::from_json(record.to_json()), record);
    // JSON may carry the same value as 100.0 or as 100; either spelling has to read back as an
    // equal record.
    EXPECT_EQ(
        WindowRecord::from_json(json{{"id", 5}, {"pid", 42}, {"x", 100.0}, {"y", 80}, {"width", 480}, {"height", 360}}),
        record);
    WindowRecord moved = record;
    moved.x += 1;
    EXPECT_NE(moved, record);
    // Four values are absent, and the reader gives no record instead of filling them with zeros.
    EXPECT_FALSE(WindowRecord::from_json(json{{"id", 5}, {"pid", 42}}));
    // A number written as a string is refused, not converted.
    EXPECT_FALSE(
        WindowRecord::from_json(json{{"id", "5"}, {"pid", 42}, {"x", 1}, {"y", 1}, {"width", 3}, {"height", 3}}));
    // Whole values are printed without a decimal point, fractions and minus signs are kept.
    EXPECT_EQ(rect_text(Rect{120, 80, 900, 640}), "{{120, 80}, {900, 640}}");
    EXPECT_EQ(rect_text(Rect{0.5, -3, 2, 2}), "{{0.5, -3}, {2, 2}}");
}

// All bytes are 200, so the picture is one flat colour that compresses to very little. The width
// is widened before multiplying, which keeps the byte count from overflowing an int.
capture::Image blank(int width, int height) {
    return capture::Image{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4, 200)};
}

// The order is the window's own picture, then the screen area found by title, then the external
// tool. A later way is asked only when the earlier ones gave nothing, and a timeout ends the
// ladder at once.
TEST(CaptureLadder, TriesEachWayInOrderAndNamesTheCodeWhenAllFail) {
    const WindowRecord window{77, 42, 10, 20, 300, 200};
    // The tool's picture is 8 by 6, the window's own 30 by 20 and the one by title 5 by 5, so the
    // size of the result tells which way produced it.
    auto jpeg = capture::encode_jpeg(blank(8, 6), 80);
    ASSERT_TRUE(jpeg);
    struct Case {
        const char* what;
        // Holds the capture's code, its picture if there is one, and whether it timed out.
        WindowCapture first;
        bool titled;
        std::optional<capture::Image> by_title;
        // Holds whether the private folder could not be made, then the bytes of the file if the
        // tool wrote one.
        ToolCapture tool;
        std::string expected; // an error text, or "image WxH"
        bool by_title_asked;
        bool tool_asked;
    };
    // Only the code of the first capture varies between the general failures; the rest of the
    // message is shared and describes the window from its JSON form.
    const std::string all_failed_tail = "; system capture unavailable; window " + describe(window.to_json()) + ").";
    // Some cases offer a picture that must stay unused: after a timeout the one by title is ready
    // but not asked for, and an untitled window skips it and goes on to the tool. A missing folder
    // and an undecodable file have messages of their own, which replace the general one with the
    // code.
    const std::vector<Case> cases = {
        {"the window's own picture", {0, blank(30, 20), false}, true, blank(5, 5), {}, "image 30x20", false, false},
        {"a timed-out capture ends the observation",
         {0, std::nullopt, true},
         true,
         blank(5, 5),
         {},
         "The window screenshot timed out. Observe again.",
         false,
         false},
        {"titled: the area by title", {-1, std::nullopt, false}, true, blank(5, 5), {}, "image 5x5", true, false},
        {"untitled: no area by title",
         {-1, std::nullopt, false},
         false,
         blank(5, 5),
         {false, *jpeg},
         "image 8x6",
         false,
         true},
        {"no private folder",
         {-2, std::nullopt, false},
         false,
         std::nullopt,
         {true, std::nullopt},
         "Could not create a private screenshot directory.",
         false,
         true},
        {"not capturable",
         {-1, std::nullopt, false},
         true,
         std::nullopt,
         {},
         "macOS could not capture this window (ScreenCaptureKit -1" + all_failed_tail,
         true,
         true},
        {"no image",
         {-2, std::nullopt, false},
         false,
         std::nullopt,
         {},
         "macOS could not capture this window (ScreenCaptureKit -2" + all_failed_tail,
         false,
         true},
        {"not tried",
         {0, std::nullopt, false},
         false,
         std::nullopt,
         {},
         "macOS could not capture this window (ScreenCaptureKit 0" + all_failed_tail,
         false,
         true},
        {"the tool's file is no picture",
         {-2, std::nullopt, false},
         false,
         std::nullopt,
         {false, std::vector<std::uint8_t>{'n', 'o', 't'}},
         "The screenshot could not be decoded.",
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool by_title_asked = false, tool_asked = false;
        // Each way is a callback, so the flags set inside them show what the ladder really ran and
        // not only what it returned.
        CaptureLadder ladder{[&] { return c.first; },
                             [&] {
                                 by_title_asked = true;
                                 return c.by_title;
                             },
                             [&] {
                                 tool_asked = true;
                                 return c.tool;
                             }};
        auto image = run_capture_ladder(ladder, c.titled, window);
        // Size or error text becomes one string, so a picture where an error was expected fails
        // with both readable in the output.
        std::string outcome =
            image ? "image " + std::to_string(image->width) + "x" + std::to_string(image->height) : image.error();
        EXPECT_EQ(outcome, c.expected);
        EXPECT_EQ(by_title_asked, c.by_title_asked);
        EXPECT_EQ(tool_asked, c.tool_asked);
    }
}

// Only the task's own popups, by their maker, and the orb, by its window number, show over the task window.
TEST(Screenshot, WhatMayShowOverTheTaskWindow) {
    constexpr pid_t task = 4242;
    constexpr std::uint32_t orb = 0x600005;
    struct Case {
        const char* what;
        native::x11::StackedWindow above;
        // Zero stands for no orb, and must not let a window through.
        std::uint32_t orb_window;
        bool shown;
    };
    // The orb's row has maker 0, so it passes by its window number alone. The same unknown maker
    // on another number is refused, and so is a popup of process 4243, one away from the task. A
    // managed window is refused even when the task made it.
    const Case cases[] = {
        {"the task's popup", {0x400010, {}, true, task}, orb, true},
        {"the task's managed window", {0x400011, {}, false, task}, orb, false},
        {"the orb", {orb, {}, true, 0}, orb, true},
        {"a popup of another maker", {0x500010, {}, true, 4243}, orb, false},
        {"a popup whose maker is unknown", {0x500011, {}, true, 0}, orb, false},
        {"any popup while there is no orb", {0x500012, {}, true, 0}, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(native::computer::may_show_over_target(c.above, task, c.orb_window), c.shown) << c.what;
}

// The longer side sets the scale and the other is cut down to a whole number: 3 * 1280 / 1281 is
// about 2.998 and gives 2. For 3000 by 2 the short side would be about 0.85, and is held at 1 so
// that the picture never loses a dimension.
TEST(Screenshot, ScalesTheLongerSideTo1280AndNeverEnlarges) {
    struct Case {
        int width, height, expected_width, expected_height;
    };
    for (const Case& c : std::vector<Case>{{2560, 1600, 1280, 800},
                                           {1000, 700, 1000, 700},
                                           {1280, 800, 1280, 800},
                                           {1600, 2560, 800, 1280},
                                           {3000, 2, 1280, 1},
                                           {1281, 3, 1280, 2}}) {
        auto size = screenshot_size(c.width, c.height);
        EXPECT_EQ(size.width, c.expected_width) << c.width << "x" << c.height;
        EXPECT_EQ(size.height, c.expected_height) << c.width << "x" << c.height;
    }
}

TEST(Screenshot, DataUrlHoldsAJpegUnderTheLimit) {
    auto url = jpeg_data_url(blank(64, 48));
    ASSERT_TRUE(url);
    // A JPEG begins with the bytes FF D8 FF, which are "/9j/" in base64, so this checks the data
    // itself as well as the declared type.
    ASSERT_TRUE(url->starts_with("data:image/jpeg;base64,/9j/")) << url->substr(0, 40);
    // Some base64 encoders wrap their lines; the URL has to stay in one piece.
    EXPECT_EQ(url->find('\n'), std::string::npos);
    // Noise does not compress: a large noisy picture is refused rather than sent.
    capture::Image noise = blank(2560, 1600);
    // A fixed seed gives the same noise on every run. The top byte of the state is used because
    // the low bits of such a generator repeat after a short period.
    std::uint32_t state = 12345;
    for (auto& byte : noise.pixels) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    auto refused = jpeg_data_url(noise);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The screenshot is too large.");
}

// A word gives its text, confidence, then left, top, right and bottom in pixels. Confidence 0.5 is
// kept and 0.49 dropped. Length is counted in UTF-16 units with 80 the most, so 79 letters and an
// emoji of two units make 81 and are dropped.
TEST(TextTargets, KeepConfidentWordsWithinTheLimits) {
    std::vector<RecognisedWord> words = {
        {"Save", 0.9, 10, 0, 50, 10},
        {"faint", 0.49, 0, 0, 10, 10},
        {std::string(81, 'w'), 0.9, 0, 0, 10, 10},
        {std::string(79, 'w') + "\xF0\x9F\x98\x80", 0.9, 0, 0, 10, 10}, // 81 units with the emoji
        {std::string(80, 'v'), 0.9, 0, 50, 10, 60},
        {"two words", 0.5, 0, 90, 100, 100},
    };
    json targets = text_targets_of(words, 100, 100);
    std::vector<std::string> texts;
    for (const json& target : targets)
        texts.push_back(target["text"]);
    // Recognised text with a space inside becomes one target per word, in the original order.
    EXPECT_EQ(texts, (std::vector<std::string>{"Save", std::string(80, 'v'), "two", "words"}));
    // Positions are fractions of the picture: from 10 to 50 across a width of 100 gives x 0.1 and
    // width 0.4.
    EXPECT_EQ(targets[0], (json{{"text", "Save"}, {"x", 0.1}, {"y", 0.0}, {"width", 0.4}, {"height", 0.1}}));

    std::vector<RecognisedWord> many;
    // More words than the limit, numbered so that the last one kept shows where the list was cut.
    for (int index = 0; index < 100; ++index)
        many.push_back({"w" + std::to_string(index), 1.0, 0, 0, 1, 1});
    json capped = text_targets_of(many, 10, 10);
    ASSERT_EQ(capped.size(), kMostTextTargets);
    // The first 96 words, w0 to w95, are kept and the later ones dropped.
    EXPECT_EQ(capped.back()["text"], "w95");
}

// The last part is the key and is checked before the modifiers: "hyper+q" has both wrong and
// reports the key, while "hyper+s" has a good key and reports the modifier. An empty part is an
// error in either place.
TEST(KeyCombination, ReadsTheKeyFirstThenTheModifiers) {
    struct Case {
        const char* text;
        std::optional<KeyCombination> expected;
        const char* error;
    };
    // Names are read without regard to case. Both "cmd" and "command" mean Control here, so
    // "control+option+command" sets the Control bit once beside Alt.
    const std::vector<Case> cases = {
        {"Cmd+S", KeyCombination{XK_s, kControl}, ""},
        {"enter", KeyCombination{XK_Return, 0}, ""},
        {"return", KeyCombination{XK_Return, 0}, ""},
        {"ctrl+shift+alt+super+pagedown", KeyCombination{XK_Next, kControl | kShift | kAlt | kSuper}, ""},
        {"control+option+command+backspace", KeyCombination{XK_BackSpace, kControl | kAlt}, ""},
        {"super+l", KeyCombination{XK_l, kSuper}, ""},
        {"delete", KeyCombination{XK_Delete, 0}, ""},
        {"cmd+", std::nullopt, "Unsupported keyboard key."},
        {"hyper+s", std::nullopt, "Unsupported keyboard modifier."},
        {"hyper+q", std::nullopt, "Unsupported keyboard key."},
        {"f1", std::nullopt, "Unsupported keyboard key."},
        {"", std::nullopt, "Unsupported keyboard key."},
        {"+s", std::nullopt, "Unsupported keyboard modifier."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_key_combination(c.text);
        if (c.expected) {
            // The error text is printed on failure, which says why a combination expected to work
            // was refused.
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(parsed->keysym, c.expected->keysym);
            EXPECT_EQ(parsed->modifiers, c.expected->modifiers);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), c.error);
        }
    }
}

// The limit counts UTF-16 units, not bytes or characters, and a piece ends early when the next
// character would not fit.
TEST(Typing, PiecesOfTwentyUnitsNeverSplitACharacter) {
    EXPECT_TRUE(typing_pieces("").empty());
    const std::string emoji = "\xF0\x9F\x98\x80";                           // two UTF-16 units
    // After 19 letters one unit is free, but the emoji needs two, so the first piece closes at 19.
    // The second takes the emoji and 18 letters, exactly 20 units, and 24 - 18 = 6 letters remain.
    std::string text = std::string(19, 'a') + emoji + std::string(24, 'b'); // 45 units, the emoji across the cut
    auto pieces = typing_pieces(text);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], std::string(19, 'a'));
    EXPECT_EQ(pieces[1], emoji + std::string(18, 'b'));
    EXPECT_EQ(pieces[2], std::string(6, 'b'));
    std::string plain(45, 'x');
    auto plain_pieces = typing_pieces(plain);
    ASSERT_EQ(plain_pieces.size(), 3u);
    EXPECT_EQ(plain_pieces[2].size(), 5u);
    // Twenty-one of these are 42 bytes but 21 units: counting bytes would give three pieces,
    // counting units gives 20 and 1.
    const std::string cyrillic = "\xD0\xB4"; // one unit, two bytes
    std::string letters;
    for (int index = 0; index < 21; ++index)
        letters += cyrillic;
    auto letter_pieces = typing_pieces(letters);
    ASSERT_EQ(letter_pieces.size(), 2u);
    EXPECT_EQ(letter_pieces[1], cyrillic);
    EXPECT_EQ(character_keysym(U'a'), static_cast<unsigned long>('a'));
    EXPECT_EQ(character_keysym(U'\n'), static_cast<unsigned long>(XK_Return));
    // Characters without an older X11 keysym use 0x01000000 plus the code point, here 0x1F600. A
    // newline is typed as the Return key instead.
    EXPECT_EQ(character_keysym(U'\U0001F600'), 0x0101F600UL);
}

// A view that records what the orb asked of it.
struct RecordingView final : OrbView {
    // Keeps the order of the calls. Making and placing the window are not entered here; they show
    // in the counter and the coordinates below.
    std::vector<std::string> calls;
    bool is_loaded = true;
    bool is_visible = false;
    // Starting at -1 shows whether a placement or a gaze has arrived at all.
    double left = -1, top = -1, gaze_x = -1, gaze_y = -1;
    int made = 0;
    json last_appearance;

    void make() override { ++made; }
    bool loaded() const override { return is_loaded; }
    void send_appearance(const json& appearance) override {
        calls.push_back("appearance");
        last_appearance = appearance;
    }
    void send_gaze(double x, double y) override {
        calls.push_back("gaze");
        gaze_x = x;
        gaze_y = y;
    }
    void clear_gaze() override { calls.push_back("clear"); }
    void place(double l, double t) override {
        left = l;
        top = t;
    }
    bool visible() const override { return is_visible; }
    void show() override {
        calls.push_back("show");
        is_visible = true;
    }
    void hide() override {
        calls.push_back("hide");
        is_visible = false;
    }
    // No real timer runs. The tests call the controller's tick themselves, at the time they
    // choose.
    void start_timer(double) override { calls.push_back("timer"); }
    void stop_timer() override { calls.push_back("stop timer"); }
};

struct Orb : ::testing::Test {
    RecordingView view;
    double now = 1000;
    // The controller is given the view and a clock that reads the field above through this
    // fixture, so both are declared before it, and a test moves time by assigning to that field.
    OrbController orb{view, [this] { return now; }};
    json active(std::uint64_t generation) {
        return json{{"generation", generation}, {"state", "acting"}, {"role", "build"}, {"finish", ""}};
    }
};

// Every update and move carries a generation. An older one than the controller holds is dropped,
// an equal one is accepted, and a newer update takes over.
TEST_F(Orb, GenerationsKeepStaleUpdatesAndMovesAway) {
    orb.move(1, 0, 10, 10, false);
    EXPECT_FALSE(orb.has_point()) << "a move before any appearance does nothing";
    EXPECT_FALSE(view.is_visible);
    orb.update(active(3));
    EXPECT_EQ(view.made, 1);
    EXPECT_FALSE(view.is_visible) << "an update never shows the orb by itself";
    orb.update(active(2));
    EXPECT_EQ(orb.generation(), 3u);
    // An update of the same generation replaces the appearance. The page is sent role, finish and
    // state, but not the generation.
    orb.update(json{{"generation", 3}, {"state", "thinking"}, {"role", "find"}, {"finish", "left"}});
    EXPECT_EQ(view.last_appearance, (json{{"role", "find"}, {"finish", "left"}, {"state", "thinking"}}));
    orb.move(1, 2, 10, 10, false);
    EXPECT_FALSE(orb.has_point()) << "a move of an older generation is dropped";
    orb.move(1, 3, 10, 10, false);
    EXPECT_TRUE(view.is_visible);
    // A stop carries the new generation: a move queued before it arrives after it and is dropped.
    orb.update(json{{"generation", 4}, {"state", "stopped"}});
    EXPECT_FALSE(view.is_visible);
    // Stopping clears the appearance yet keeps generation 4, which is what lets the late move of
    // generation 3 be recognised as old.
    EXPECT_FALSE(orb.appearance());
    orb.move(1, 3, 50, 50, false);
    EXPECT_FALSE(view.is_visible);
    orb.update(active(4));
    EXPECT_EQ(view.made, 1) << "the window is made once";
}

// The last argument is true for a move that comes from observing a window, which counts once per
// window, and false for one that always moves the orb.
TEST_F(Orb, MovesOncePerWindowAndLooksWhereItWent) {
    orb.update(active(1));
    orb.move(9, 1, 100, 200, true);
    // The window is placed 26 left of and above the point: 100 - 26 = 74 and 200 - 26 = 174.
    EXPECT_EQ(view.left, 74);
    EXPECT_EQ(view.top, 174);
    orb.move(9, 1, 400, 400, true);
    EXPECT_EQ(orb.point_x(), 100) << "the same window observed again does not move the orb";
    orb.move(9, 1, 200, 200, false);
    // The gaze rests at 26, 26 and leans towards the move. The ignored observation left the orb at
    // 100, 200, so this move is 100 to the right and is cut to 45, giving 71. The next move of 10
    // is short enough to count in full, giving 36.
    EXPECT_EQ(view.gaze_x, 71);
    EXPECT_EQ(view.gaze_y, 26);
    orb.move(9, 1, 210, 200, false);
    EXPECT_EQ(view.gaze_x, 36);
    EXPECT_EQ(view.gaze_y, 26);
    orb.move(9, 1, 210, 210, false);
    EXPECT_EQ(view.gaze_x, 26);
    EXPECT_EQ(view.gaze_y, 36) << "down the screen is down in the page";
    // The same point again: neither place nor gaze change, but a hidden orb comes back.
    view.calls.clear();
    view.is_visible = false;
    // Putting back the marker makes a repeated placement visible, since the real coordinates would
    // be the same as before.
    view.left = -1;
    orb.move(9, 1, 210, 210, false);
    EXPECT_EQ(view.left, -1);
    EXPECT_EQ(view.calls, std::vector<std::string>{"show"});
}

// Times are in seconds on the fixture's clock: a lifetime is 600, from 1000 to 1600, and the gaze
// is let go about 0.3 after the move.
TEST_F(Orb, GazeClearsAfterAShortWhileAndTheOrbHidesAfterItsLifetime) {
    orb.update(active(1));
    EXPECT_EQ(orb.deadline(), 1600);
    orb.move(9, 1, 100, 100, false);
    // Drops the calls made by the move itself, so what follows comes from the ticks alone.
    view.calls.clear();
    now += 0.29;
    orb.tick();
    EXPECT_TRUE(view.calls.empty());
    now += 0.02;
    orb.tick();
    // A second tick at the same moment must not clear the gaze again.
    orb.tick();
    EXPECT_EQ(view.calls, std::vector<std::string>{"clear"}) << "cleared once";
    now = 1300;
    orb.update(active(1));
    EXPECT_EQ(orb.deadline(), 1600) << "a running orb keeps its deadline";
    // The deadline itself already counts as over, so a tick at exactly 1600 ends the orb.
    now = 1600;
    orb.tick();
    EXPECT_FALSE(orb.appearance());
    EXPECT_FALSE(view.is_visible);
    // Expiry leaves the generation as it was, so the next update of generation 1 is still accepted
    // and runs from 1600 to 2200.
    EXPECT_EQ(orb.generation(), 1u);
    orb.update(active(1));
    EXPECT_EQ(orb.deadline(), 2200) << "the next update starts a new lifetime";
}

// Nothing may be sent to a page that is not loaded. The controller holds the appearance and sends
// it once the page reports itself ready.
TEST_F(Orb, APageThatBecomesReadyGetsTheCurrentAppearance) {
    view.is_loaded = false;
    orb.update(active(1));
    orb.move(9, 1, 100, 100, false);
    // Finding the end of the list means the call was never made.
    EXPECT_TRUE(view.calls.end() == std::ranges::find(view.calls, "appearance"));
    EXPECT_TRUE(view.calls.end() == std::ranges::find(view.calls, "gaze"));
    view.is_loaded = true;
    orb.page_ready();
    EXPECT_EQ(view.last_appearance["role"], "build");
}

} // namespace

namespace {

// The tool writes into a folder of its own under TMPDIR, and the folder has to be gone once the
// step returns, whether or not a picture came of it.
TEST(CaptureTool, ItsPrivateFolderNeverOutlivesTheStep) {
    namespace fs = std::filesystem;
    const testing_support::ScratchFolder scratch_folder;
    const fs::path& scratch = scratch_folder.path();
    // Points the step at an empty scratch folder, where anything left behind is easy to see.
    const testing_support::ScopedEnvironment temporary_folder{"TMPDIR", scratch.string()};
    const WindowRecord window{0x7fffffff, 1, 0, 0, 10, 10};
    // A window that does not exist: whether or not the tool is installed, it gives no picture.
    ToolCapture tool = display_ladder(window, std::nullopt).tool();
    // The folder was made and only the picture is missing; the ladder words these two failures
    // differently.
    EXPECT_FALSE(tool.folder_failed);
    EXPECT_FALSE(tool.bytes);
    EXPECT_TRUE(fs::is_empty(scratch)) << "the folder is removed when the tool fails";

    // The parent does not exist, so making the private folder fails, and the step must report that
    // instead of creating the parent.
    const testing_support::ScopedEnvironment missing_folder{"TMPDIR", (scratch / "missing").string()};
    EXPECT_TRUE(display_ladder(window, std::nullopt).tool().folder_failed) << "no intermediate folders are made";
}

} // namespace
