// atomic_t and the bit operations on unsigned long words, safe from any context.
#pragma once

#include <atomic>

#include "kernel/types.h"

// Wraps std::atomic so that counters and flag words can change under several threads without a
// lock. The operations use the default sequentially consistent order, so a thread that sees a new
// value also sees the writes made before it. The _return and _test forms work out the new value
// from the one fetched in the same atomic step, so when several threads drop a counter from 3 to
// 0, exactly one of them sees 0.
typedef struct {
  std::atomic<int> counter;
} atomic_t;

#define ATOMIC_INIT(i) {i}

static inline int atomic_read(const atomic_t *v) { return v->counter.load(); }
static inline void atomic_set(atomic_t *v, int i) { v->counter.store(i); }
static inline void atomic_add(int i, atomic_t *v) { v->counter.fetch_add(i); }
static inline void atomic_sub(int i, atomic_t *v) { v->counter.fetch_sub(i); }
static inline void atomic_inc(atomic_t *v) { v->counter.fetch_add(1); }
static inline void atomic_dec(atomic_t *v) { v->counter.fetch_sub(1); }
static inline int atomic_inc_return(atomic_t *v) { return v->counter.fetch_add(1) + 1; }
static inline int atomic_dec_return(atomic_t *v) { return v->counter.fetch_sub(1) - 1; }
static inline int atomic_add_return(int i, atomic_t *v) { return v->counter.fetch_add(i) + i; }
static inline int atomic_sub_return(int i, atomic_t *v) { return v->counter.fetch_sub(i) - i; }
static inline int atomic_dec_and_test(atomic_t *v) { return atomic_dec_return(v) == 0; }
static inline int atomic_inc_and_test(atomic_t *v) { return atomic_inc_return(v) == 0; }
static inline int atomic_sub_and_test(int i, atomic_t *v) { return atomic_sub_return(i, v) == 0; }

#define BITS_PER_LONG (8 * (int)sizeof(unsigned long))

// Bit nr lives in word nr / BITS_PER_LONG: with 64-bit longs, nr 70 is bit 6 of word 1.
static inline std::atomic_ref<unsigned long> bit_word_(int nr, volatile unsigned long *addr) {
  return std::atomic_ref<unsigned long>(*(unsigned long *)(addr + nr / BITS_PER_LONG));
}
static inline void set_bit(int nr, volatile unsigned long *addr) {
  bit_word_(nr, addr).fetch_or(1UL << (nr % BITS_PER_LONG));
}
static inline void clear_bit(int nr, volatile unsigned long *addr) {
  bit_word_(nr, addr).fetch_and(~(1UL << (nr % BITS_PER_LONG)));
}
static inline int test_bit(int nr, const volatile unsigned long *addr) {
  return (bit_word_(nr, (volatile unsigned long *)addr).load() >> (nr % BITS_PER_LONG)) & 1;
}
// Returns the bit's old value, so of several racing callers only the one that gets 0 has set it.
static inline int test_and_set_bit(int nr, volatile unsigned long *addr) {
  return (bit_word_(nr, addr).fetch_or(1UL << (nr % BITS_PER_LONG)) >> (nr % BITS_PER_LONG)) & 1;
}
static inline int test_and_clear_bit(int nr, volatile unsigned long *addr) {
  return (bit_word_(nr, addr).fetch_and(~(1UL << (nr % BITS_PER_LONG))) >> (nr % BITS_PER_LONG)) & 1;
}
