#pragma once
// What the embedder makes of a folder: every file's path and content, Brotli-compressed, identical contents stored
// once, the paths placed by the perfect hash, and the hashes of the script files.

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "framework/result.h"
#include "tools/perfect_hash.h"

namespace embed {

using fw::Result;

struct SourceFile {
    std::string path; // "/" + the path relative to the folder, with "/" between names
    std::vector<std::uint8_t> content;
};

struct FolderContents {
    std::vector<SourceFile> files;                // in ascending byte order of their paths
    std::vector<std::filesystem::path> sources;   // where each file was read from, in the same order
    std::vector<std::filesystem::path> folders;   // the folder and every folder below it
};

struct BundleEntry {
    std::string path;
    std::uint64_t offset;
    std::uint64_t length;
    std::uint64_t content_size;
};

struct Bundle {
    std::vector<std::uint8_t> streams; // every distinct stream, back to back
    std::size_t distinct_streams = 0;
    std::uint64_t seed = 0;
    std::vector<fw::asset_hash::Displacement> displacements;
    std::vector<BundleEntry> entries; // in slot order
    std::vector<std::string> script_hashes; // ascending byte order
};

// Quality 11 gives the smallest streams and costs about half a second to a second a mebibyte, far more on one big
// file: an 8 MB image takes some 12 s at quality 11 and 0.4 s at quality 9, and comes out no smaller either way, since
// it is compressed already. Large files, which are mostly such images, therefore get quality 9; a large script loses
// a few percent by it.
constexpr int kSmallFileQuality = BROTLI_MAX_QUALITY;
constexpr int kLargeFileQuality = 9;
constexpr std::size_t kLargeFileBytes = std::size_t{1} << 20;

constexpr int quality_for(std::size_t content_bytes) {
    return content_bytes > kLargeFileBytes ? kLargeFileQuality : kSmallFileQuality;
}

// Messages of the build; each is followed by what it is about.
constexpr std::string_view kNotAFolder = "embed_assets: not a folder: ";
constexpr std::string_view kWalkFailed = "embed_assets: cannot list the folder: ";
constexpr std::string_view kReadFailed = "embed_assets: cannot read ";
constexpr std::string_view kPathTwice = "embed_assets: a path is given twice: ";
constexpr std::string_view kCompressFailed = "embed_assets: Brotli could not compress ";
constexpr std::string_view kSodiumFailed = "embed_assets: libsodium could not start";
constexpr std::string_view kUnplaceable = "embed_assets: no perfect hash found for this many paths: ";

inline std::unexpected<std::string> fail(std::string_view message, std::string_view about = {}) {
    return fw::fail(std::string(message) + std::string(about));
}

inline Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& source) {
    std::ifstream in(source, std::ios::binary);
    if (!in) return fail(kReadFailed, source.string());
    std::vector<std::uint8_t> content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return fail(kReadFailed, source.string());
    return content;
}

// Every regular file below `folder`, hidden ones included. Symbolic links are not followed: what they point at
// may lie outside the folder, and the table holds the folder's own files.
inline Result<FolderContents> read_folder(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    if (!fs::is_directory(folder, error)) return fail(kNotAFolder, folder.string());
    FolderContents contents;
    contents.folders.push_back(folder);
    std::vector<std::pair<std::string, fs::path>> found;
    fs::recursive_directory_iterator walk(folder, fs::directory_options::none, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        const fs::directory_entry& entry = *walk;
        if (entry.is_symlink(error)) continue;
        if (entry.is_directory(error)) {
            contents.folders.push_back(entry.path());
        } else if (entry.is_regular_file(error)) {
            found.emplace_back("/" + entry.path().lexically_relative(folder).generic_string(), entry.path());
        }
        if (error) break;
    }
    if (error) return fail(kWalkFailed, folder.string() + ": " + error.message());
    std::ranges::sort(found);
    for (auto& [path, source] : found) {
        contents.files.push_back({std::move(path), TRY(read_file(source))});
        contents.sources.push_back(std::move(source));
    }
    return contents;
}

using Digest = std::array<std::uint8_t, crypto_hash_sha256_BYTES>;

inline Digest sha256(std::span<const std::uint8_t> content) {
    Digest digest;
    crypto_hash_sha256(digest.data(), content.data(), content.size());
    return digest;
}

// The text a content security policy accepts for a script with this digest.
inline std::string script_hash_text(const Digest& digest) {
    std::array<char, sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)> base64;
    sodium_bin2base64(base64.data(), base64.size(), digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL);
    return std::string("'sha256-") + base64.data() + "'";
}

inline bool is_script(std::string_view path) { return path.ends_with(".js") || path.ends_with(".mjs"); }

inline std::optional<std::vector<std::uint8_t>> compress(std::span<const std::uint8_t> content) {
    std::vector<std::uint8_t> stream(BrotliEncoderMaxCompressedSize(content.size()));
    std::size_t stream_size = stream.size();
    const int quality = quality_for(content.size());
    if (stream.empty() || !BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                                                 content.data(), &stream_size, stream.data())) {
        return std::nullopt;
    }
    stream.resize(stream_size);
    return stream;
}

// Compresses every content on all processors; the result does not depend on their number or timing.
inline Result<std::vector<std::vector<std::uint8_t>>> compress_all(const std::vector<const SourceFile*>& sources) {
    std::vector<std::vector<std::uint8_t>> streams(sources.size());
    std::vector<char> failed(sources.size(), 0);
    std::atomic<std::size_t> next{0};
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    {
        std::vector<std::jthread> threads;
        for (unsigned worker = 0; worker < workers; ++worker) {
            threads.emplace_back([&] {
                for (std::size_t at = next++; at < sources.size(); at = next++) {
                    auto stream = compress(sources[at]->content);
                    if (stream) {
                        streams[at] = std::move(*stream);
                    } else {
                        failed[at] = 1;
                    }
                }
            });
        }
    }
    for (std::size_t at = 0; at < sources.size(); ++at) {
        if (failed[at]) return fail(kCompressFailed, sources[at]->path);
    }
    return streams;
}

inline Result<Bundle> make_bundle(std::vector<SourceFile> files) {
    if (sodium_init() < 0) return fail(kSodiumFailed);
    std::ranges::sort(files, {}, &SourceFile::path);
    if (auto twice = std::ranges::adjacent_find(files, {}, &SourceFile::path); twice != files.end()) {
        return fail(kPathTwice, twice->path);
    }

    // Files with identical content share the stream of the first of them.
    std::map<Digest, std::size_t> stream_of_digest;
    std::vector<const SourceFile*> distinct;
    std::vector<std::size_t> stream_of_file;
    Bundle bundle;
    for (const SourceFile& file : files) {
        const Digest digest = sha256(file.content);
        auto [known, added] = stream_of_digest.try_emplace(digest, distinct.size());
        if (added) distinct.push_back(&file);
        stream_of_file.push_back(known->second);
        if (is_script(file.path)) bundle.script_hashes.push_back(script_hash_text(digest));
    }
    std::ranges::sort(bundle.script_hashes);

    auto streams = TRY(compress_all(distinct));
    std::vector<std::uint64_t> content_sizes;
    for (SourceFile& file : files) {
        content_sizes.push_back(file.content.size());
        std::vector<std::uint8_t>().swap(file.content); // the interface's files run to hundreds of megabytes
    }
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint64_t> lengths;
    for (auto& stream : streams) {
        offsets.push_back(bundle.streams.size());
        lengths.push_back(stream.size());
        bundle.streams.insert(bundle.streams.end(), stream.begin(), stream.end());
        std::vector<std::uint8_t>().swap(stream);
    }
    bundle.distinct_streams = streams.size();

    std::vector<std::string> paths;
    for (const SourceFile& file : files) paths.push_back(file.path);
    auto placement = place_paths(paths);
    if (!placement) return fail(kUnplaceable, std::to_string(paths.size()));
    bundle.seed = placement->seed;
    bundle.displacements = std::move(placement->displacements);
    bundle.entries.resize(files.size());
    for (std::size_t at = 0; at < files.size(); ++at) {
        const std::size_t stream = stream_of_file[at];
        bundle.entries[placement->slots[at]] = {files[at].path, offsets[stream], lengths[stream], content_sizes[at]};
    }
    return bundle;
}

} // namespace embed
