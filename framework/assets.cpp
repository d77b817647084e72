#include "framework/assets.h"

#include "framework/app.h"
#include "framework/utf8.h"

#include <algorithm>
#include <array>
#include <brotli/decode.h>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <gio/gio.h>
#include <memory>

namespace fw {

namespace {

constexpr std::string_view kStartPage = "index.html";
constexpr std::string_view kUnknownMediaType = "application/octet-stream";
constexpr std::string_view kStreamOutsideTable = "Embedded file table is broken: a stream lies outside the streams.";
constexpr std::string_view kNoDisplacements = "Embedded file table is broken: it has paths but no displacement data.";

struct KnownType {
    std::string_view ending;
    std::string_view media_type;
};

constexpr std::array kKnownTypes{
    KnownType{"html", "text/html"},  KnownType{"js", "text/javascript"},    KnownType{"mjs", "text/javascript"},
    KnownType{"css", "text/css"},    KnownType{"json", "application/json"}, KnownType{"svg", "image/svg+xml"},
    KnownType{"png", "image/png"},   KnownType{"jpg", "image/jpeg"},        KnownType{"jpeg", "image/jpeg"},
    KnownType{"webp", "image/webp"}, KnownType{"gif", "image/gif"},         KnownType{"ico", "image/x-icon"},
    KnownType{"woff", "font/woff"},  KnownType{"woff2", "font/woff2"},      KnownType{"ttf", "font/ttf"},
    KnownType{"txt", "text/plain"},  KnownType{"md", "text/markdown"},      KnownType{"wasm", "application/wasm"},
};

struct GFreeDeleter {
    void operator()(gchar* text) const { g_free(text); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};
using Decoder = std::unique_ptr<BrotliDecoderState, DecoderDeleter>;

// The decoder's memory, kept by each thread from one file to the next. A decoder asks for the same few blocks for
// every file (its state, its window, its code tables), and for the small files of an interface getting them from the
// system each time is a good part of serving them. Blocks are kept by size class (powers of two), a few per class, and
// only up to a size at which the system's own cost is small beside the decoding that fills them: a thread keeps at
// most 2 MiB.
class DecoderMemory {
public:
    DecoderMemory() = default;
    DecoderMemory(const DecoderMemory&) = delete;
    DecoderMemory& operator=(const DecoderMemory&) = delete;
    ~DecoderMemory() {
        for (auto& blocks : kept_)
            for (std::size_t i = 0; i < blocks.count; ++i)
                std::free(blocks.headers[i]);
    }

    static DecoderMemory& of_this_thread() {
        thread_local DecoderMemory memory;
        return memory;
    }

    // The decoder's allocation functions, with this thread's memory as their context.
    static void* allocate(void* context, std::size_t size) { return static_cast<DecoderMemory*>(context)->take(size); }
    static void release(void* context, void* address) {
        if (address) static_cast<DecoderMemory*>(context)->give_back(address);
    }

private:
    // Each block starts with a header that says its class, so that a block given back finds its class; the header is
    // as large as malloc's alignment, which the decoder's memory keeps.
    static constexpr std::size_t kHeaderBytes = alignof(std::max_align_t);
    static constexpr std::size_t kSmallestClass = 8;  // 256 bytes: smaller blocks are cheap for the system
    static constexpr std::size_t kLargestClass = 18;  // 256 KiB: larger ones are paid for by decoding into them
    static constexpr std::size_t kBlocksPerClass = 4; // a decoder holds at most a few of one size at once

    struct Blocks {
        std::array<void*, kBlocksPerClass> headers{};
        std::size_t count = 0;
    };

    // The class of a request: the power of two that holds it with its header, at least kSmallestClass.
    static std::size_t class_of(std::size_t size) {
        std::size_t size_class = kSmallestClass;
        while (size_class <= kLargestClass && (std::size_t{1} << size_class) < size + kHeaderBytes)
            ++size_class;
        return size_class;
    }

    void* take(std::size_t size) {
        if (size > (std::size_t{1} << kLargestClass) - kHeaderBytes)
            return with_header(std::malloc(size + kHeaderBytes), 0);
        const std::size_t size_class = class_of(size);
        Blocks& blocks = kept_[size_class - kSmallestClass];
        if (blocks.count > 0) return with_header(blocks.headers[--blocks.count], size_class);
        return with_header(std::malloc(std::size_t{1} << size_class), size_class);
    }

    void give_back(void* address) {
        void* header = static_cast<std::uint8_t*>(address) - kHeaderBytes;
        std::size_t size_class = 0;
        std::memcpy(&size_class, header, sizeof size_class);
        if (size_class != 0) {
            Blocks& blocks = kept_[size_class - kSmallestClass];
            if (blocks.count < kBlocksPerClass) {
                blocks.headers[blocks.count++] = header;
                return;
            }
        }
        std::free(header);
    }

    static void* with_header(void* header, std::size_t size_class) {
        if (!header) return nullptr;
        std::memcpy(header, &size_class, sizeof size_class);
        return static_cast<std::uint8_t*>(header) + kHeaderBytes;
    }

    std::array<Blocks, kLargestClass - kSmallestClass + 1> kept_{};
};

// Finds `path` in a perfect-hash map: its slot is fixed by the hash and the bucket's displacement, so there is one
// place to look and one comparison to make.
template <class Entry>
const Entry* find_in_slot(std::span<const Entry> entries, std::uint64_t seed,
                          std::span<const asset_hash::Displacement> displacements, std::string_view path) {
    if (entries.empty()) return nullptr;
    const asset_hash::PathHash hash = asset_hash::hash(path, seed);
    const asset_hash::Displacement displacement = displacements[asset_hash::bucket_of(hash, displacements.size())];
    const Entry& entry = entries[asset_hash::slot_of(hash, displacement, entries.size())];
    return entry.path == path ? &entry : nullptr;
}

std::optional<AssetBytes> decompress(const AssetTable::StoredFile& file) {
    Decoder decoder(
        BrotliDecoderCreateInstance(DecoderMemory::allocate, DecoderMemory::release, &DecoderMemory::of_this_thread()));
    if (!decoder) return std::nullopt;
    AssetBytes content(file.content_size);
    std::size_t available_in = file.brotli.size();
    const std::uint8_t* next_in = file.brotli.data();
    std::size_t available_out = content.size();
    std::uint8_t* next_out = content.data();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Complete means: the stream ended, used all of its stored bytes, and filled exactly the recorded size. A
    // stream that wants more input, more room, or leaves bytes behind is damaged.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || available_out != 0) return std::nullopt;
    return content;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A "%" that is not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_digit_value(text[i + 1]);
            const int low = hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                bytes.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        bytes.push_back(text[i]);
    }
    return bytes;
}

std::string guess_media_type(std::string_view name, std::span<const std::uint8_t> content) {
    gboolean uncertain = FALSE;
    const GText guessed(g_content_type_guess(std::string(name).c_str(), content.data(), content.size(), &uncertain));
    if (!guessed) return std::string(kUnknownMediaType);
    const GText media_type(g_content_type_get_mime_type(guessed.get()));
    if (!media_type) return std::string(kUnknownMediaType);
    return media_type.get();
}

// The media type known for the ending of the file's name; empty when it has none known.
std::string_view media_type_by_ending(std::string_view path) {
    const std::string_view name = path.substr(path.rfind('/') + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    const std::string_view ending = name.substr(dot + 1);
    const auto same_ignoring_case = [ending](const KnownType& known) {
        return std::ranges::equal(known.ending, ending, [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
    };
    const auto known = std::ranges::find_if(kKnownTypes, same_ignoring_case);
    return known != kKnownTypes.end() ? known->media_type : std::string_view();
}

// The endings tried after the exact path.
constexpr std::string_view kHtmlEnding = ".html";
constexpr std::string_view kIndexEnding = "/index.html";

// "/" followed by asset_path_for(address), made in one string. Most addresses need no decoding and are UTF-8
// already: they are taken as they are.
std::string table_path_for(std::string_view address_path_and_query) {
    // One pass finds the end of the path and whether it may need decoding.
    std::size_t end = 0;
    bool percent = false;
    bool beyond_ascii = false;
    for (; end < address_path_and_query.size(); ++end) {
        const auto byte = static_cast<unsigned char>(address_path_and_query[end]);
        if (byte == '?' || byte == '#') break;
        percent |= byte == '%';
        beyond_ascii |= byte >= 0x80;
    }
    std::string_view path = address_path_and_query.substr(0, end);
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded;
    std::string_view asset_path = path;
    if (percent || (beyond_ascii && !valid_utf8(path))) {
        decoded = lossy_utf8(percent_decode(path));
        asset_path = decoded;
    }
    if (asset_path.empty())
        asset_path = kStartPage;
    else if (asset_path.starts_with('/'))
        asset_path.remove_prefix(1);
    std::string table_path;
    table_path.reserve(1 + asset_path.size());
    table_path.push_back('/');
    table_path.append(asset_path);
    return table_path;
}

} // namespace

AssetTable::AssetTable(const AssetTableData& data)
    : seed_(data.seed), displacements_(data.displacements), script_hashes_(data.script_hashes),
      inline_seed_(data.inline_seed), inline_scripts_(data.inline_scripts),
      inline_displacements_(data.inline_displacements) {
    if (!data.entries.empty() && data.displacements.empty()) fatal(kNoDisplacements);
    if (!data.inline_scripts.empty() && data.inline_displacements.empty()) fatal(kNoDisplacements);
    files_.reserve(data.entries.size());
    for (const AssetEntry& entry : data.entries) {
        if (entry.offset > data.streams.size() || entry.length > data.streams.size() - entry.offset) {
            fatal(kStreamOutsideTable);
        }
        files_.push_back({entry.path, data.streams.subspan(entry.offset, entry.length), entry.content_size,
                          media_type_by_ending(entry.path)});
    }
}

const AssetTable::StoredFile* AssetTable::lookup(std::string_view path) const {
    return find_in_slot(list(), seed_, displacements_, path);
}

std::optional<AssetBytes> AssetTable::get(std::string_view path) const {
    const StoredFile* file = lookup(path);
    if (!file) return std::nullopt;
    return decompress(*file);
}

std::vector<std::string_view> AssetTable::script_hashes(std::string_view path) const {
    std::vector<std::string_view> hashes(script_hashes_.begin(), script_hashes_.end());
    if (const InlineScriptEntry* page = find_in_slot(inline_scripts_, inline_seed_, inline_displacements_, path)) {
        hashes.insert(hashes.end(), page->hashes.begin(), page->hashes.end());
    }
    return hashes;
}

std::optional<ResolvedAsset> AssetTable::resolve(std::string_view address_path_and_query) const {
    // The exact path first, made once; the names made from it only when it is missing: most requests name a file.
    std::string path = table_path_for(address_path_and_query);
    auto serve = [this](std::string& candidate) -> std::optional<ResolvedAsset> {
        const StoredFile* file = lookup(candidate);
        if (!file) return std::nullopt;
        // A damaged stream counts as missing, so the next try gets its turn.
        auto content = decompress(*file);
        if (!content) return std::nullopt;
        std::string media_type =
            file->media_type.empty()
                ? guess_media_type(std::string_view(candidate).substr(candidate.rfind('/') + 1), content->span())
                : std::string(file->media_type);
        return ResolvedAsset{std::move(candidate), std::move(*content), std::move(media_type)}; // only when found
    };
    if (auto found = serve(path)) return found;
    for (std::string_view ending : {kHtmlEnding, kIndexEnding}) {
        std::string candidate = path + std::string(ending);
        if (auto found = serve(candidate)) return found;
    }
    std::string start_page = "/" + std::string(kStartPage);
    return serve(start_page);
}

std::string asset_path_for(std::string_view address_path_and_query) {
    return table_path_for(address_path_and_query).substr(1);
}

std::string media_type_for(std::string_view path, std::span<const std::uint8_t> content) {
    if (const std::string_view by_ending = media_type_by_ending(path); !by_ending.empty())
        return std::string(by_ending);
    return guess_media_type(path.substr(path.rfind('/') + 1), content);
}

} // namespace fw
