// User address spaces and the user copies.
//
// A pointer value below 4 GiB is a user address of the current process; any other value is a
// host (kernel) pointer, which the copies accept only under KERNEL_DS. That split needs every
// host address above 4 GiB, which holds for position-independent builds on 64-bit hosts and is
// checked once.
//
// Mappings sit in a list sorted by address under the mm's lock, each followed by an unmapped
// guard page, so that a copy running off the end of a buffer stops there. A copy looks its
// mapping up under the lock, shared with the other copies, and pins it; it copies without the
// lock, so threads of one process look up and copy in parallel. mm_unmap takes the mapping out
// under the lock and then waits for the copies that pinned it, so a copy never touches memory
// that is freed or handed back to its owner.
//
// As on the real machine, where a copy to a resident page takes no lock at all, a task's next
// copy into the mapping its last one used skips the lock: it pins the mapping, then checks that
// the mapping still has the id it had. An unmap clears the id before it waits for the pins, so
// one of the two sees the other. For that, a mapping's record stays a mapping record while the
// mm lives: unmapped records wait on a spare list for the next map.
#include "kernel/uaccess.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kernel/mm.h"

#define USER_BASE 0x08000000UL
#define USER_TOP 0xC0000000UL
#define USER_SPACE_END (1UL << 32)  // values from here up are host pointers

// The kernel memory that 32-bit addresses from USER_TOP reach under KERNEL_DS.
static char kernel_window[KERNEL_WINDOW];

struct vm_mapping {
  struct list_head link;  // in mm->maps, sorted by start
  unsigned long start;
  unsigned long len;   // bytes that can be reached from start
  unsigned long span;  // address space taken: len in whole pages, and the guard page
  char *host;
  bool owned;
  std::atomic<int> prot;
  std::atomic<int> pins;  // copies in progress
  std::atomic<unsigned long> id;  // unique while mapped (published after the fields), 0 after
};

struct mm_struct {
  host_rwlock lock;  // shared by look-ups, exclusive for changes of the lists or a protection
  struct list_head maps;
  struct list_head spare;  // unmapped records, for the next maps
  unsigned long next;  // where the search for free space starts: addresses are not reused soon
  unsigned long id;    // unique among the address spaces there have been
};

static std::atomic<unsigned long> last_id;  // of address spaces and mappings

static void check_host_layout() {
  static std::atomic<bool> checked;
  if (checked.load(std::memory_order_relaxed)) return;
  static int on_data;
  int on_stack;
  void *on_heap = malloc(1);
  bool low = (uintptr_t)&on_data < USER_SPACE_END || (uintptr_t)&on_stack < USER_SPACE_END ||
             (uintptr_t)on_heap < USER_SPACE_END;
  free(on_heap);
  if (low) host_panic("BUG: host memory below 4 GiB: user addresses and host pointers would mix (build as PIE)\n");
  checked.store(true, std::memory_order_relaxed);
}

struct mm_struct *mm_create() {
  check_host_layout();
  auto *mm = new mm_struct();
  INIT_LIST_HEAD(&mm->maps);
  INIT_LIST_HEAD(&mm->spare);
  mm->next = USER_BASE;
  mm->id = ++last_id;
  return mm;
}

// The memory of an unmapped mapping, once the copies that pinned it are over.
static void mapping_release(struct vm_mapping *m) {
  while (m->pins.load()) host_yield();  // after the id was cleared: see pin_mapping
  if (m->owned) free(m->host);
  m->host = nullptr;
}

void mm_destroy(struct mm_struct *mm) {
  struct vm_mapping *m, *n;
  list_for_each_entry_safe(m, n, &mm->maps, link) {
    list_del(&m->link);
    mapping_release(m);
    delete m;
  }
  list_for_each_entry_safe(m, n, &mm->spare, link) {
    list_del(&m->link);
    delete m;
  }
  delete mm;
}

// The first free range of span bytes at or after from, and below USER_TOP, with in *before the
// list position to insert it at; 0 when there is none. Caller holds mm->lock.
static unsigned long find_space(struct mm_struct *mm, unsigned long from, unsigned long span,
                                struct list_head **before) {
  unsigned long at = from;
  struct list_head *pos;
  list_for_each(pos, &mm->maps) {
    struct vm_mapping *m = list_entry(pos, struct vm_mapping, link);
    if (m->start + m->span <= at) continue;
    if (at + span <= m->start) break;
    at = m->start + m->span;
  }
  if (at + span > USER_TOP) return 0;
  *before = pos;
  return at;
}

static unsigned long map(struct mm_struct *mm, char *host, bool owned, unsigned long len, int prot) {
  unsigned long span = ((len + PAGE_SIZE - 1) & PAGE_MASK) + PAGE_SIZE;
  struct list_head *before = nullptr;
  mm->lock.lock();
  unsigned long at = find_space(mm, mm->next, span, &before);
  if (!at) at = find_space(mm, USER_BASE, span, &before);
  if (at) {
    struct vm_mapping *m;
    if (list_empty(&mm->spare)) {
      m = new vm_mapping();
    } else {
      m = list_entry(mm->spare.next, struct vm_mapping, link);
      list_del(&m->link);
    }
    m->start = at;
    m->len = len;
    m->span = span;
    m->host = host;
    m->owned = owned;
    m->prot.store(prot, std::memory_order_relaxed);
    m->id.store(++last_id, std::memory_order_release);
    list_add_tail(&m->link, before);
    mm->next = at + span;
  }
  mm->lock.unlock();
  return at;
}

unsigned long mm_map(struct mm_struct *mm, unsigned long len, int prot) {
  if (!len || len > USER_TOP - USER_BASE) return 0;
  unsigned long bytes = (len + PAGE_SIZE - 1) & PAGE_MASK;
  char *host = (char *)aligned_alloc(PAGE_SIZE, bytes);
  if (!host) return 0;
  memset(host, 0, bytes);
  unsigned long at = map(mm, host, true, bytes, prot);
  if (!at) free(host);
  return at;
}

unsigned long mm_map_host(struct mm_struct *mm, void *host, unsigned long len, int prot) {
  if (!host || !len || len > USER_TOP - USER_BASE) return 0;
  return map(mm, (char *)host, false, len, prot);
}

// The mapping that starts at uaddr, or with inside, the one that holds uaddr. Caller holds
// mm->lock.
static struct vm_mapping *lookup(struct mm_struct *mm, unsigned long uaddr, bool inside) {
  struct vm_mapping *m;
  list_for_each_entry(m, &mm->maps, link) {
    if (m->start > uaddr) break;
    if (m->start == uaddr || (inside && uaddr < m->start + m->len)) return m;
  }
  return nullptr;
}

int mm_unmap(struct mm_struct *mm, unsigned long uaddr) {
  mm->lock.lock();
  struct vm_mapping *m = lookup(mm, uaddr, false);
  if (m) {
    list_del(&m->link);
    m->id.store(0);  // before the look at the pins
  }
  mm->lock.unlock();
  if (!m) return -EINVAL;
  mapping_release(m);
  mm->lock.lock();
  list_add(&m->link, &mm->spare);
  mm->lock.unlock();
  return 0;
}

int mm_protect(struct mm_struct *mm, unsigned long uaddr, int prot) {
  mm->lock.lock();
  struct vm_mapping *m = lookup(mm, uaddr, false);
  if (m) m->prot.store(prot, std::memory_order_relaxed);
  mm->lock.unlock();
  return m ? 0 : -EINVAL;
}

void *mm_host_addr(struct mm_struct *mm, unsigned long uaddr, unsigned long len) {
  mm->lock.lock_shared();
  struct vm_mapping *m = lookup(mm, uaddr, true);
  void *host = m && len <= m->start + m->len - uaddr ? m->host + (uaddr - m->start) : nullptr;
  mm->lock.unlock_shared();
  return host;
}

void *kernel_window_host(unsigned long kaddr, unsigned long len) {
  if (kaddr < USER_TOP || kaddr - USER_TOP > KERNEL_WINDOW || len > KERNEL_WINDOW - (kaddr - USER_TOP)) return nullptr;
  return kernel_window + (kaddr - USER_TOP);
}

// One stretch of a copy, in the direction asked.
static void move(char *user, char *kbuf, unsigned long n, bool to_user) {
  if (to_user)
    memmove(user, kbuf, n);
  else
    memmove(kbuf, user, n);
}

// The mapping that holds addr with the protection need, pinned; null when there is none. The
// mapping the task used last is tried first, without the lock.
static struct vm_mapping *pin_mapping(struct mm_struct *mm, struct task_struct *t, unsigned long addr, int need) {
  struct vm_mapping *m;
  if (t->uaccess_mm_id == mm->id) {
    m = (struct vm_mapping *)t->uaccess_map;
    m->pins.fetch_add(1);  // before the look at the id: see mm_unmap
    if (m->id.load() == t->uaccess_map_id && addr - m->start < m->len && (m->prot.load(std::memory_order_relaxed) & need))
      return m;
    m->pins.fetch_sub(1, std::memory_order_release);
  }
  mm->lock.lock_shared();
  m = lookup(mm, addr, true);
  if (m && (m->prot.load(std::memory_order_relaxed) & need)) {
    m->pins.fetch_add(1, std::memory_order_relaxed);
    t->uaccess_mm_id = mm->id;
    t->uaccess_map = m;
    t->uaccess_map_id = m->id.load(std::memory_order_relaxed);
  } else {
    m = nullptr;
  }
  mm->lock.unlock_shared();
  return m;
}

// Walks the user range at uaddr mapping by mapping: step(host, done, len) runs on each stretch
// with its mapping pinned and returns how much of it it did; the walk stops where that falls
// short, or where the range lacks the protection need. Returns the bytes done. A host pointer in
// place of uaddr is one stretch, walked only under KERNEL_DS.
template <typename F> static unsigned long user_walk(unsigned long uaddr, unsigned long n, int need, F step) {
  might_sleep();
  if (!n) return 0;
  struct task_struct *t = get_current();
  if (uaddr >= USER_SPACE_END) {
    if (!segment_eq(t->thread_info.addr_limit, KERNEL_DS)) return 0;
    return step((char *)uaddr, 0, n);
  }
  struct mm_struct *mm = t->mm;
  unsigned long limit = t->thread_info.addr_limit.seg;
  if (limit > USER_SPACE_END) limit = USER_SPACE_END;
  unsigned long done = 0;
  while (mm && done < n) {
    unsigned long addr = uaddr + done;
    if (addr >= limit) break;
    unsigned long chunk = n - done, did;
    if (chunk > limit - addr) chunk = limit - addr;
    if (addr >= USER_TOP) {
      // Only a widened limit gets here: kernel memory, as far as the window reaches.
      if (addr - USER_TOP >= KERNEL_WINDOW) break;
      if (chunk > KERNEL_WINDOW - (addr - USER_TOP)) chunk = KERNEL_WINDOW - (addr - USER_TOP);
      did = step(kernel_window + (addr - USER_TOP), done, chunk);
    } else {
      struct vm_mapping *m = pin_mapping(mm, t, addr, need);
      if (!m) break;
      if (chunk > m->start + m->len - addr) chunk = m->start + m->len - addr;
      did = step(m->host + (addr - m->start), done, chunk);
      m->pins.fetch_sub(1, std::memory_order_release);
    }
    done += did;
    if (did < chunk) break;
  }
  return done;
}

// Copies n bytes between kbuf and the user range at uaddr; returns the bytes not copied.
static unsigned long user_copy(unsigned long uaddr, char *kbuf, unsigned long n, int need, bool to_user) {
  return n - user_walk(uaddr, n, need, [kbuf, to_user](char *user, unsigned long done, unsigned long len) {
           move(user, kbuf + done, len, to_user);
           return len;
         });
}

long user_io(unsigned long uaddr, unsigned long n, int need, long (*io)(char *host, unsigned long len, void *arg),
             void *arg) {
  long err = -EFAULT;  // until io runs: the range was not there
  unsigned long done = user_walk(uaddr, n, need, [io, arg, &err](char *host, unsigned long, unsigned long len) {
    long r = io(host, len, arg);
    err = r < 0 ? r : 0;  // io moving nothing (a read at the end of a file) is no fault
    return r < 0 ? 0UL : (unsigned long)r;
  });
  return done ? (long)done : (n ? err : 0);
}

unsigned long copy_from_user(void *to, const void *from, unsigned long n) {
  return user_copy((unsigned long)from, (char *)to, n, VM_READ, false);
}

unsigned long copy_to_user(void *to, const void *from, unsigned long n) {
  return user_copy((unsigned long)to, (char *)from, n, VM_WRITE, true);
}
