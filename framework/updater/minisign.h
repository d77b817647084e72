#pragma once
// Release signatures in the minisign format: Ed25519 over the archive (or over its BLAKE2b-512 hash, the pre-hashed
// form), made with a key whose 8-byte id travels in the signature, plus a second signature that binds the trusted
// comment to the first.

#include "framework/result.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace fw::minisign {

inline constexpr std::size_t kKeyIdBytes = 8;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureBytes = 64;

using KeyId = std::array<std::uint8_t, kKeyIdBytes>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, kPublicKeyBytes> key{};
};

struct Signature {
    // Signed over the BLAKE2b-512 hash of the data rather than over the data itself.
    bool prehashed = false;
    KeyId key_id{};
    std::array<std::uint8_t, kSignatureBytes> signature{};
    // The text after "trusted comment: ", covered by the global signature.
    std::string trusted_comment;
    std::array<std::uint8_t, kSignatureBytes> global_signature{};
};

// The two-line public-key file: an untrusted comment, then the Base64 key.
Result<PublicKey> parse_public_key(std::string_view file_text);
// The four-line signature file: untrusted comment, Base64 signature, trusted comment, Base64 global signature.
Result<Signature> parse_signature(std::string_view file_text);

// Standard Base64 (with padding) to bytes; refuses anything else, blanks included.
Result<std::string> decode_base64(std::string_view text);

// Checks the key id, the signature over `data` and the global signature over the trusted comment.
Result<> verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> data);

// Whether the trusted comment names `version` as the one it was signed for: one of its fields, separated by
// blanks or tabs, reads exactly "version:" followed by the version text.
bool names_version(std::string_view trusted_comment, std::string_view version);

} // namespace fw::minisign
