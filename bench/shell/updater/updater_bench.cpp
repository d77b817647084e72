// What the updater's two heavy steps cost beyond their core work, on a 50 MB release archive:
// checking its signature against libsodium's BLAKE2b-512 of the same bytes, and unpacking it into a folder against
// plain gzip decompression (zlib) of the same bytes. The two ratios are printed last.

#include "bench/ratio_reporter.h"
#include "framework/updater/install.h"
#include "framework/updater/minisign.h"
#include "shell/updater/release_kit.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <sodium.h>
#include <stdlib.h>
#include <string>
#include <zlib.h>

namespace {

namespace fs = std::filesystem;
using updater_test::Bytes;

// Bytes drawn from 16 symbols compress about as well as an application folder does (to a little over half), so
// this payload makes an archive of about 50 MB with real work for the decompressor.
constexpr std::size_t kPayloadBytes = 95'000'000;
// The index is masked to 0..15, so the literal's terminating zero byte is never drawn.
constexpr char kSymbols[] = "0123456789abcdef";
// One buffer of 1 MiB serves the whole decompression. Each round overwrites it, so the baseline
// pays for no growing output and no file.
constexpr std::size_t kInflateBufferBytes = 1 << 20;

// BENCHMARK names a run after its function, so these strings have to change together with the
// function names below; main hands them to print_ratio.
constexpr const char* kVerify = "VerifySignature";
constexpr const char* kBlake2b = "Blake2bOfArchive";
constexpr const char* kExtract = "ExtractArchive";
constexpr const char* kGunzip = "PlainGunzip";

// The three belong together: the signature was made over exactly these archive bytes, with the
// secret half of this key.
struct Release {
    Bytes archive;
    fw::minisign::PublicKey key;
    fw::minisign::Signature signature;
};

// Builds the release on the first call and hands out the same object afterwards, so the benchmarks
// all work on identical bytes. The fixed seed makes the payload the same from run to run.
const Release& release() {
    static const Release made = [] {
        std::mt19937_64 generator(2024);
        std::string payload(kPayloadBytes, '\0');
        // Each byte carries 4 random bits out of 8, so 95,000,000 bytes cannot shrink much below
        // 47,500,000.
        for (auto& byte : payload)
            byte = kSymbols[generator() & 15];
        auto entries = updater_test::application_entries("2.1.0");
        entries.push_back({"resources/payload.bin", std::move(payload)});
        Release release;
        release.archive = updater_test::tar_gz(entries);
        updater_test::SigningKey key;
        release.key = *fw::minisign::parse_public_key(key.public_key_file());
        // In minisign's prehashed form the signature covers the archive's BLAKE2b-512 hash, which
        // makes a plain hash of the same bytes the matching baseline.
        release.signature =
            *fw::minisign::parse_signature(key.signature_file(release.archive, "version:2.1.0", /*prehashed=*/true));
        return release;
    }();
    return made;
}

void VerifySignature(benchmark::State& state) {
    const Release& subject = release();
    for (auto _ : state) {
        auto verified = fw::minisign::verify(subject.key, subject.signature, subject.archive);
        if (!verified) state.SkipWithError(verified.error().c_str());
    }
    // Throughput counts compressed archive bytes here and in the other benchmarks, extraction
    // included, so the figures share one scale.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * subject.archive.size()));
}

// With the maximum output length, 64 bytes, and no key, crypto_generichash is plain BLAKE2b-512.
void Blake2bOfArchive(benchmark::State& state) {
    const Release& subject = release();
    unsigned char hash[crypto_generichash_BYTES_MAX];
    for (auto _ : state) {
        crypto_generichash(hash, sizeof hash, subject.archive.data(), subject.archive.size(), nullptr, 0);
        benchmark::DoNotOptimize(hash);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * subject.archive.size()));
}

void ExtractArchive(benchmark::State& state) {
    const Release& subject = release();
    std::string pattern = (fs::temp_directory_path() / "q0rv-updater-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, which is why the pattern is a mutable
    // string.
    const fs::path scratch = ::mkdtemp(pattern.data());
    for (auto _ : state) {
        // Emptying the target stays outside the timing, and each iteration unpacks into a fresh
        // folder. In the first one there is nothing to remove, which remove_all accepts.
        state.PauseTiming();
        fs::remove_all(scratch / "app");
        fs::create_directory(scratch / "app");
        state.ResumeTiming();
        auto extracted = fw::extract_release(subject.archive, scratch / "app");
        if (!extracted) state.SkipWithError(extracted.error().c_str());
    }
    fs::remove_all(scratch);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * subject.archive.size()));
}

void PlainGunzip(benchmark::State& state) {
    const Release& subject = release();
    Bytes output(kInflateBufferBytes);
    for (auto _ : state) {
        // A zeroed stream selects zlib's default allocators; each iteration sets up its own state.
        z_stream stream{};
        inflateInit2(&stream, 16 + MAX_WBITS); // gzip framing
        stream.next_in = const_cast<Bytes::value_type*>(subject.archive.data());
        stream.avail_in = static_cast<uInt>(subject.archive.size());
        int status = Z_OK;
        // A full output buffer still returns Z_OK, so 95 MB takes at least 91 rounds. The end of
        // the stream or an error leaves the loop.
        while (status == Z_OK) {
            stream.next_out = output.data();
            stream.avail_out = static_cast<uInt>(output.size());
            status = inflate(&stream, Z_NO_FLUSH);
            benchmark::DoNotOptimize(output.data());
        }
        // The state is released before the status is judged, so a failed run frees it too.
        inflateEnd(&stream);
        if (status != Z_STREAM_END) state.SkipWithError("the archive did not inflate");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * subject.archive.size()));
}

BENCHMARK(VerifySignature)->Unit(benchmark::kMillisecond);
BENCHMARK(Blake2bOfArchive)->Unit(benchmark::kMillisecond);
BENCHMARK(ExtractArchive)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainGunzip)->Unit(benchmark::kMillisecond);


} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // This first call to release() builds the archive before a benchmark starts, which keeps that
    // cost out of the timings.
    std::printf("Release archive: %zu bytes\n", release().archive.size());
    bench_support::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratio("signature check / BLAKE2b-512 of the archive", kVerify, kBlake2b);
    reporter.print_ratio("extraction into a folder / plain gzip decompression", kExtract, kGunzip);
    benchmark::Shutdown();
    return 0;
}
