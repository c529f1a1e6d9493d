#pragma once
// Output arrays fresh from the caller's allocator (numpy's zeros, calloc) are usually not
// yet mapped: every thread of a pass that first writes a page takes a page fault, and on
// a virtual machine the faults of many threads on one page table queue on its lock (a
// 512 x 512 RGBA image is about a thousand such faults per call). Mapping the pages
// writable once, before the pass, in one system call costs a fraction of that. The
// contents are not changed; where the kernel cannot do it the pass faults them as before.
#include <cstddef>

void prefault_for_writing(void* data, size_t bytes);
