// The tools panel's model and report and the comment bar's placement and send rule, without a display.

#include "native/browser/comment_bar_layout.h"
#include "native/browser/tools_panel_model.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using namespace native::browser;
using fw::json;

TEST(ToolsModel, ReadsEveryKeyAndTakesDefaultsForWhatIsMissingOrOfAnotherKind) {
    // The list mixes complete items, sparse ones, wrong types and a plain string, because one bad
    // entry must not make the whole model unreadable or drop out: all six places are kept.
    auto model = read_tools_model(R"({"x": 12, "y": 30.5, "w": 280, "h": 200, "revision": 7, "bright": true,
        "title": "Page tools", "contentHeight": 340, "items": [
          {"kind": "button", "text": "Find next", "index": 4, "x": 1, "y": 2, "w": 100, "h": 30, "symbol": "magnifier",
           "inline": true, "disabled": true},
          {"kind": "input", "label": "Find in page", "index": 9.8, "value": "abc", "placeholder": "Search"},
          {"kind": "textarea", "text": "Notes", "index": -2},
          {"kind": "strong", "text": "Heading"},
          {"kind": "paragraph", "text": "Plain", "x": "5", "inline": "yes"},
          "not an item"
        ]})");
    ASSERT_TRUE(model);
    EXPECT_EQ(model->frame, (Rect{12, 30.5, 280, 200}));
    EXPECT_EQ(model->revision, 7);
    EXPECT_TRUE(model->bright);
    EXPECT_EQ(model->title, "Page tools");
    // The content height of 340 exceeds the frame's 200, so the rows scroll. Equal heights do not,
    // as the last check of this test shows.
    EXPECT_TRUE(model->scrolls());
    EXPECT_EQ(model->rows_height(), 340);
    ASSERT_EQ(model->items.size(), 6u);

    const ToolsItem& button = model->items[0];
    EXPECT_EQ(button.kind, ItemKind::button);
    EXPECT_EQ(button.label, "Find next") << "the text stands in for a missing label";
    EXPECT_EQ(button.index, 4);
    EXPECT_EQ(button.frame, (Rect{1, 2, 100, 30}));
    EXPECT_EQ(button.symbol, "magnifier");
    EXPECT_TRUE(button.inline_title && button.disabled);

    const ToolsItem& input = model->items[1];
    EXPECT_EQ(input.kind, ItemKind::input);
    EXPECT_EQ(input.text, "");
    EXPECT_EQ(input.label, "Find in page");
    EXPECT_EQ(input.index, 9) << "indices are whole numbers towards zero";
    EXPECT_EQ(input.value, "abc");
    EXPECT_EQ(input.placeholder, "Search");
    EXPECT_EQ(input.frame, Rect{});

    EXPECT_EQ(model->items[2].kind, ItemKind::textarea);
    EXPECT_EQ(model->items[2].index, -2);
    EXPECT_EQ(model->items[3].kind, ItemKind::strong);
    EXPECT_EQ(model->items[4].kind, ItemKind::label) << "an unknown kind is a plain label";
    EXPECT_EQ(model->items[4].frame.x, 0) << "a number written as text reads as 0";
    EXPECT_FALSE(model->items[4].inline_title);
    EXPECT_FALSE(model->items[4].symbol);
    // An entry that is not even an object becomes a label, so the positions of the other items do
    // not shift.
    EXPECT_EQ(model->items[5].kind, ItemKind::label);

    // An empty object is a valid model, unlike the texts in the next test; every value then comes
    // from the defaults.
    auto bare = read_tools_model("{}");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->title, "Browser tools");
    EXPECT_EQ(bare->revision, 0);
    EXPECT_FALSE(bare->bright);
    EXPECT_FALSE(bare->scrolls());
    EXPECT_TRUE(bare->items.empty());

    // A revision is echoed as it was written.
    EXPECT_EQ(read_tools_model(R"({"revision": 2.5})")->revision, 2.5);
    EXPECT_EQ(read_tools_model(R"({"h": 300, "contentHeight": 300})")->scrolls(), false);
}

TEST(ToolsModel, TextThatIsNoObjectIsUnreadable) {
    // Valid JSON is not enough: arrays, strings and null are refused, and so is a complete object
    // with anything but blanks after it.
    for (const char* text : {"", "[1, 2]", "\"text\"", "{\"x\": 1", "{} {}", "null", "{\"a\":\"\\u0000\"}x"})
        EXPECT_FALSE(read_tools_model(text)) << text;
}

TEST(ToolsModel, ControlsTakeTheInsetsOfTheirKind) {
    struct Case {
        const char* item;
        Rect expected;
    };
    // A button loses 9 at each side, so x 10 and width 120 become 19 and 102, unless it is inline.
    // An input loses 5 at each side, and a row 31 high gets a field 19 high, 6 further down; a row
    // only 12 high keeps its height. A button 10 wide would come out at -8 and is held at 0.
    const Case cases[] = {
        {R"({"kind": "button", "x": 10, "y": 5, "w": 120, "h": 30})", {19, 5, 102, 30}},
        {R"({"kind": "button", "inline": true, "x": 10, "y": 5, "w": 120, "h": 30})", {10, 5, 120, 30}},
        {R"({"kind": "input", "x": 10, "y": 5, "w": 120, "h": 31})", {15, 11, 110, 19}},
        {R"({"kind": "input", "x": 10, "y": 5, "w": 120, "h": 12})", {15, 5, 110, 12}},
        {R"({"kind": "textarea", "x": 10, "y": 5, "w": 120, "h": 60})", {10, 5, 120, 60}},
        {R"({"kind": "strong", "x": 10, "y": 5, "w": 120, "h": 20})", {10, 5, 120, 20}},
        {R"({"kind": "button", "x": 0, "y": 0, "w": 10, "h": 30})", {9, 0, 0, 30}},
    };
    for (const Case& c : cases) {
        auto model = read_tools_model(std::string("{\"items\": [") + c.item + "]}");
        ASSERT_TRUE(model);
        EXPECT_EQ(control_frame(model->items.at(0)), c.expected) << c.item;
    }
}

TEST(ToolsModel, FieldsAreKeyedByIndexAndTheFindButtonIsFound) {
    auto model = read_tools_model(R"({"items": [
        {"kind": "input", "index": 3}, {"kind": "button", "index": 3}, {"kind": "textarea", "index": 5},
        {"kind": "input", "index": 3, "value": "later"}, {"kind": "button", "text": "Find next", "index": 8},
        {"kind": "label", "index": 6}]})");
    ASSERT_TRUE(model);
    // The keys are item indices as text and the values are positions in the list. Two inputs share
    // index 3, and the later one, at position 3, wins. The button with that index does not count
    // as a field.
    auto fields = field_items(model->items);
    EXPECT_EQ(fields, (std::map<std::string, std::size_t>{{"3", 3}, {"5", 2}}));
    // This is the item's own index, 8, not its position in the list, which is 4. Without such a
    // button the result is -1.
    EXPECT_EQ(find_button_index(model->items), 8);
    EXPECT_EQ(find_button_index({}), -1);
    // Only a button counts as the find button.
    EXPECT_EQ(find_button_index(read_tools_model(R"({"items": [{"kind": "input", "label": "Find next"}]})")->items),
              -1);
}

TEST(ToolsReport, CarriesIndexRevisionAndEveryFieldText) {
    // Compared as text, so the order of the keys and the absence of blanks count, and a whole
    // revision must be written as 7 and not as 7.0.
    EXPECT_EQ(tools_report(4, 7, {{"1", "first"}, {"12", "line\n\"two\""}}),
              R"({"index":4,"revision":7,"values":{"1":"first","12":"line\n\"two\""}})");
    EXPECT_EQ(tools_report(kDismissed, 2.5, {}), R"({"index":-1,"revision":2.5,"values":{}})");
    // The byte 0xFF is never valid in UTF-8, and the JSON library by default throws when asked to
    // write it. It must come out as the replacement character U+FFFD, the three bytes expected
    // below.
    auto broken = json::parse(tools_report(0, 1, {{"0", "a\xff"}}));
    EXPECT_EQ(broken["values"]["0"], "a\xEF\xBF\xBD");
}

TEST(GlassStyle, TintBorderAndOpacityFollowBrightnessAndTransparency) {
    struct Case {
        bool bright, reduce;
        const char* border;
        const char* background;
    };
    // The border depends on brightness alone. Reduced transparency changes only the background's
    // opacity, to 1, and leaves its tint.
    const Case cases[] = {
        {true, false, "rgba(100%, 100%, 100%, 0.82)", "rgba(94.5%, 97.6%, 100%, 0.17)"},
        {true, true, "rgba(100%, 100%, 100%, 0.82)", "rgba(94.5%, 97.6%, 100%, 1)"},
        {false, false, "rgba(100%, 100%, 100%, 0.48)", "rgba(7.5%, 12%, 19%, 0.48)"},
        {false, true, "rgba(100%, 100%, 100%, 0.48)", "rgba(7.5%, 12%, 19%, 1)"},
    };
    for (const Case& c : cases) {
        const std::string css = glass_css(32, c.bright, c.reduce);
        EXPECT_NE(css.find(std::string("border: 1px solid ") + c.border + ";"), std::string::npos) << css;
        EXPECT_NE(css.find(std::string("background-color: ") + c.background + ";"), std::string::npos) << css;
        EXPECT_NE(css.find("border-radius: 32px;"), std::string::npos) << css;
        // The gradient is the same in all four cases, so it is written once here and not in the
        // table.
        EXPECT_NE(css.find("linear-gradient(to bottom right, rgba(100%, 100%, 100%, 0.19) 0%, rgba(0%, 0%, 0%, 0) "
                           "36%, rgba(54%, 82%, 97%, 0.1) 100%)"),
                  std::string::npos)
            << css;
    }
    EXPECT_NE(glass_css(22, true, false).find("border-radius: 22px;"), std::string::npos);
}

TEST(CommentBar, PlacementKeepsTheBarOnThePageNearItsAnchor) {
    struct Case {
        const char* what;
        double width, height, x, y;
        Rect expected;
    };
    // The bar opens 10 right of and 8 below its anchor: 0.5 of 1000 by 800 gives 510 and 408. At
    // 0.95 it would start at 960, so it is held at 1000 - 324 = 676. With less than 54 left below,
    // it opens above: 971 - 8 - 44 = 919. A negative result becomes 0. Dividing by 1024 is exact
    // in binary, so the two cases at the limit are not blurred by rounding.
    const Case cases[] = {
        {"below and right of the anchor", 1000, 800, 0.5, 0.5, {510, 408, 324, 44}},
        {"a narrow page gives the whole width", 300, 800, 0.5, 0.5, {0, 408, 300, 44}},
        {"near the right edge it ends at the edge", 1000, 800, 0.95, 0.1, {676, 88, 324, 44}},
        {"left edge", 1000, 800, 0, 0, {10, 8, 324, 44}},
        {"exactly 54 points above the bottom still opens below", 1000, 1024, 0.5, 970.0 / 1024, {510, 978, 324, 44}},
        {"in the lowest 54 points it opens above", 1000, 1024, 0.5, 971.0 / 1024, {510, 919, 324, 44}},
        {"at the bottom it opens above", 1000, 800, 0.5, 1, {510, 748, 324, 44}},
        {"a short page holds it at the top", 1000, 40, 0.2, 0, {210, 0, 324, 44}},
        {"a short page with the anchor low", 1000, 50, 0.2, 1, {210, 0, 324, 44}},
        {"opening above near the top is clamped to the top", 1000, 60, 0.5, 0.5, {510, 0, 324, 44}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(comment_bar_frame(c.width, c.height, c.x, c.y), c.expected) << c.what;
}

TEST(CommentBar, ControlsFollowTheBarWidthAndTheFieldKeepsAMinimum) {
    // 324 is the full width of the bar. The send button then ends at 312, which leaves 12 to the
    // right edge.
    const BarLayout wide = comment_bar_layout(324);
    EXPECT_EQ(wide.orb, (Rect{7, 6, 32, 32}));
    EXPECT_EQ(wide.renderer, (Rect{8, 7, 30, 30}));
    EXPECT_EQ(wide.field, (Rect{44, 10, 172, 24}));
    EXPECT_EQ(wide.dictation, (Rect{228, 3, 36, 36}));
    EXPECT_EQ(wide.send, (Rect{270, 1, 42, 42}));
    const double narrow_page = 150;
    // The width comes from the placement function, which gives a page 150 wide a bar of 150. The
    // send button moves left with the edge, from 270 to 96. The field would shrink by the same
    // 174, from 172 to -2, and is held at 12.
    const BarLayout narrow = comment_bar_layout(comment_bar_frame(narrow_page, 400, 0.5, 0.5).width);
    EXPECT_EQ(narrow.field.width, 12);
    EXPECT_EQ(narrow.send.x, 96);
}

TEST(CommentBar, OnlyATrimmedCommentOfOneTo1800UnitsIsSent) {
    const std::string emoji = "\xF0\x9F\x98\x80"; // outside the Basic Multilingual Plane: two units
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> sent;
    };
    // Length is counted in UTF-16 units after trimming, and trimming also removes the no-break
    // space, the ideographic space and the line separator. The emoji counts two, so 1799 letters
    // with it make 1801 and are refused, while 1798 make exactly 1800. An accented letter takes
    // two bytes in UTF-8 but counts one.
    const Case cases[] = {
        {"empty", "", std::nullopt},
        {"only blanks and line ends", " \t\r\n\u00A0\u3000\u2028", std::nullopt},
        {"trimmed at both ends", "\n  looks good \u00A0\t", "looks good"},
        {"inner blanks stay", " a  b ", "a  b"},
        {"1800 units", std::string(1800, 'a'), std::string(1800, 'a')},
        {"1801 units", std::string(1801, 'a'), std::nullopt},
        {"1801 units counted after trimming", "  " + std::string(1800, 'a') + "\n", std::string(1800, 'a')},
        {"a wide character makes 1801", std::string(1799, 'a') + emoji, std::nullopt},
        {"a wide character makes 1800", std::string(1798, 'a') + emoji, std::string(1798, 'a') + emoji},
        {"letters of the plane count one", std::string("\u00E9") + std::string(1799, 'a'),
         std::string("\u00E9") + std::string(1799, 'a')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sendable_comment(c.text), c.sent) << c.what;
    // Two units for the emoji and one for each of the other three characters make 5, although the
    // text is 10 bytes long.
    EXPECT_EQ(utf16_length(emoji + "a\u00E9\u20AC"), 5u);
}

} // namespace
