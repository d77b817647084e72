// The save command's body: the proposed name, one zero byte, then the file's bytes, each checked before any dialog.

#include "src/local_data/media_preview.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Copies by iterator range, so zero bytes inside the text are kept and no terminator is added.
std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

// The first zero byte splits the body. The name before it must be 1 to 1,024 bytes of valid UTF-8
// without slashes or control characters, and at least one file byte must follow.
TEST(MediaBody, NamesAndBytesAreCheckedInOrder) {
    struct Case {
        std::string name;
        std::string body;
        std::string expected; // "name|file bytes" or the message
    };
    // Built by count, because a "\0" literal converted to a string would stop at its zero and be
    // empty.
    const std::string z(1, '\0');
    const std::string longest(1024, 'a');
    // Some literals are broken in two because a hex escape takes in every hex digit after it:
    // "\x7fb" would be one escape, not delete and "b". U+0085 and U+009F are control characters
    // written as two bytes, so a check of single bytes below 0x20 would miss them; U+00A0 is the
    // first code point past that range.
    const std::vector<Case> cases = {
        {"a plain name", "photo.png" + z + "PNG", "photo.png|PNG"},
        {"a name of 1,024 bytes", longest + z + "x", longest + "|x"},
        {"a name of 1,025 bytes", longest + "a" + z + "x", "Invalid media filename"},
        {"no zero byte in a short body", "photo.png", "Invalid media filename"},
        {"no zero byte in the first 1,025 bytes", std::string(2000, 'a') + z + "x", "Invalid media filename"},
        {"an empty body", "", "Invalid media filename"},
        {"a leading zero byte", z + "data", "Invalid media filename"},
        {"a slash", "a/b.png" + z + "x", "Invalid media filename"},
        {"a backslash", "a\\b.png" + z + "x", "Invalid media filename"},
        {"a tab", "a\tb.png" + z + "x", "Invalid media filename"},
        {"delete",
         "a\x7f"
         "b.png" +
             z + "x",
         "Invalid media filename"},
        {"U+0085",
         "a\xc2\x85"
         "b.png" +
             z + "x",
         "Invalid media filename"},
        {"U+009F",
         "a\xc2\x9f"
         "b.png" +
             z + "x",
         "Invalid media filename"},
        {"U+00A0 is allowed",
         "a\xc2\xa0"
         "b.png" +
             z + "x",
         "a\xc2\xa0"
         "b.png|x"},
        {"invalid UTF-8", "a\xc3(.png" + z + "x", "Invalid media filename"},
        {"an overlong slash",
         "a\xc0\xaf"
         "b" +
             z + "x",
         "Invalid media filename"},
        {"a colon, spaces and other scripts pass unchanged",
         "Fig 1: \xd0\xbc\xd0\xb8\xd1\x80 \xe5\x9b\xbe.jpg" + z + "x",
         "Fig 1: \xd0\xbc\xd0\xb8\xd1\x80 \xe5\x9b\xbe.jpg|x"},
        {"only the zero byte ends the name", "a.bin" + z, "The media file is empty"},
        {"file bytes keep their zero bytes", "a.bin" + z + z + "b" + z + z, "a.bin|" + z + "b" + z + z},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A named variable keeps the bytes alive while the result is read below.
        const std::vector<std::uint8_t> body = bytes_of(c.body);
        auto file = q0rv::split_media_body(body);
        // Success and failure become one string, so a single comparison covers both. The file
        // bytes are copied by range, which keeps their zero bytes in the comparison.
        const std::string got =
            file ? file->name + "|" + std::string(file->bytes.begin(), file->bytes.end()) : file.error();
        EXPECT_EQ(got, c.expected);
    }
}

} // namespace
