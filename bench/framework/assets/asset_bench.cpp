// What serving embedded files costs beyond decompressing them: AssetTable::get of the largest file, and
// AssetTable::resolve of every file of the interface by its address, each against a bare BrotliDecoderDecompress of
// the same streams into buffers of the right size. The ratios are printed last.

#include "bench/ratio_reporter.h"
#include "bench_files.h"
#include "framework/assets.h"

#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#ifdef PRODUCT_TABLE_HEADER
#include PRODUCT_TABLE_HEADER
#endif

namespace {

// A file smaller than this says little about decompression; the fixture is measured instead.
constexpr std::uint64_t kWorthMeasuringBytes = 100'000;

constexpr const char* kTableGet = "AssetTableGet";
constexpr const char* kRawDecompress = "RawBrotliDecompress";

struct Subject {
    std::shared_ptr<const fw::AssetTable> table;
    const fw::AssetTable::StoredFile* file = nullptr;
};

const fw::AssetTable::StoredFile* largest_file(const fw::AssetTable& table) {
    const fw::AssetTable::StoredFile* largest = nullptr;
    for (const auto& file : table.list()) {
        if (!largest || file.content_size > largest->content_size) largest = &file;
    }
    return largest;
}

const Subject& subject() {
    static const Subject chosen = [] {
#ifdef PRODUCT_TABLE_FUNCTION
        auto product = PRODUCT_TABLE_FUNCTION();
        if (const auto* file = largest_file(*product); file && file->content_size >= kWorthMeasuringBytes) {
            return Subject{product, file};
        }
#endif
        auto fixture = bench_files();
        return Subject{fixture, largest_file(*fixture)};
    }();
    return chosen;
}

// The floor's work for one file: a bare BrotliDecoderDecompress into a buffer of the right size.
void raw_decompress(const fw::AssetTable::StoredFile& file, benchmark::State& state) {
    auto content = std::make_unique_for_overwrite<std::uint8_t[]>(file.content_size);
    std::size_t size = file.content_size;
    if (BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &size, content.get()) !=
        BROTLI_DECODER_RESULT_SUCCESS) {
        state.SkipWithError("the stored stream does not decompress");
    }
    benchmark::DoNotOptimize(content.get());
}

void AssetTableGet(benchmark::State& state) {
    const auto& [table, file] = subject();
    for (auto _ : state) {
        auto content = table->get(file->path);
        if (!content) state.SkipWithError("the stored stream does not decompress");
        benchmark::DoNotOptimize(content);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file->content_size));
    state.SetLabel(std::string(file->path));
}

void RawBrotliDecompress(benchmark::State& state) {
    const auto& [table, file] = subject();
    for (auto _ : state)
        raw_decompress(*file, state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file->content_size));
    state.SetLabel(std::string(file->path));
}

// Every file of the interface, served as the asset scheme serves a request for its address (the lookup, the
// decompression and the media type), against a bare decompression of each into a buffer of the right size.
const fw::AssetTable& interface_table() {
#ifdef PRODUCT_TABLE_FUNCTION
    static const auto table = PRODUCT_TABLE_FUNCTION();
#else
    static const auto table = bench_files();
#endif
    return *table;
}

std::int64_t interface_bytes() {
    std::int64_t bytes = 0;
    for (const auto& file : interface_table().list())
        bytes += static_cast<std::int64_t>(file.content_size);
    return bytes;
}

void AllFilesServed(benchmark::State& state) {
    const auto& table = interface_table();
    for (auto _ : state) {
        for (const auto& file : table.list()) {
            auto served = table.resolve(file.path);
            if (!served) state.SkipWithError("a file of the table is not served");
            benchmark::DoNotOptimize(served);
        }
    }
    state.SetBytesProcessed(state.iterations() * interface_bytes());
    state.SetLabel(std::to_string(table.list().size()) + " files");
}

void AllFilesRawDecompress(benchmark::State& state) {
    const auto& table = interface_table();
    for (auto _ : state) {
        for (const auto& file : table.list())
            raw_decompress(file, state);
    }
    state.SetBytesProcessed(state.iterations() * interface_bytes());
    state.SetLabel(std::to_string(table.list().size()) + " files");
}

// Every file served against every file decompressed bare, pass against pass in turn with the order swapped every round,
// so that both meet the same load of a shared machine within a few milliseconds. Each round gives the time of the
// serving passes over that of the bare ones; their median and spread are printed.
int paired_rounds(int rounds) {
    constexpr int kPassesPerRound = 50;
    constexpr int kWarmUpRounds = 5;
    const auto& table = interface_table();
    auto seconds = [](auto&& pass) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kPassesPerRound; ++i)
            pass();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    auto served = [&table] {
        for (const auto& file : table.list()) {
            auto found = table.resolve(file.path);
            if (!found) {
                std::fprintf(stderr, "%s is not served\n", std::string(file.path).c_str());
                std::exit(1);
            }
            benchmark::DoNotOptimize(found);
        }
    };
    auto raw = [&table] {
        for (const auto& file : table.list()) {
            auto content = std::make_unique_for_overwrite<std::uint8_t[]>(file.content_size);
            std::size_t size = file.content_size;
            if (BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &size, content.get()) !=
                BROTLI_DECODER_RESULT_SUCCESS) {
                std::fprintf(stderr, "%s does not decompress\n", std::string(file.path).c_str());
                std::exit(1);
            }
            benchmark::DoNotOptimize(content.get());
        }
    };
    std::vector<double> ratios;
    for (int round = 0; round < kWarmUpRounds + rounds; ++round) {
        double ours = 0;
        double floor = 0;
        if (round % 2 == 0) {
            ours = seconds(served);
            floor = seconds(raw);
        } else {
            floor = seconds(raw);
            ours = seconds(served);
        }
        if (round >= kWarmUpRounds) ratios.push_back(ours / floor);
    }
    std::ranges::sort(ratios);
    auto at = [&ratios](double fraction) { return ratios[static_cast<std::size_t>(fraction * (ratios.size() - 1))]; };
    std::printf("AssetTable::resolve of every interface file (%zu files) / raw BrotliDecoderDecompress of each, %zu "
                "paired rounds: median %.3f, quartiles %.3f-%.3f, range %.3f-%.3f\n",
                table.list().size(), ratios.size(), at(0.5), at(0.25), at(0.75), ratios.front(), ratios.back());
    return 0;
}

BENCHMARK(AssetTableGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(RawBrotliDecompress)->Unit(benchmark::kMicrosecond);
BENCHMARK(AllFilesServed)->Unit(benchmark::kMicrosecond);
BENCHMARK(AllFilesRawDecompress)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    // --paired_rounds=N runs only the paired rounds of serving every file against its floor.
    constexpr std::string_view kPairedRounds = "--paired_rounds=";
    for (int i = 1; i < argc; ++i)
        if (std::string_view argument = argv[i]; argument.starts_with(kPairedRounds)) {
            const int rounds = std::atoi(argument.substr(kPairedRounds.size()).data());
            return rounds > 0 ? paired_rounds(rounds) : 1;
        }
    return bench_support::run_with_ratios(
        argc, argv,
        {{"AssetTable::get / raw BrotliDecoderDecompress, largest file", kTableGet, kRawDecompress},
         {"AssetTable::resolve of every interface file / raw BrotliDecoderDecompress of each", "AllFilesServed",
          "AllFilesRawDecompress"}});
}
