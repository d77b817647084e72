// Reading and checking release signatures: the file formats, the key id, both signatures and the signed version.

#include "framework/updater/minisign.h"
#include "shell/updater/release_kit.h"

#include <gtest/gtest.h>

namespace {

using namespace updater_test;
namespace minisign = fw::minisign;

// The lines of a signature file, to be put back together after a case has changed one of them.
std::vector<std::string> lines_of(const std::string& text) {
    // Each line, the last one included, has to end in "\n", and that last end adds no empty line:
    // "a\nb\n" gives "a" and "b".
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Puts the line end after the last line as well, so joining the untouched result of lines_of
// restores the text.
std::string joined(const std::vector<std::string>& lines, std::string_view end = "\n") {
    std::string text;
    for (const auto& line : lines)
        text += line + std::string(end);
    return text;
}

// The bytes behind a Base64 line with one byte changed.
std::string with_byte_changed(const std::string& line, std::size_t index, char value) {
    // The line must be valid Base64 and the index within its bytes. The length stays the same and
    // the result is encoded again, so the changed byte is the one thing wrong with it.
    std::string bytes = *minisign::decode_base64(line);
    bytes[index] = value;
    return base64(bytes);
}

// Shared by every fault of shape in a signature file; an unknown algorithm has a text of its own.
constexpr std::string_view kMalformed = "The update signature is malformed.";
constexpr std::string_view kBadKey = "The update public key is malformed.";

// Starts from one good file and spoils it in one place per case. Line ends may vary and the last
// may be absent, but the number and order of the lines and their prefixes may not.
TEST(ReleaseSignature, SignatureFilesAreReadOnlyInTheirExactShape) {
    SigningKey key;
    const Bytes data = bytes_of("archive bytes");
    const std::string good = key.signature_file(data, "timestamp:1\tversion:2.1.0");
    const auto lines = lines_of(good);
    // The cases index these lines: 0 is the untrusted comment, 1 the signature, 2 the trusted
    // comment and 3 the global signature. With fewer lines that indexing would be out of range,
    // hence the assertion.
    ASSERT_EQ(lines.size(), 4u);

    struct Case {
        std::string name;
        std::string text;
        std::string error; // empty: read
    };
    // Works on a copy, so a change made for one case does not reach the next.
    auto replaced = [&](std::size_t index, std::string line) {
        auto changed = lines;
        changed[index] = std::move(line);
        return joined(changed);
    };
    // The signature that is one byte short loses its first byte, which shifts the algorithm mark
    // as well. Expecting the malformed text there requires the length to be judged before the
    // algorithm.
    const std::vector<Case> cases = {
        {"as written", good, ""},
        {"with CR LF line ends", joined(lines, "\r\n"), ""},
        {"without the last line end", good.substr(0, good.size() - 1), ""},
        {"empty", "", std::string(kMalformed)},
        {"three lines", joined({lines[0], lines[1], lines[2]}), std::string(kMalformed)},
        {"a fifth line", good + "extra\n", std::string(kMalformed)},
        {"a blank line between", joined({lines[0], "", lines[1], lines[2], lines[3]}), std::string(kMalformed)},
        {"no untrusted comment", replaced(0, "comment: x"), std::string(kMalformed)},
        {"no trusted comment prefix", replaced(2, "timestamp:1\tversion:2.1.0"), std::string(kMalformed)},
        {"signature not Base64", replaced(1, "!!" + lines[1].substr(2)), std::string(kMalformed)},
        {"signature with a blank", replaced(1, lines[1].substr(0, 10) + " " + lines[1].substr(10)),
         std::string(kMalformed)},
        {"signature one byte short", replaced(1, base64(minisign::decode_base64(lines[1])->substr(1))),
         std::string(kMalformed)},
        {"unknown algorithm", replaced(1, with_byte_changed(lines[1], 1, 'x')),
         "The update signature uses an unknown algorithm."},
        {"global signature one byte short", replaced(3, base64(minisign::decode_base64(lines[3])->substr(1))),
         std::string(kMalformed)},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto parsed = minisign::parse_signature(test.text);
        if (test.error.empty()) {
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_TRUE(parsed->prehashed);
            EXPECT_EQ(parsed->key_id, key.key_id);
            // The prefix is gone from the comment, and in the CR LF case no carriage return may be
            // left at its end.
            EXPECT_EQ(parsed->trusted_comment, "timestamp:1\tversion:2.1.0");
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), test.error);
        }
    }
}

TEST(ReleaseSignature, PublicKeyFilesAreReadOnlyInTheirExactShape) {
    SigningKey key;
    const auto lines = lines_of(key.public_key_file());
    ASSERT_EQ(lines.size(), 2u);
    struct Case {
        std::string name;
        std::string text;
        bool read;
    };
    // Unlike signature files, every fault here gives the same text, so a case states just whether
    // the key is read. Changing byte 1 to 'D' gives the mark of a pre-hashed signature, which is
    // not valid for a key.
    const std::vector<Case> cases = {
        {"as written", key.public_key_file(), true},
        {"with CR LF line ends", joined(lines, "\r\n"), true},
        {"key line only", joined({lines[1]}), false},
        {"three lines", joined({lines[0], lines[1], lines[1]}), false},
        {"another algorithm", joined({lines[0], with_byte_changed(lines[1], 1, 'D')}), false},
        {"one byte short", joined({lines[0], base64(minisign::decode_base64(lines[1])->substr(1))}), false},
        {"not Base64", joined({lines[0], lines[1] + "*"}), false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto parsed = minisign::parse_public_key(test.text);
        // Has to stop the test on a mismatch in either direction, because the branches below read
        // the key or the error without checking again.
        ASSERT_EQ(parsed.has_value(), test.read);
        if (parsed) {
            EXPECT_EQ(parsed->key_id, key.key_id);
            EXPECT_EQ(parsed->key, key.public_key);
        } else {
            EXPECT_EQ(parsed.error(), kBadKey);
        }
    }
}

TEST(ReleaseSignature, OnlyTheRightKeyOverTheSameBytesAndCommentVerifies) {
    SigningKey key, other_key, impostor;
    // With the id made equal, the key id check lets the impostor through and the signature itself
    // has to tell the two keys apart.
    impostor.key_id = key.key_id; // another key that claims the same id
    const Bytes data = bytes_of("the release archive");
    const minisign::PublicKey trusted = *minisign::parse_public_key(key.public_key_file());

    // Both signatures stay as they were, so the one over the archive still holds and the global
    // one, which also covers the comment, must fail.
    auto comment_changed = [&] {
        auto lines = lines_of(key.signature_file(data, "version:2.1.0"));
        lines[2] = "trusted comment: version:9.9.9";
        return joined(lines);
    };
    // Takes the first three lines from the right key and the last from the given signer, so the
    // key id and the archive signature hold and the fault is confined to the global signature.
    auto global_from = [&](const SigningKey& signer) {
        auto lines = lines_of(key.signature_file(data, "version:2.1.0"));
        lines[3] = lines_of(signer.signature_file(data, "version:2.1.0"))[3];
        return joined(lines);
    };
    struct Case {
        std::string name;
        std::string signature_file;
        Bytes data;
        std::string error; // empty: verified
    };
    Bytes tampered = data;
    // One flipped bit keeps the length equal, so the difference lies in the content alone.
    tampered.back() ^= 1;
    // The expected texts also fix the order of the checks. The impostor's file fails on both
    // signatures, yet must be refused for the archive, so that signature is checked before the
    // trusted comment.
    const std::vector<Case> cases = {
        {"pre-hashed", key.signature_file(data, "version:2.1.0", true), data, ""},
        {"plain", key.signature_file(data, "version:2.1.0", false), data, ""},
        {"empty data", key.signature_file({}, "c"), {}, ""},
        {"another key", other_key.signature_file(data, "version:2.1.0"), data,
         "The update was signed with another key."},
        {"another key with the same id", impostor.signature_file(data, "version:2.1.0"), data,
         "The update signature does not match the archive."},
        {"tampered data", key.signature_file(data, "version:2.1.0"), tampered,
         "The update signature does not match the archive."},
        {"plain signature over tampered data", key.signature_file(data, "version:2.1.0", false), tampered,
         "The update signature does not match the archive."},
        {"altered trusted comment", comment_changed(), data,
         "The trusted comment of the update signature has been altered."},
        {"global signature by another key", global_from(impostor), data,
         "The trusted comment of the update signature has been altered."},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto signature = minisign::parse_signature(test.signature_file);
        // Every case must parse, even those to be refused: their faults are for verify to find,
        // not for the file format.
        ASSERT_TRUE(signature) << signature.error();
        auto verified = minisign::verify(trusted, *signature, test.data);
        if (test.error.empty())
            EXPECT_TRUE(verified) << verified.error();
        else
            EXPECT_EQ(verified ? "" : verified.error(), test.error);
    }
}

// Fields are separated by tabs or blanks, and one of them must be exactly "version:" followed by
// the wanted version.
TEST(ReleaseSignature, TrustedCommentNamesAVersionOnlyAsAWholeField) {
    struct Case {
        std::string comment;
        std::string version;
        bool named;
    };
    // Neither version may pass as the start of the other, so "2.1.0" and "2.1.0-beta.1" are tried
    // both ways. Build metadata counts as text here, unlike in the comparison of parsed versions.
    // In "version: 2.1.0" the blank splits the field, and "file:version:2.1.0" is a single field
    // that begins with something else.
    const std::vector<Case> cases = {
        {"timestamp:1700000000\tfile:q0rv.tar.gz\tversion:2.1.0", "2.1.0", true},
        {"version:2.1.0", "2.1.0", true},
        {"version:2.1.0 timestamp:1", "2.1.0", true},
        {"version:2.1.0-beta.1", "2.1.0-beta.1", true},
        {"version:2.1.0", "2.1.0-beta.1", false},
        {"version:2.1.0-beta.1", "2.1.0", false},
        {"version:2.1.0+build.5", "2.1.0", false},
        {"version:v2.1.0", "2.1.0", false},
        {"version: 2.1.0", "2.1.0", false},
        {"myversion:2.1.0", "2.1.0", false},
        {"file:version:2.1.0", "2.1.0", false},
        {"timestamp:1\tfile:q0rv-2.1.0.tar.gz", "2.1.0", false},
        {"", "2.1.0", false},
    };
    for (const Case& test : cases) {
        // The trace holds both values because some comments appear twice with different versions.
        SCOPED_TRACE(test.comment + " / " + test.version);
        EXPECT_EQ(minisign::names_version(test.comment, test.version), test.named);
    }
}

} // namespace
