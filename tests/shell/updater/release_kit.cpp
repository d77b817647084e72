/*
 * Makes signed update archives and their manifests in memory with libsodium and libarchive. A key
 * pair and a key id are drawn once per signing key, and the same id goes into the public key text
 * and into each signature, which ties the two together. Entries become archive bytes, the bytes
 * are signed together with a version, and the signature text goes into the manifest beside the
 * archive's URL. Archive, signature and manifest are separate steps, so a test can combine ones
 * that do not belong together.
 */
#include "shell/updater/release_kit.h"

#include "framework/json.h"
#include "framework/updater/manifest.h"

#include <archive.h>
#include <archive_entry.h>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <sodium.h>
#include <stdexcept>

namespace updater_test {

namespace {

// The view borrows the bytes without a copy, so they must outlive it.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// For example, the bytes 01 02 03 04 05 06 07 08 give "0807060504030201". This text appears only
// in the readable comment line; the encoded key holds the id in its stored order.
std::string key_id_hex(const std::array<std::uint8_t, 8>& key_id) {
    std::string hex;
    // Shown most significant byte first, as the key id is a little-endian number.
    for (auto byte = key_id.rbegin(); byte != key_id.rend(); ++byte)
        hex += fmt::format("{:02X}", *byte);
    return hex;
}

} // namespace

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

std::string base64(std::string_view bytes) {
    // The length from libsodium counts the closing zero byte: 3 input bytes ask for 5 characters,
    // and the resize below cuts the text back to 4.
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

SigningKey::SigningKey() {
    // This must run before the random and key functions. It returns 1 when the library is already
    // started, so only a negative result is a failure and a test can make several keys.
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
    randombytes_buf(key_id.data(), key_id.size());
    crypto_sign_keypair(public_key.data(), secret_key.data());
}

std::string SigningKey::public_key_file() const {
    // The encoded record is 2 letters, 8 bytes of key id and 32 bytes of key, 42 bytes in all,
    // which makes 56 Base64 characters without padding.
    std::string key = "Ed";
    key.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    key.append(reinterpret_cast<const char*>(public_key.data()), public_key.size());
    return fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_hex(key_id), base64(key));
}

std::string SigningKey::public_key_setting() const {
    // This is a second layer of Base64, over the whole file text with its comment line, not over
    // the key record alone.
    return base64(public_key_file());
}

std::string SigningKey::signature_file(std::span<const std::uint8_t> data, std::string_view trusted_comment,
                                       bool prehashed) const {
    std::array<std::uint8_t, 64> signature;
    if (prehashed) {
        std::array<std::uint8_t, 64> hash;
        crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
        crypto_sign_detached(signature.data(), nullptr, hash.data(), hash.size(), secret_key.data());
    } else {
        crypto_sign_detached(signature.data(), nullptr, data.data(), data.size(), secret_key.data());
    }
    // The two letters tell a verifier whether the signature covers the hash or the data itself, so
    // they must agree with the branch above. With the id and the signature the record is 74 bytes.
    std::string line = prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    line.append(reinterpret_cast<const char*>(signature.data()), signature.size());

    // The second signature covers the first one followed by the trusted comment, so neither the
    // comment nor its pairing with this signature can change without breaking it.
    std::string covered(reinterpret_cast<const char*>(signature.data()), signature.size());
    covered += trusted_comment;
    std::array<std::uint8_t, 64> global;
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                         secret_key.data());
    return fmt::format("untrusted comment: signature from minisign secret key\n{}\ntrusted comment: {}\n{}\n",
                       base64(line), trusted_comment, base64(as_text(global)));
}

std::string SigningKey::sign_release(std::span<const std::uint8_t> archive, std::string_view version) const {
    // The timestamp is fixed and Ed25519 signatures are deterministic, so the same key, archive
    // and version give the same text each time.
    return base64(signature_file(archive, fmt::format("timestamp:1700000000\tfile:q0rv.tar.gz\tversion:{}", version)));
}

Bytes tar_gz(const std::vector<Entry>& entries) {
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
    archive_write_add_filter_gzip(writer.get());
    archive_write_set_format_pax_restricted(writer.get());
    // Without this, libarchive pads the compressed output with zeros to a full block.
    archive_write_set_bytes_in_last_block(writer.get(), 1);
    Bytes output;
    // The lambda captures nothing so that it can serve as a C callback; the output vector arrives
    // through the sink pointer. Returning the full size tells libarchive that all bytes were
    // taken.
    auto append = [](archive*, void* sink, const void* data, std::size_t size) -> la_ssize_t {
        auto* bytes = static_cast<const std::uint8_t*>(data);
        static_cast<Bytes*>(sink)->insert(static_cast<Bytes*>(sink)->end(), bytes, bytes + size);
        return static_cast<la_ssize_t>(size);
    };
    if (archive_write_open(writer.get(), &output, nullptr, append, nullptr) != ARCHIVE_OK)
        throw std::runtime_error("archive writer");
    for (const Entry& item : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), item.name.c_str());
        archive_entry_set_perm(entry.get(), item.mode);
        archive_entry_set_mtime(entry.get(), 1700000000, 0);
        switch (item.kind) {
        case Entry::Kind::file:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            // The tar header carries the size, so it must be known before the header is written.
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.content.size()));
            break;
        case Entry::Kind::folder:
            archive_entry_set_filetype(entry.get(), AE_IFDIR);
            break;
        case Entry::Kind::symlink:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), item.content.c_str());
            break;
        case Entry::Kind::hardlink:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_hardlink(entry.get(), item.content.c_str());
            break;
        }
        // Anything but ARCHIVE_OK throws, so even a warning about an entry stops the build of the
        // archive.
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK)
            throw std::runtime_error(archive_error_string(writer.get()));
        if (item.kind == Entry::Kind::file && !item.content.empty())
            archive_write_data(writer.get(), item.content.data(), item.content.size());
    }
    // Closing sends the tar end and the gzip trailer through the callback, so the output is
    // complete only after it.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(writer.get()));
    return output;
}

std::vector<Entry> application_entries(std::string_view version) {
    // The script writes its own path and then its arguments, one per line, to "launched" beside
    // the folder that holds it: run as /x/app/q0rv it writes /x/launched. Tests read the script as
    // entry 0, so it must stay first.
    return {
        {"q0rv",
         fmt::format("#!/bin/sh\n# version {}\nprintf '%s\\n' \"$0\" \"$@\" > \"$(dirname \"$0\")/../launched\"\n",
                     version),
         Entry::Kind::file, 0755},
        {"resources/", "", Entry::Kind::folder, 0755},
        {"resources/index.html", fmt::format("<p>version {}</p>\n", version)},
    };
}

std::string manifest(std::string_view version, std::string_view archive_url, std::string_view signature) {
    // The ordered type keeps the members as inserted, with the version before the archives.
    fw::ordered_json archives;
    archives[std::string(fw::current_platform())] = {{"url", archive_url}, {"signature", signature}};
    fw::ordered_json manifest = {{"version", version}, {"archives", archives}};
    return manifest.dump(2);
}

} // namespace updater_test
