#pragma once
// Runs of consecutive items (bands, layers) grouped into blocks of at least a minimum
// estimated work, so that a small scene or image is not spread over threads that each
// get a few microseconds to do after their wake-up. The grouping depends on the
// estimates only, never on the number of threads, and every item still writes its own
// output, so results do not change with it.
#include <cstdint>
#include <vector>

#include "core/parallel.h"

// Start of every block and, last, the item count: block k holds [starts[k], starts[k+1]).
inline std::vector<int> work_block_starts(const std::vector<double>& work, double min_block_work) {
    std::vector<int> starts{0};
    double sum = 0.0;
    const int count = int(work.size());
    for (int i = 0; i < count; i++) {
        sum += work[size_t(i)];
        if (sum >= min_block_work && i + 1 < count) {
            starts.push_back(i + 1);
            sum = 0.0;
        }
    }
    starts.push_back(count);
    return starts;
}

// Calls item(i) for every item, one block per claim (serially when there is one block).
template <typename Item>
inline void for_each_in_work_blocks(const std::vector<double>& work, double min_block_work, Item&& item) {
    const std::vector<int> starts = work_block_starts(work, min_block_work);
    parallel_for_host(
        [&](int64_t block) {
            for (int i = starts[size_t(block)]; i < starts[size_t(block) + 1]; i++) {
                item(i);
            }
        },
        int64_t(starts.size()) - 1, 1);
}
