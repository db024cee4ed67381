// Intrusive doubly linked lists, as the kernel's list_head: records embed a node and find
// themselves again with list_entry (container_of). No allocation, O(1) add and delete.
#pragma once

#include <atomic>

#include "kernel/types.h"

struct list_head {
  struct list_head *next, *prev;
};

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) struct list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(struct list_head *list) {
  list->next = list;
  list->prev = list;
}

static inline void __list_add(struct list_head *n, struct list_head *prev, struct list_head *next) {
  next->prev = n;
  n->next = next;
  n->prev = prev;
  prev->next = n;
}

static inline void list_add(struct list_head *n, struct list_head *head) { __list_add(n, head, head->next); }
static inline void list_add_tail(struct list_head *n, struct list_head *head) { __list_add(n, head->prev, head); }

static inline void __list_del(struct list_head *prev, struct list_head *next) {
  next->prev = prev;
  prev->next = next;
}

// Poisoned so that a use after delete faults instead of walking a stale list.
#define LIST_POISON1 ((struct list_head *)0x00100100)
#define LIST_POISON2 ((struct list_head *)0x00200200)

static inline void list_del(struct list_head *entry) {
  __list_del(entry->prev, entry->next);
  entry->next = LIST_POISON1;
  entry->prev = LIST_POISON2;
}

static inline void list_del_init(struct list_head *entry) {
  __list_del(entry->prev, entry->next);
  INIT_LIST_HEAD(entry);
}

static inline void list_move(struct list_head *list, struct list_head *head) {
  __list_del(list->prev, list->next);
  list_add(list, head);
}

static inline void list_move_tail(struct list_head *list, struct list_head *head) {
  __list_del(list->prev, list->next);
  list_add_tail(list, head);
}

static inline int list_empty(const struct list_head *head) { return head->next == head; }

// Moves every entry of list to the front of head; list is left empty.
static inline void list_splice_init(struct list_head *list, struct list_head *head) {
  if (list_empty(list)) return;
  struct list_head *first = list->next, *last = list->prev, *at = head->next;
  first->prev = head;
  head->next = first;
  last->next = at;
  at->prev = last;
  INIT_LIST_HEAD(list);
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, n, head) \
  for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
#define list_for_each_entry(pos, head, member)                                      \
  for (pos = list_entry((head)->next, __typeof__(*pos), member); &pos->member != (head); \
       pos = list_entry(pos->member.next, __typeof__(*pos), member))
#define list_for_each_entry_safe(pos, n, head, member)                               \
  for (pos = list_entry((head)->next, __typeof__(*pos), member),                     \
      n = list_entry(pos->member.next, __typeof__(*pos), member);                    \
       &pos->member != (head); pos = n, n = list_entry(n->member.next, __typeof__(*n), member))

// ---- lists read without their writers' lock ----
// A writer, under its own lock, publishes an entry whole: its links are set before the store
// that makes it reachable, and a reader loads every link with acquire, so an entry it reaches
// is seen as it was made. Readers run between rcu_read_lock and rcu_read_unlock. The stand-in
// has no grace periods: an entry leaves such a list only when no reader can reach the list any
// more, hence no list_del_rcu.
static inline struct list_head *list_next_rcu_(const struct list_head *p) {
  return std::atomic_ref<struct list_head *>(const_cast<struct list_head *&>(p->next)).load(std::memory_order_acquire);
}

static inline void list_add_rcu(struct list_head *n, struct list_head *head) {
  struct list_head *next = head->next;
  n->next = next;
  n->prev = head;
  next->prev = n;  // readers never walk back
  std::atomic_ref<struct list_head *>(head->next).store(n, std::memory_order_release);
}

#define list_for_each_entry_rcu(pos, head, member)                                           \
  for (pos = list_entry(list_next_rcu_(head), __typeof__(*pos), member); &pos->member != (head); \
       pos = list_entry(list_next_rcu_(&pos->member), __typeof__(*pos), member))
