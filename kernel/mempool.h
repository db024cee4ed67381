// Memory pools: a reserve of min_nr elements made by the pool's own allocator, so that an
// allocation can succeed when memory is short. mempool_alloc takes from the allocator first (with
// the caller's mask less __GFP_WAIT, plus __GFP_NOWARN) and falls back to the reserve; with a
// sleeping mask it then waits for a free instead of failing, trying the allocator again every
// 5 s. mempool_free refills the reserve before it gives elements back to the allocator. Both
// are safe from any context when the mask does not sleep.
#pragma once

#include "kernel/slab.h"

typedef void *(mempool_alloc_t)(int gfp_mask, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);
struct mempool_s;
typedef struct mempool_s mempool_t;

// May sleep; null when the pool or one of its min_nr elements cannot be had (nothing is kept).
mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data);
void mempool_destroy(mempool_t *pool);  // every element must have been freed: else a bug
void *mempool_alloc(mempool_t *pool, int gfp_mask);
void mempool_free(void *element, mempool_t *pool);  // null is ignored; more frees than allocs: a bug
int mempool_reserved(mempool_t *pool);  // elements in reserve now
