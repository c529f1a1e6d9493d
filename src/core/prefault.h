#pragma once
// Output arrays fresh from the caller's allocator (numpy's zeros, calloc) are usually not
// yet mapped: every thread of a pass that first writes a page takes a page fault, and on
// a virtual machine the faults of many threads on one page table queue on its lock (a
// 512 x 512 RGBA image is about a thousand such faults per call). Mapping the pages
// writable once, before the pass, in one system call costs a fraction of that. The
// contents are not changed; where the kernel cannot do it the pass faults them as before.
#include <cstddef>

void prefault_for_writing(void* data, size_t bytes);

// The same for piece `piece` of `pieces` page-aligned pieces of the array (together they
// cover what prefault_for_writing covers), so that several threads can share the work.
void prefault_piece_for_writing(void* data, size_t bytes, int piece, int pieces);

// Pieces of about a megabyte for an array of `bytes` bytes: the kernel zeroes the fresh
// pages of a caller's array at about 1.5 us each (a 512 x 512 RGBA image took 1.5 ms
// serially, 0.74 ms on four threads and 0.8 ms on eight, which queue on the page tables).
int prefault_pieces(size_t bytes);
