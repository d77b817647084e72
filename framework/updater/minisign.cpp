/*
 * Reads public keys and signature files in the minisign format and checks signatures with
 * libsodium. Both parsers split the text into lines, decode the Base64 ones and cut the bytes at
 * fixed offsets into algorithm, key id and key or signature. They check form only: until verify()
 * has succeeded, a parsed signature and its trusted comment prove nothing. names_version()
 * therefore belongs after verify(), on the comment that it has confirmed.
 */
#include "framework/updater/minisign.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sodium.h>
#include <vector>

namespace fw::minisign {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kVersionField = "version:";
// The two algorithm marks differ only in the case of the second letter, so they must be compared
// exactly.
constexpr std::string_view kPlainAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";
constexpr std::size_t kAlgorithmBytes = 2;
constexpr std::size_t kPublicKeyFileBytes = kAlgorithmBytes + kKeyIdBytes + kPublicKeyBytes;
constexpr std::size_t kSignatureLineBytes = kAlgorithmBytes + kKeyIdBytes + kSignatureBytes;
constexpr std::size_t kPrehashBytes = crypto_generichash_BYTES_MAX; // BLAKE2b-512

constexpr std::string_view kNotBase64 = "The text is not standard Base64.";
constexpr std::string_view kBadPublicKey = "The update public key is malformed.";
constexpr std::string_view kBadSignature = "The update signature is malformed.";
constexpr std::string_view kUnknownAlgorithm = "The update signature uses an unknown algorithm.";
constexpr std::string_view kOtherKey = "The update was signed with another key.";
constexpr std::string_view kSignatureMismatch = "The update signature does not match the archive.";
constexpr std::string_view kCommentMismatch = "The trusted comment of the update signature has been altered.";
constexpr std::string_view kNoCrypto = "The signature library could not start.";

// Lines without their line ends; a final empty line (the file's last line end) is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into text, which must outlive them. "a\r\nb\n" gives "a" and "b", while
    // "a\n\n" gives "a" and an empty line, so an extra blank line at the end breaks the exact line
    // counts the parsers ask for.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

bool sodium_ready() {
    // sodium_init() returns 1 when the library was already started, which is as good as 0; only a
    // negative result is a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Copies exactly N bytes without checking that bytes holds so many. The callers compare the
// decoded size with the expected total first.
template <std::size_t N> void copy_into(std::array<std::uint8_t, N>& target, std::string_view bytes) {
    std::memcpy(target.data(), bytes.data(), N);
}

} // namespace

Result<std::string> decode_base64(std::string_view text) {
    if (!sodium_ready()) return fail(std::string(kNoCrypto));
    // Four characters carry at most three bytes, and the extra three cover an incomplete last
    // group: 10 characters reserve 2 * 3 + 3 = 9 bytes.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // When given an end pointer, the decoder stops at the first character it does not know and
    // still reports success. Comparing end with the end of the text is what refuses trailing
    // characters.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return fail(std::string(kNotBase64));
    bytes.resize(length);
    return bytes;
}

Result<PublicKey> parse_public_key(std::string_view file_text) {
    auto lines = split_lines(file_text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) return fail(std::string(kBadPublicKey));
    auto decoded = decode_base64(lines[1]);
    // The exact size makes the fixed offsets below valid and leaves just the key's bytes for the
    // last, open-ended substr().
    if (!decoded || decoded->size() != kPublicKeyFileBytes) return fail(std::string(kBadPublicKey));
    std::string_view bytes = *decoded;
    // A key file carries "Ed" even if its signatures are prehashed; "ED" is accepted in signatures
    // only.
    if (bytes.substr(0, kAlgorithmBytes) != kPlainAlgorithm) return fail(std::string(kBadPublicKey));
    PublicKey key;
    copy_into(key.key_id, bytes.substr(kAlgorithmBytes, kKeyIdBytes));
    copy_into(key.key, bytes.substr(kAlgorithmBytes + kKeyIdBytes));
    return key;
}

Result<Signature> parse_signature(std::string_view file_text) {
    auto lines = split_lines(file_text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix))
        return fail(std::string(kBadSignature));

    auto line = decode_base64(lines[1]);
    if (!line || line->size() != kSignatureLineBytes) return fail(std::string(kBadSignature));
    std::string_view bytes = *line;
    Signature signature;
    std::string_view algorithm = bytes.substr(0, kAlgorithmBytes);
    if (algorithm == kPrehashedAlgorithm)
        signature.prehashed = true;
    else if (algorithm != kPlainAlgorithm)
        return fail(std::string(kUnknownAlgorithm));
    copy_into(signature.key_id, bytes.substr(kAlgorithmBytes, kKeyIdBytes));
    copy_into(signature.signature, bytes.substr(kAlgorithmBytes + kKeyIdBytes));

    // Stored without its prefix, because verify() rebuilds the signed bytes from the comment's
    // text alone.
    signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != kSignatureBytes) return fail(std::string(kBadSignature));
    copy_into(signature.global_signature, *global);
    return signature;
}

Result<> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data) {
    if (!sodium_ready()) return fail(std::string(kNoCrypto));
    // The id only tells which key was used and is not covered by either signature. This test gives
    // a clearer message; the proof comes from the checks below.
    if (signature.key_id != key.key_id) return fail(std::string(kOtherKey));

    int checked;
    if (signature.prehashed) {
        std::array<std::uint8_t, kPrehashBytes> hash;
        // Hashed without a key and at the full length. BLAKE2b gives a different hash, not a
        // shorter one, for another output length, so the size must stay as it is.
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        checked = crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data());
    } else {
        checked = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(), key.key.data());
    }
    if (checked != 0) return fail(std::string(kSignatureMismatch));

    // The global signature covers the first one followed by the trusted comment, so neither can be swapped alone.
    std::vector<std::uint8_t> covered(signature.signature.begin(), signature.signature.end());
    // The order and the exact bytes matter: the raw signature first, then the comment with no
    // separator or line end.
    covered.insert(covered.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), covered.data(), covered.size(),
                                    key.key.data()) != 0)
        return fail(std::string(kCommentMismatch));
    return {};
}

bool names_version(std::string_view trusted_comment, std::string_view version) {
    auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
    auto field_start = trusted_comment.begin();
    while (field_start != trusted_comment.end()) {
        auto field_end = std::find_if(field_start, trusted_comment.end(), is_blank);
        std::string_view field(field_start, field_end);
        // The whole rest of the field must equal version as text. For "1.2.0", the field
        // "version:1.2.0" matches and "version:1.2.0-rc1" does not.
        if (field.starts_with(kVersionField) && field.substr(kVersionField.size()) == version) return true;
        // Steps over one blank, but never past the end. Two blanks in a row yield an empty field,
        // which matches nothing.
        field_start = field_end == trusted_comment.end() ? field_end : field_end + 1;
    }
    return false;
}

} // namespace fw::minisign
