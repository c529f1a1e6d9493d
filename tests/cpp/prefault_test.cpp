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
