// Large buffers that one security context hands out call after call (wrap tokens, unwrapped
// messages) come from a small pool of that context instead of fresh allocations: the
// allocator gives buffers of this size back to the system when they are released and the
// next call faults them in again, page by page. A pooled buffer stays on loan until it is
// released through gssp_release_buffer or gssp_release_secure_buffer, which wipe the bytes it
// may hold and put it back into its pool; buffers still on loan when their pool is deleted
// are freed at their release. Buffers below GSSP_POOL_MIN_SIZE are plain allocations.
#pragma once

#include <cstddef>

struct gssp_buffer_pool;

inline constexpr size_t GSSP_POOL_MIN_SIZE = 128 * 1024;

// A new, empty pool; null when memory runs out (callers then allocate plainly).
gssp_buffer_pool* gssp_pool_create();
// Frees the pool's idle buffers and the pool once no buffer is on loan; absent: nothing.
void gssp_pool_delete(gssp_buffer_pool* pool);
// At least `size` bytes, not zero-filled; null when memory runs out. Without a pool or below
// GSSP_POOL_MIN_SIZE a plain allocation (released with free).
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
