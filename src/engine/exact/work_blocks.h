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
// Items whose work adds up to less than `serial_work` make one block: waking a worker
// costs 0.1-0.3 ms on a virtual machine whose host is busy, and a loop of less work than
// a few wake-ups ran two to five times slower spread over the threads than on the
// caller alone (the bundled 64 x 64 fit's loops: 60 us alone, 160-380 us on 15 threads).
inline std::vector<int> work_block_starts(const std::vector<double>& work, double min_block_work,
                                          double serial_work = 0.0) {
    std::vector<int> starts{0};
    const int count = int(work.size());
    double total = 0.0;
    for (const double w : work) {
        total += w;
    }
    if (total < serial_work) {
        starts.push_back(count);
        return starts;
    }
    double sum = 0.0;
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
inline void for_each_in_work_blocks(const std::vector<double>& work, double min_block_work, double serial_work,
                                    Item&& item) {
    const std::vector<int> starts = work_block_starts(work, min_block_work, serial_work);
    parallel_for_host(
        [&](int64_t block) {
            for (int i = starts[size_t(block)]; i < starts[size_t(block) + 1]; i++) {
                item(i);
            }
        },
        int64_t(starts.size()) - 1, 1);
}
