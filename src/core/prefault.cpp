/*
 * Asks the kernel to map an array's whole pages writable ahead of use, at once or in pieces that
 * threads can take independently, each range following from its index alone.
 */
#include "core/prefault.h"

#include <algorithm>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

void prefault_for_writing(void* data, size_t bytes) { prefault_piece_for_writing(data, bytes, 0, 1); }

void prefault_piece_for_writing(void* data, size_t bytes, int piece, int pieces) {
    static const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    if (data == nullptr || page == 0 || bytes < 4 * page || pieces < 1 || piece < 0 || piece >= pieces) {
        return;
    }
    // Only whole pages inside the array: madvise takes page-aligned ranges.
    const uintptr_t begin = (uintptr_t(data) + page - 1) / page * page;
    const uintptr_t end = (uintptr_t(data) + bytes) / page * page;
    if (end <= begin) {
        return;
    }
    const uintptr_t num_pages = (end - begin) / page;
    // Neighbouring pieces compute the same boundary, so they neither overlap nor leave gaps: 10
    // pages in 4 pieces split at pages 2, 5 and 7.
    const uintptr_t first = begin + num_pages * uintptr_t(piece) / uintptr_t(pieces) * page;
    const uintptr_t last = begin + num_pages * uintptr_t(piece + 1) / uintptr_t(pieces) * page;
    if (last > first) {
        (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
    }
}

int prefault_pieces(size_t bytes) {
    constexpr size_t kPieceBytes = size_t(1) << 20;
    // Zero bytes give 0 pieces; above 64 MiB the pieces grow instead of multiplying.
    return int(std::min<size_t>((bytes + kPieceBytes - 1) / kPieceBytes, 64));
}
