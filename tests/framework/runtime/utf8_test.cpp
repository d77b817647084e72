#include "framework/utf8.h"

#include <gtest/gtest.h>
#include <string>

namespace {

struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
};

// Text is valid exactly when the lossy reading keeps it as it is; each maximal broken part becomes one U+FFFD.
TEST(Utf8, StrictReadingAndOneReplacementPerBrokenPart) {
    const Case cases[] = {
        {"", true, ""},
        {std::string("a\0b", 3), true, std::string("a\0b", 3)},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"}, // U+10FFFF, the last code point
        {"\xFF", false, "\uFFFD"},
        {"\xC3", false, "\uFFFD"},                               // cut short at the end
        {"\xE2\x82x", false, "\uFFFDx"},                         // cut short before another character
        {"\xC0\xAF", false, "\uFFFD\uFFFD"},                     // overlong
        {"\xE0\x80\x80", false, "\uFFFD\uFFFD\uFFFD"},           // overlong
        {"\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},           // surrogate
        {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {"\xF0\x9F\x98", false, "\uFFFD"},
        {"\x80\xBF", false, "\uFFFD\uFFFD"}, // continuation bytes alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        EXPECT_EQ(fw::valid_utf8(c.bytes), c.valid);
        EXPECT_EQ(fw::lossy_utf8(c.bytes), c.lossy);
    }
}

// ASCII is passed over a word at a time: a broken or multi-byte sequence is still seen wherever it falls.
TEST(Utf8, SequencesAreJudgedWhereverTheyFallAmongAscii) {
    for (std::size_t before = 0; before < 20; ++before) {
        SCOPED_TRACE(before);
        const std::string head(before, 'a'), tail(20 - before, 'b');
        EXPECT_TRUE(fw::valid_utf8(head + "\xC3\xA9" + tail));
        EXPECT_TRUE(fw::valid_utf8(head + "\xF0\x9F\x98\x80" + tail));
        for (const char* broken : {"\xFF", "\xC3", "\xED\xA0\x80", "\x80"})
            EXPECT_FALSE(fw::valid_utf8(head + broken + tail)) << testing::PrintToString(std::string(broken));
        EXPECT_FALSE(fw::valid_utf8(head + "\xE2\x82")) << "cut short at the very end";
    }
}

} // namespace
