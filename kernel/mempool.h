// Memory pools: a reserve of min_nr elements made by the pool's own allocator, so that an
// allocation can succeed when memory is short. mempool_alloc takes from the allocator first and
// falls back to the reserve; with a sleeping mask it waits for a free instead of failing.
#pragma once

#include "kernel/slab.h"

typedef void *(mempool_alloc_t)(int gfp_mask, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);
struct mempool_s;
typedef struct mempool_s mempool_t;

mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data);
void mempool_destroy(mempool_t *pool);  // every element must have been freed: else a bug
void *mempool_alloc(mempool_t *pool, int gfp_mask);
void mempool_free(void *element, mempool_t *pool);
int mempool_reserved(mempool_t *pool);  // elements in reserve now
