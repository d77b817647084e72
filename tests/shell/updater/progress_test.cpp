// The progress messages of a download: which percent a chunk stands for, when a message is due, and how it is written.

#include "src/shell/updates.h"

#include <gtest/gtest.h>
#include <limits>

namespace {

using q0rv::DownloadProgress;
using q0rv::UpdateProgress;

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

// The percent is received * 100 / total, rounded down and held at 99, so 989 of 1000 gives 98 and
// 1000 of 1000 still gives 99. An unknown total and a total of 0 give no percent.
TEST(UpdateProgress, PercentIsWholeHundredthsOfTheAnnouncedTotalBelowOneHundred) {
    struct Case {
        std::uint64_t received;
        std::optional<std::uint64_t> total;
        std::optional<std::uint32_t> percent;
    };
    // In the last rows, kMax * 100 saturates to kMax, and kMax / kMax is 1. kMax / 50 * 100 would
    // be about twice kMax, so it saturates to the same 1, while kMax / 100 * 100 fits just below
    // kMax and divides down to 0.
    const std::vector<Case> cases = {
        {0, std::nullopt, std::nullopt},
        {500, std::nullopt, std::nullopt},
        {500, 0, std::nullopt},
        {0, 1000, 0},
        {9, 1000, 0},
        {10, 1000, 1},
        {505, 1000, 50},
        {989, 1000, 98},
        {990, 1000, 99},
        {1000, 1000, 99},
        {5000, 1000, 99},
        {1, 1, 99},
        // The product saturates at the largest 64-bit number before the division.
        {kMax, kMax, 1},
        {kMax / 50, kMax, 1},
        {kMax / 100, kMax, 0},
        {kMax, 1, 99},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(::testing::Message() << test.received << " of " << test.total.value_or(0));
        EXPECT_EQ(q0rv::download_percent(test.received, test.total), test.percent);
    }
}

TEST(UpdateProgress, AMessageIsDueOnlyWhenThePercentChanges) {
    struct Case {
        std::string name;
        std::optional<std::uint64_t> total;
        std::vector<std::uint64_t> chunks;
        std::vector<std::uint32_t> sent; // after the first message, which has no percent
    };
    // In the first case the sums 5, 10, 15 and 1000 of 1000 stand for 0, 1, 1 and 99 percent; the
    // repeated 1 sends nothing, which leaves 0, 1, 99.
    const std::vector<Case> cases = {
        {"first small chunk sends 0", 1000, {5, 5, 5, 985}, {0, 1, 99}},
        {"first large chunk", 100, {60, 40}, {60, 99}},
        {"one chunk for the whole body", 100, {100}, {99}},
        {"chunks within one percent send once", 1000, {1, 1, 1, 1, 1}, {0}},
        {"a body longer than announced stays at 99", 100, {50, 50, 50, 50}, {50, 99}},
        {"no total sends nothing more", std::nullopt, {100, 100, 100}, {}},
        {"a total of 0 sends nothing more", 0, {10, 10}, {}},
        {"empty chunks", 100, {0, 0, 1}, {0, 1}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case needs a fresh object, because the bytes received and the last percent carry
        // over from chunk to chunk.
        DownloadProgress progress;
        std::vector<std::uint32_t> sent;
        for (std::uint64_t chunk : test.chunks) {
            // The outer optional says whether a message is due and the inner one holds its
            // percent, so the inner one must be checked before both are unwrapped.
            if (auto due = progress.add_chunk(chunk, test.total)) {
                ASSERT_TRUE(due->has_value()) << "a null message after the first";
                sent.push_back(**due);
            }
        }
        EXPECT_EQ(sent, test.sent);
    }
}

// Byte n stands for n / 100 percent: bytes 1 to 99 give 0, byte 100 gives 1, and byte 9,900 gives
// 99. The last byte would give 100 but is held at 99, which was already sent, so exactly 100
// messages remain.
TEST(UpdateProgress, OneByteChunksSendEachPercentOnce) {
    DownloadProgress progress;
    std::vector<std::uint32_t> sent;
    for (int byte = 0; byte < 10'000; ++byte)
        if (auto due = progress.add_chunk(1, 10'000)) sent.push_back(due->value());
    ASSERT_EQ(sent.size(), 100u);
    for (std::uint32_t percent = 0; percent < 100; ++percent)
        EXPECT_EQ(sent[percent], percent);
}

TEST(UpdateProgress, MessagesAreCompactWithTheirKeysInOrder) {
    struct Case {
        UpdateProgress progress;
        std::string text;
    };
    using Phase = UpdateProgress::Phase;
    // A download without a percent writes null, but a verifying message leaves the key out even
    // when a percent is set, as the 42 shows.
    const std::vector<Case> cases = {
        {{Phase::downloading, "2.1.0", std::nullopt}, R"({"phase":"downloading","version":"2.1.0","percent":null})"},
        {{Phase::downloading, "2.1.0", 0}, R"({"phase":"downloading","version":"2.1.0","percent":0})"},
        {{Phase::downloading, "2.1.0-beta.1", 99}, R"({"phase":"downloading","version":"2.1.0-beta.1","percent":99})"},
        {{Phase::verifying, "2.1.0", std::nullopt}, R"({"phase":"verifying","version":"2.1.0"})"},
        {{Phase::verifying, "2.1.0", 42}, R"({"phase":"verifying","version":"2.1.0"})"},
    };
    for (const Case& test : cases)
        EXPECT_EQ(fw::to_text(test.progress.to_json()), test.text);
}

} // namespace
