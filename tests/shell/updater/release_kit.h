#pragma once
// What a release server publishes, made at test time: a throw-away signing key, signature files in the minisign
// format over archives, release manifests, and gzip tar archives of application folders.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace updater_test {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text);
std::string base64(std::string_view bytes);

class SigningKey {
public:
    SigningKey(); // a fresh key pair with a random key id

    // The "pubkey" setting: Base64 of the two-line public-key file.
    std::string public_key_setting() const;
    std::string public_key_file() const;
    // The four-line signature file, over the data itself or over its BLAKE2b-512 hash.
    std::string signature_file(std::span<const std::uint8_t> data, std::string_view trusted_comment,
                               bool prehashed = true) const;
    // What a manifest publishes: Base64 of the signature file, with a trusted comment naming the version.
    std::string sign_release(std::span<const std::uint8_t> archive, std::string_view version) const;

    std::array<std::uint8_t, 8> key_id;
    std::array<std::uint8_t, 32> public_key;
    std::array<std::uint8_t, 64> secret_key;
};

struct Entry {
    enum class Kind { file, folder, symlink, hardlink };
    std::string name;
    std::string content; // a file's bytes, or a link's target
    Kind kind = Kind::file;
    mode_t mode = 0644;
};

// A gzip tar holding the entries in order, names exactly as given.
Bytes tar_gz(const std::vector<Entry>& entries);

// An application folder as the release archive holds it: the executable "q0rv" (a script that records its
// arguments and names its version) and resources/ with one page.
std::vector<Entry> application_entries(std::string_view version);

// A release manifest announcing `version` with one archive for this platform.
std::string manifest(std::string_view version, std::string_view archive_url, std::string_view signature);

} // namespace updater_test
