// Memory pools. The reserve sits under a host lock, so that an allocation or a free may come
// from interrupt context or from under a spin lock. A sleeping allocation that finds the
// allocator failing and the reserve empty waits on the pool's queue for a free; it also tries
// the allocator again every few seconds, since memory can come back without any free to the
// pool.
#include "kernel/mempool.h"

#include <new>

#include "kernel/wait.h"

// How long a sleeping mempool_alloc waits for a free before it tries the allocator again.
#define MEMPOOL_RETRY_TICKS (5 * HZ)

struct mempool_s {
  host_lock lock;  // guards curr_nr, elements and outstanding
  int min_nr;
  int curr_nr;
  void **elements;
  int outstanding;  // handed out by mempool_alloc and not yet given back to mempool_free
  mempool_alloc_t *alloc;
  mempool_free_t *free;
  void *pool_data;
  wait_queue_head_t wait;
};

static void free_reserve(mempool_t *pool) {
  while (pool->curr_nr) pool->free(pool->elements[--pool->curr_nr], pool->pool_data);
}

static void pool_free(mempool_t *pool) {
  free_reserve(pool);
  kfree(pool->elements);
  pool->~mempool_s();
  kfree(pool);
}

mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data) {
  BUG_ON(min_nr < 0 || !alloc_fn || !free_fn);
  void *mem = kmalloc(sizeof(mempool_t), GFP_KERNEL);
  if (!mem) return nullptr;
  auto *pool = new (mem) mempool_s();
  pool->min_nr = min_nr;
  pool->alloc = alloc_fn;
  pool->free = free_fn;
  pool->pool_data = pool_data;
  init_waitqueue_head(&pool->wait);
  pool->elements = (void **)kmalloc(min_nr * sizeof(void *), GFP_KERNEL);
  if (!pool->elements) {
    pool_free(pool);
    return nullptr;
  }
  while (pool->curr_nr < min_nr) {
    void *element = alloc_fn(GFP_KERNEL, pool_data);
    if (!element) {
      pool_free(pool);
      return nullptr;
    }
    pool->elements[pool->curr_nr++] = element;
  }
  return pool;
}

void mempool_destroy(mempool_t *pool) {
  BUG_ON(!pool);
  pool->lock.lock();
  int outstanding = pool->outstanding;
  pool->lock.unlock();
  if (outstanding)
    kernel_bug(__FILE__, __LINE__, "mempool_destroy of a pool with %d elements still in use", outstanding);
  pool_free(pool);
}

// The element from the reserve, or null when it is empty; counts it as handed out either way.
static void *take(mempool_t *pool, void *element) {
  pool->lock.lock();
  if (!element && pool->curr_nr) element = pool->elements[--pool->curr_nr];
  if (element) pool->outstanding++;
  pool->lock.unlock();
  return element;
}

static int reserve_empty(mempool_t *pool) {
  pool->lock.lock();
  int empty = pool->curr_nr == 0;
  pool->lock.unlock();
  return empty;
}

void *mempool_alloc(mempool_t *pool, int gfp_mask) {
  if (gfp_mask & __GFP_WAIT) might_sleep();
  int gfp_nowait = (gfp_mask & ~__GFP_WAIT) | __GFP_NOWARN;
  for (;;) {
    void *element = take(pool, pool->alloc(gfp_nowait, pool->pool_data));
    if (element || !(gfp_mask & __GFP_WAIT)) return element;
    DEFINE_WAIT(wait);
    prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
    // Tested after queueing: a free that refills the reserve from here on wakes us.
    if (reserve_empty(pool)) schedule_timeout(MEMPOOL_RETRY_TICKS);
    finish_wait(&pool->wait, &wait);
  }
}

void mempool_free(void *element, mempool_t *pool) {
  if (!element) return;
  pool->lock.lock();
  if (unlikely(pool->outstanding <= 0)) {
    pool->lock.unlock();
    kernel_bug(__FILE__, __LINE__, "mempool_free of %p: the pool has no element out", element);
  }
  pool->outstanding--;
  if (pool->curr_nr < pool->min_nr) {
    pool->elements[pool->curr_nr++] = element;
    pool->lock.unlock();
    wake_up(&pool->wait);
    return;
  }
  pool->lock.unlock();
  pool->free(element, pool->pool_data);
}

int mempool_reserved(mempool_t *pool) {
  pool->lock.lock();
  int n = pool->curr_nr;
  pool->lock.unlock();
  return n;
}
