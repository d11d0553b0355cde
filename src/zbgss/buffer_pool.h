// Buffers that the security contexts hand out call after call (wrap tokens, unwrapped
// messages) are reused instead of allocated afresh. Large ones come from a small pool of
// their context: the allocator gives buffers of this size back to the system when they are
// released and the next call faults them in again, page by page. Small ones come from one
// process-wide set of fixed slots: at a few KiB each allocation and release would go through
// the allocator's slower bins, since such sizes lie above its per-thread cache. A lent buffer
// stays on loan until it is released through gssp_release_buffer or
// gssp_release_secure_buffer (or freed with zbgss_free or zbgss_secure_free), which wipe the
// bytes it may hold and put it back; buffers still on loan when their pool is deleted are
// freed at their release. Sizes between the two, and small ones while every slot is on loan,
// are plain allocations.
#pragma once

#include <cstddef>

struct gssp_buffer_pool;

inline constexpr size_t GSSP_POOL_MIN_SIZE = 128 * 1024;
// The process-wide slots of small buffers: their number and the size of each.
inline constexpr size_t GSSP_SLOT_COUNT = 16;
inline constexpr size_t GSSP_SLOT_SIZE = 4096;

// A new, empty pool; null when memory runs out (callers then allocate plainly).
gssp_buffer_pool* gssp_pool_create();
// Frees the pool's idle buffers and the pool once no buffer is on loan; absent: nothing.
void gssp_pool_delete(gssp_buffer_pool* pool);
// At least `size` bytes, not zero-filled; null when memory runs out. Up to GSSP_SLOT_SIZE a
// free slot when there is one; without a pool or below GSSP_POOL_MIN_SIZE otherwise a plain
// allocation (released with free).
void* gssp_pool_take(gssp_buffer_pool* pool, size_t size);
// Takes back a buffer on loan: wipes it and returns it to its pool (or frees it). False, and
// nothing done, when `value` is not on loan.
bool gssp_pool_give_back(void* value);
// Declares that a buffer on loan holds nothing secret any more (ciphertext only), so that
// its return skips the wipe. Nothing happens for a buffer that is not on loan.
void gssp_pool_mark_public(void* value);
// Releases a working buffer of `size` bytes from gssp_pool_take: back to its pool, or wiped
// and freed.
void gssp_pool_discard(void* value, size_t size);
