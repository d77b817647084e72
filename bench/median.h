#pragma once
// The median of a benchmark's round times or ratios; -1 when there are none.

#include <algorithm>
#include <vector>

namespace bench_support {

inline double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::ranges::sort(values);
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace bench_support
