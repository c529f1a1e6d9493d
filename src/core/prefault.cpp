#include "core/prefault.h"

#include <algorithm>
#include <cstdint>

#include "core/parallel.h"

#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

void prefault_for_writing(void* data, size_t bytes) {
    static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    if (data == nullptr || page == 0 || bytes < 4 * page) {
        return;
    }
    // Only whole pages inside the array: madvise takes page-aligned ranges.
    const uintptr_t begin = (uintptr_t(data) + page - 1) / page * page;
    const uintptr_t end = (uintptr_t(data) + bytes) / page * page;
    if (end <= begin) {
        return;
    }
    // On the pool, a piece per claim: the kernel clears each new page, and one thread
    // mapping a 4 MB image took 3-5 ms (pieces of 2 MB regions have page-table locks of
    // their own, so the threads do not queue on one).
    constexpr uintptr_t kPieceBytes = uintptr_t(256) << 10;
    const uintptr_t piece = (kPieceBytes + page - 1) / page * page;
    const int64_t pieces = int64_t((end - begin + piece - 1) / piece);
    parallel_for_host(
        [&](int64_t k) {
            const uintptr_t from = begin + uintptr_t(k) * piece;
            const uintptr_t to = std::min(end, from + piece);
            (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
        },
        pieces, 1);
}
