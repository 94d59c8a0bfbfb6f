#pragma once
// What the benchmarks share.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace qvx::bench {

// The value at fraction p (0.5: the median) of the sorted values, nearest rank; 0 for none.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

}  // namespace qvx::bench
