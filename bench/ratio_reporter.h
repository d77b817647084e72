#pragma once
// Google Benchmark's console report, plus the ratio of two benchmarks' times measured in the same run.

#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench_support {

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            // With repetitions the median stands for the benchmark, else its one run.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            // A benchmark with arguments is named with them, as "Name/1024".
            const std::string& args = run.run_name.args;
            if (median || single)
                seconds_[run.run_name.function_name + (args.empty() ? "" : "/" + args)] = run.GetAdjustedRealTime();
        }
    }
    // Prints "label: measured / baseline" of their times when both ran.
    void print_ratio(const char* label, const char* measured, const char* baseline) const {
        const auto numerator = seconds_.find(measured);
        const auto denominator = seconds_.find(baseline);
        if (numerator == seconds_.end() || denominator == seconds_.end() || denominator->second <= 0) return;
        std::printf("%s: %.3f\n", label, numerator->second / denominator->second);
    }

private:
    std::map<std::string, double> seconds_;
};

struct Ratio {
    const char* label;
    const char* measured;
    const char* baseline;
};

// The whole main() of a benchmark program whose result is one or more ratios.
inline int run_with_ratios(int argc, char** argv, std::vector<Ratio> ratios) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const Ratio& ratio : ratios)
        reporter.print_ratio(ratio.label, ratio.measured, ratio.baseline);
    benchmark::Shutdown();
    return 0;
}

} // namespace bench_support
