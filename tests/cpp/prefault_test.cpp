// Mapping output pages ahead of a pass must leave every value as it was, whatever the
// memory: fresh from the allocator, already written, not page aligned, read-only.
#include "core/prefault.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

TEST(Prefault, KeepsContentsOfWrittenAndFreshArrays) {
    const size_t n = 3 * 1024 * 1024 + 7;  // not a whole number of pages
    std::vector<float> written(n);
    for (size_t i = 0; i < n; i++) {
        written[i] = float(i % 1000) * 0.5f;
    }
    prefault_for_writing(written.data() + 1, (n - 1) * sizeof(float));  // unaligned start
    for (size_t i = 0; i < n; i++) {
        ASSERT_EQ(written[i], float(i % 1000) * 0.5f) << i;
    }
    float* fresh = static_cast<float*>(std::calloc(n, sizeof(float)));
    ASSERT_NE(fresh, nullptr);
    prefault_for_writing(fresh, n * sizeof(float));
    for (size_t i = 0; i < n; i++) {
        ASSERT_EQ(fresh[i], 0.f) << i;
    }
    std::free(fresh);
}

TEST(Prefault, ReadOnlyAndTinyRangesAreLeftAlone) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    void* ro = mmap(nullptr, 16 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(ro, MAP_FAILED);
    prefault_for_writing(ro, 16 * page);  // the kernel refuses; nothing happens
    EXPECT_EQ(static_cast<const unsigned char*>(ro)[5 * page], 0);
    munmap(ro, 16 * page);
    float small[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    prefault_for_writing(small, sizeof(small));
    EXPECT_EQ(small[7], 8.f);
    prefault_for_writing(nullptr, 1 << 20);
}

// Pieces of an array are mapped by different threads: each piece alone must map its own
// pages only, and the pieces together exactly the whole pages inside the array (seen by
// mincore on fresh mappings, whose pages are not resident before; without huge pages).
TEST(Prefault, PiecesMapDisjointPagesThatCoverTheArray) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t pages = 37;
    const size_t offset = 100, bytes = pages * page - offset - 50;  // unaligned at both ends
    const auto resident_after = [&](int piece, int pieces) {
        void* m = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(m, MAP_FAILED);
        (void)madvise(m, pages * page, MADV_NOHUGEPAGE);  // a huge page would map its neighbours too
        prefault_piece_for_writing(static_cast<char*>(m) + offset, bytes, piece, pieces);
        std::vector<unsigned char> vec(pages);
        EXPECT_EQ(mincore(m, pages * page, vec.data()), 0);
        std::vector<bool> resident(pages);
        for (size_t i = 0; i < pages; i++) resident[i] = (vec[i] & 1) != 0;
        munmap(m, pages * page);
        return resident;
    };
    // Whole pages inside the array: all but the first and the last.
    std::vector<bool> inside(pages, true);
    inside.front() = inside.back() = false;
    {
        void* m = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        const bool refused = madvise(m, page, 23 /* MADV_POPULATE_WRITE */) != 0;
        munmap(m, page);
        if (refused) {
            GTEST_SKIP() << "the kernel does not map pages ahead (MADV_POPULATE_WRITE)";
        }
    }
    for (const int pieces : {1, 2, 3, 7, 35, 40}) {
        std::vector<int> times_mapped(pages, 0);
        for (int piece = 0; piece < pieces; piece++) {
            const std::vector<bool> r = resident_after(piece, pieces);
            for (size_t i = 0; i < pages; i++) times_mapped[i] += r[i] ? 1 : 0;
        }
        for (size_t i = 0; i < pages; i++) {
            EXPECT_EQ(times_mapped[i], inside[i] ? 1 : 0) << pieces << " pieces, page " << i;
        }
    }
}
