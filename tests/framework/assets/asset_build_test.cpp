// Tables made by the embedder's own code from files made up in the test, so that their size and their damage can be
// chosen: many paths, broken streams, pages with inline scripts. And the page-address rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/assets.h"
#include "tools/asset_bundle.h"

namespace {

// Builds embedded file tables from small sources held in memory and checks that the run-time side
// finds, decodes and serves exactly what went in. Sources go through `bundle_of` into a bundle,
// and BuiltTable lays an AssetTable over it. The tests then look paths up, swap in broken streams,
// decode on several threads and ask for script hashes. The last test needs no table: it covers how
// a page address is turned into a file path.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A bundle and the run-time table over it; the table refers to the bundle's bytes and paths.
struct BuiltTable {
    // Declared first and so destroyed last, after the table and the lists that refer to it.
    embed::Bundle bundle;
    // Filled completely before the table is made and not changed afterwards, like the hash list
    // below it.
    std::vector<fw::AssetEntry> entries;
    std::vector<std::string_view> script_hashes;
    std::unique_ptr<fw::AssetTable> table;

    // The two spans own nothing: a test that passes inline scripts keeps the arrays itself and
    // declares them before this object. By default a table has no inline scripts.
    explicit BuiltTable(embed::Bundle made, std::span<const fw::InlineScriptEntry> inline_scripts = {},
                        std::span<const fw::asset_hash::Displacement> inline_displacements = {})
        : bundle(std::move(made)) {
        // Reads the member, not the parameter, which has been moved from by now. Views taken here
        // therefore refer to strings that live as long as this object.
        for (const auto& entry : bundle.entries) {
            entries.push_back({entry.path, entry.offset, entry.length, entry.content_size});
        }
        script_hashes.assign(bundle.script_hashes.begin(), bundle.script_hashes.end());
        // The seed and the displacements belong together with the order of the entries, as the
        // three come from one bundle and decide which slot a path lands in. The inline scripts
        // have a seed of their own, fixed at 0 to suit displacements written by hand.
        table = std::make_unique<fw::AssetTable>(fw::AssetTableData{
            .streams = bundle.streams,
            .seed = bundle.seed,
            .entries = entries,
            .displacements = bundle.displacements,
            .script_hashes = script_hashes,
            .inline_seed = 0,
            .inline_scripts = inline_scripts,
            .inline_displacements = inline_displacements,
        });
    }
};

// A bundle that cannot be made is reported as a failure and replaced by an empty one, because a
// function that returns a value cannot stop the test with an ASSERT.
embed::Bundle bundle_of(std::vector<embed::SourceFile> files) {
    auto bundle = embed::make_bundle(std::move(files));
    if (!bundle) {
        ADD_FAILURE() << bundle.error();
        return {};
    }
    return std::move(*bundle);
}

TEST(EmbeddedFileTable, EveryOneOfManyGeneratedPathsFindsItsOwnSlot) {
    // The counts include an empty table, a single file and other small sizes, where the arithmetic
    // of buckets and slots has its edges, besides one large table.
    for (std::size_t count : {0u, 1u, 2u, 6u, 4000u}) {
        std::vector<embed::SourceFile> files;
        for (std::size_t n = 0; n < count; ++n) {
            // Paths alike in all but a digit or the case of a letter, as a bundler writes them.
            const std::string number = std::to_string(n % 3 == 2 ? n - 1 : n);
            // Pads to five digits. The subtraction is unsigned, so a number of six digits would
            // wrap around; the largest one here is 3999.
            const std::string padded = std::string(5 - number.size(), '0') + number;
            // Numbers go round in threes: 3 gives chunk-00003.js, 4 gives Photo4.png, and 5 is
            // taken back to 4 and gives photo4.png, so each such pair differs only in the case of
            // one letter.
            const std::string path = n % 3 == 0   ? "/assets/chunk-" + padded + ".js"
                                     : n % 3 == 1 ? "/studios/img/Photo" + number + ".png"
                                                  : "/studios/img/photo" + number + ".png";
            files.push_back({path, bytes_of("content of " + path)});
        }
        const BuiltTable built(bundle_of(files));
        const auto& table = *built.table;
        ASSERT_EQ(table.list().size(), count);
        // There is one displacement for each bucket, and the bundling tool and the run-time code
        // must agree on their number, also for no files at all.
        EXPECT_EQ(built.bundle.displacements.size(), fw::asset_hash::bucket_count(count));
        for (const auto& file : table.list()) {
            // Compares addresses, not contents: the lookup must return the very entry in the list.
            EXPECT_EQ(table.lookup(file.path), &file) << file.path;
        }
        for (const auto& source : files) {
            EXPECT_EQ(table.get(source.path), source.content) << source.path;
            // The hash sends an unknown path to some slot as well, so only a comparison with the
            // stored path can turn it away. A longer path, one without its leading slash and one
            // in another case must all find nothing.
            EXPECT_EQ(table.lookup(source.path + "x"), nullptr) << source.path;
            EXPECT_EQ(table.lookup(source.path.substr(1)), nullptr) << source.path;
        }
        EXPECT_EQ(table.lookup("/studios/img/PHOTO1.png"), nullptr);
    }
}

TEST(EmbeddedFileTable, ADamagedStreamCountsAsAMissingFile) {
    struct Case {
        std::string_view damage;
        std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>& stream,
                                                const std::vector<std::uint8_t>& other_stream)>
            damaged;
    };
    using Bytes = std::vector<std::uint8_t>;
    // Each function gets the page's own stream and that of another file. The last case is whole in
    // itself, but its text is not the 2000 bytes that the page's entry was made for.
    const Case cases[] = {
        {"cut short by one byte", [](const Bytes& s, const Bytes&) { return Bytes(s.begin(), s.end() - 1); }},
        {"cut to half", [](const Bytes& s, const Bytes&) { return Bytes(s.begin(), s.begin() + s.size() / 2); }},
        {"nothing at all", [](const Bytes&, const Bytes&) { return Bytes{}; }},
        {"a byte after its end",
         [](const Bytes& s, const Bytes&) {
             // The full text comes out before the extra byte is reached, so this fails only if the
             // decoder also checks that nothing is left over.
             Bytes longer = s;
             longer.push_back(0);
             return longer;
         }},
        {"noise", [](const Bytes&, const Bytes&) { return Bytes(64, 0xA5); }},
        {"another file's stream", [](const Bytes&, const Bytes& other) { return other; }},
    };
    const std::string page_text(2000, 'p');
    // "/page.html" stands beside "/page" to give a request for the page somewhere to fall back to
    // once its own stream is unreadable.
    const auto files = std::vector<embed::SourceFile>{
        {"/index.html", bytes_of("<title>start</title>")},
        {"/page", bytes_of(page_text)},
        {"/page.html", bytes_of("<title>page</title>")},
        {"/other.txt", bytes_of("a different text of a different size")},
    };
    const embed::Bundle intact = bundle_of(files);
    // Copies the bytes out, so that changing them leaves the intact bundle as it was. The path
    // must be one of the files above, since the search result is used unchecked.
    auto stream_of = [&](std::string_view path) {
        const auto entry = std::ranges::find(intact.entries, path, &embed::BundleEntry::path);
        return std::vector<std::uint8_t>(intact.streams.begin() + entry->offset,
                                         intact.streams.begin() + entry->offset + entry->length);
    };

    for (const auto& c : cases) {
        // The damaged stream goes after all others, and the page's entry points at it.
        embed::Bundle damaged = intact;
        const auto bytes = c.damaged(stream_of("/page"), stream_of("/other.txt"));
        auto entry = std::ranges::find(damaged.entries, std::string_view("/page"), &embed::BundleEntry::path);
        // The offset is taken before the bytes are appended, when the size of the streams is still
        // the place where they will start. Appending moves no other file's offset.
        entry->offset = damaged.streams.size();
        entry->length = bytes.size();
        damaged.streams.insert(damaged.streams.end(), bytes.begin(), bytes.end());
        const BuiltTable built(std::move(damaged));

        // Finding the entry does not decode it, so the lookup still succeeds. Decoding is what
        // fails, and resolve then goes on to "/page.html" as if the page were not there.
        EXPECT_NE(built.table->lookup("/page"), nullptr) << c.damage;
        EXPECT_FALSE(built.table->get("/page")) << c.damage;
        const auto served = built.table->resolve("/page");
        ASSERT_TRUE(served) << c.damage;
        EXPECT_EQ(served->path, "/page.html") << c.damage;
        for (const auto& file : files) {
            if (file.path == "/page") continue;
            // One broken stream must not affect the others, though all of them share one block of
            // bytes.
            EXPECT_EQ(built.table->get(file.path), file.content) << c.damage;
        }
    }
    // The untouched bundle does serve the page, which shows that the failures above come from the
    // damage and not from the page itself.
    EXPECT_EQ(BuiltTable(intact).table->get("/page"), bytes_of(page_text));
}

// Text of `size` bytes from a fixed seed, with words varied enough that each file gets code tables of its own.
std::vector<std::uint8_t> varied_text(std::size_t size, std::uint32_t seed) {
    std::vector<std::uint8_t> text;
    text.reserve(size);
    // The seed steps on with 32-bit wrap-around, so the same seed yields the same text in each
    // run. Words have 2 to 10 letters. Seed 0 becomes 12345, which gives a word of 2 letters,
    // "vk", followed by "(".
    while (text.size() < size) {
        seed = seed * 1'103'515'245u + 12'345u;
        const std::size_t word = 2 + (seed >> 16) % 9;
        for (std::size_t i = 0; i < word && text.size() < size; ++i)
            text.push_back(static_cast<std::uint8_t>('a' + (seed >> (i % 24)) % 26));
        // The size is tested again before the separator, as it is before each letter, so the text
        // never comes out one byte too long.
        if (text.size() < size) text.push_back(" ;.(\n"[(seed >> 8) % 5]);
    }
    return text;
}

TEST(EmbeddedFileTable, FilesOfEverySizeDecodeExactlyOneAfterAnotherAndOnManyThreadsAtOnce) {
    // Decoders on one thread reuse each other's memory: small and large files in turn, and a file larger than any
    // kept block, must each still come out exactly as stored, also while other threads decode at the same time.
    const std::size_t sizes[] = {0, 1, 300, 5'000, 40'000, 100'000, 700'000, 2'000};
    std::vector<embed::SourceFile> files;
    for (std::size_t i = 0; i < std::size(sizes); ++i)
        files.push_back({"/file-" + std::to_string(i) + ".js", varied_text(sizes[i], static_cast<std::uint32_t>(i))});
    const BuiltTable built(bundle_of(files));
    const auto& table = *built.table;

    // Each round starts one file further on, and each thread starts at an offset of its own, so
    // files of different sizes meet in changing order. Exact results are counted and returned,
    // which leaves the judging to the main thread.
    auto decode_all = [&](std::size_t rounds, std::size_t offset) {
        std::size_t exact = 0;
        for (std::size_t round = 0; round < rounds; ++round)
            for (std::size_t i = 0; i < files.size(); ++i) {
                const auto& file = files[(i + offset + round) % files.size()];
                const auto served = table.resolve(file.path);
                if (served && served->bytes == file.content && served->media_type == "text/javascript") ++exact;
            }
        return exact;
    };
    // A single thread goes first: 3 rounds of 8 files must give 24 exact results before threads
    // are mixed in.
    EXPECT_EQ(decode_all(3, 0), 3 * files.size());

    constexpr std::size_t kThreads = 4;
    constexpr std::size_t kRounds = 5;
    // Each thread writes only its own element, and the elements are read after the joins, so no
    // lock is needed.
    std::vector<std::size_t> exact(kThreads);
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop goes on changing it. Everything else
    // is shared by reference and outlives the threads, which are joined below.
    for (std::size_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { exact[t] = decode_all(kRounds, t); });
    for (auto& thread : threads)
        thread.join();
    for (std::size_t t = 0; t < kThreads; ++t)
        EXPECT_EQ(exact[t], kRounds * files.size()) << "thread " << t;
}

TEST(EmbeddedFileTable, AnAddressThatNamesNoFileFailsWithoutAStartPage) {
    // The table has no index.html, so even "/" has nothing to serve, while the file that does
    // exist is still found.
    const BuiltTable built(bundle_of({{"/a.txt", bytes_of("a")}}));
    EXPECT_FALSE(built.table->resolve("/b.txt"));
    EXPECT_FALSE(built.table->resolve("/"));
    EXPECT_TRUE(built.table->resolve("/a.txt"));
}

TEST(EmbeddedFileTable, APageWithInlineScriptsAddsTheirHashesAfterTheScriptFiles) {
    const std::string_view inline_hashes[] = {"'sha256-inline-one'", "'sha256-inline-two'"};
    const fw::InlineScriptEntry pages[] = {{"/index.html", inline_hashes}};
    const fw::asset_hash::Displacement one_bucket[] = {{0, 0}}; // one page: every hash lands in slot 0
    // Only the .js and .mjs files add to the bundle's script hashes, which gives two. The page's
    // own script comes in through the separate inline table.
    const BuiltTable built(bundle_of({{"/index.html", bytes_of("<script>1</script>")},
                                      {"/b.js", bytes_of("b()")},
                                      {"/a.mjs", bytes_of("a()")}}),
                           pages, one_bucket);
    const auto& files = built.bundle.script_hashes;
    ASSERT_EQ(files.size(), 2u);

    // The comparison is by order as well: the hashes of the script files come first, then those of
    // the page.
    std::vector<std::string_view> with_inline(files.begin(), files.end());
    with_inline.insert(with_inline.end(), std::begin(inline_hashes), std::end(inline_hashes));
    EXPECT_EQ(built.table->script_hashes("/index.html"), with_inline);
    EXPECT_EQ(built.table->script_hashes("/b.js"), std::vector<std::string_view>(files.begin(), files.end()));
    // The inline table is keyed by the path with its leading slash. Without it the page is not
    // recognised and gets only the hashes that every page gets.
    EXPECT_EQ(built.table->script_hashes("index.html"), std::vector<std::string_view>(files.begin(), files.end()));
}

TEST(PageAddress, PathIsCutAtQueryOrFragmentTrimmedAndDecoded) {
    struct Case {
        std::string_view address;
        std::string_view path;
    };
    // The steps run in a fixed order: cut at the first "?" or "#", drop one slash at each end,
    // then decode. An address with nothing left becomes index.html, but "/%2F" decodes to "/"
    // after the trimming and stays. For broken UTF-8, a sequence that is merely cut short gives
    // one U+FFFD, while one that could never be valid gives one for each byte: "%E2%82" makes one,
    // "%ED%A0%80" three.
    const Case cases[] = {
        {"", "index.html"},
        {"/", "index.html"},
        {"?preview=1", "index.html"},
        {"#top", "index.html"},
        {"/?a=b", "index.html"},
        {"index.html?preview=1&panel=tandrel-os", "index.html"},
        {"/about#section/2", "about"},
        {"/about?next=/x/#y", "about"},
        {"/a#b?c", "a"},
        {"/docs/", "docs"},
        {"/docs//", "docs/"},       // only one trailing slash goes
        {"//docs", "/docs"},        // only one leading slash goes
        {"/%2F", "/"},              // decoding comes after the slashes are trimmed
        {"/docs%2F", "docs/"},
        {"/with%20space.txt", "with space.txt"},
        {"/a+b.txt", "a+b.txt"},
        {"/caf%C3%A9.txt", "caf\u00e9.txt"},
        {"/100%25", "100%"},
        {"/100%", "100%"},          // a "%" without two hex digits stays
        {"/%zz%4", "%zz%4"},
        {"/%3F%23.txt", "?#.txt"},  // encoded "?" and "#" are part of the name
        // Bytes that are not UTF-8 become U+FFFD, one for each broken sequence.
        {"/%FF.txt", "\uFFFD.txt"},
        {"/%C3", "\uFFFD"},
        {"/%E2%82", "\uFFFD"},
        {"/%E2%82x", "\uFFFDx"},
        {"/%F0%9F%98", "\uFFFD"},
        {"/%C0%AF", "\uFFFD\uFFFD"},         // overlong
        {"/%ED%A0%80", "\uFFFD\uFFFD\uFFFD"}, // surrogate
        {"/%F4%90%80%80", "\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {"/%F0%9F%98%80", "\U0001F600"},
        // Bytes that were never encoded are read the same way.
        {"/caf\xC3\xA9.txt", "caf\u00e9.txt"},
        {"/\xFF.txt", "\uFFFD.txt"},
        {"/\xE2\x82", "\uFFFD"},
    };
    for (const auto& c : cases) EXPECT_EQ(fw::asset_path_for(c.address), c.path) << c.address;
}

} // namespace
