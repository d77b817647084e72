// Signature and public-key files come from the network and from the build: any bytes must yield a parsed file or a
// refusal, and a parsed signature must be checkable without a crash.

#include "framework/updater/minisign.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    namespace minisign = fw::minisign;

    auto signature = minisign::parse_signature(text);
    auto key = minisign::parse_public_key(text);
    if (signature) {
        // Checked against a key with the signature's own id, so the check runs to the signatures themselves.
        minisign::PublicKey claimed;
        claimed.key_id = signature->key_id;
        if (minisign::verify(claimed, *signature, {data, size})) std::abort();
        (void)minisign::names_version(signature->trusted_comment, text);
    }
    if (key && signature) (void)minisign::verify(*key, *signature, {data, size});

    auto decoded = minisign::decode_base64(text);
    if (decoded) {
        (void)minisign::parse_signature(*decoded);
        (void)minisign::parse_public_key(*decoded);
    }
    return 0;
}
