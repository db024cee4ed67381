// User memory: each process has a 32-bit user address space (the agent is a 32-bit process),
// into which tests and tools map buffers. copy_from_user/copy_to_user return the number of bytes
// NOT copied: an unmapped or read-only range (or one above the task's addr_limit) stops the copy
// there. set_fs(KERNEL_DS) widens addr_limit to the whole range, as the kernel's file I/O on
// kernel buffers expects; then a "user" address is a kernel pointer.
//
// The address rule: a pointer value below 2^32 is a user address of current's address space (a
// task without one, a kernel thread, copies nothing); any other value is a host (kernel)
// pointer, copied whole under KERNEL_DS and not at all otherwise. Mappings start at 0x08000000,
// are page-aligned, each followed by an unmapped page, and lie below USER_DS. From USER_DS
// (0xC0000000) up, a 32-bit address is kernel memory, as on the real machine: the first
// KERNEL_WINDOW bytes of it exist (kernel_window_host shows them), reachable only under
// KERNEL_DS, so a user address that was never checked reaches them once the limit is widened. Mapping, unmapping
// and copying are safe from any number of threads of a process at once; an unmap waits for the
// copies running on its mapping, so none touches memory given back.
#pragma once

#include "kernel/sched.h"

#define USER_DS ((mm_segment_t){0xC0000000UL})
#define KERNEL_DS ((mm_segment_t){~0UL})
static inline mm_segment_t get_fs() { return get_current()->thread_info.addr_limit; }
static inline void set_fs(mm_segment_t fs) { get_current()->thread_info.addr_limit = fs; }
static inline int segment_eq(mm_segment_t a, mm_segment_t b) { return a.seg == b.seg; }
#define get_ds() KERNEL_DS

// May sleep (a user page can fault). User addresses are 32-bit values passed as unsigned long.
unsigned long copy_from_user(void *to, const void *from, unsigned long n);
unsigned long copy_to_user(void *to, const void *from, unsigned long n);

// Host I/O straight on user memory, as the real machine's file I/O copies between its page
// cache and the user's pages with no buffer between: io(host, len, arg) runs on each stretch of
// [uaddr, uaddr + n) in turn, with that stretch's mapping pinned (an unmap waits for it), and
// returns the bytes it moved or a negative errno. need is the protection asked (VM_WRITE when io
// fills the memory). The walk stops where the copies would, at an error and at a short move.
// Returns the bytes moved; when none were, io's error, 0 when io moved none, or -EFAULT when io
// never ran. May sleep.
long user_io(unsigned long uaddr, unsigned long n, int need, long (*io)(char *host, unsigned long len, void *arg),
             void *arg);
// 1 when [addr, addr + size) lies wholly below the calling task's address limit, without
// wrapping round: what a user range must pass before the limit is widened for it. type
// (VERIFY_READ, VERIFY_WRITE) is not distinguished. Never sleeps.
#define VERIFY_READ 0
#define VERIFY_WRITE 1
static inline int access_ok(int type, const void *addr, unsigned long size) {
  unsigned long a = (unsigned long)addr, limit = get_fs().seg;
  (void)type;
  return a <= limit && size <= limit - a;
}
#define __user
// The driver passes user addresses around as pointers; these turn the numbers into them.
static inline void *user_ptr(unsigned long uaddr) { return (void *)uaddr; }

// ---- address spaces, for tests and tools ----
#define VM_READ 1
#define VM_WRITE 2
// Maps len bytes (rounded up to pages, zero-filled) into mm and returns the 32-bit user
// address (0 when the space is full, or len is 0). The memory stays host memory owned by mm.
unsigned long mm_map(struct mm_struct *mm, unsigned long len, int prot);
// Maps existing host memory of at least len bytes (not owned; the caller keeps it alive until
// mm_unmap returns). Exactly len bytes are reachable.
unsigned long mm_map_host(struct mm_struct *mm, void *host, unsigned long len, int prot);
// uaddr is the address mm_map returned: 0, or -EINVAL when no mapping starts there.
int mm_unmap(struct mm_struct *mm, unsigned long uaddr);
int mm_protect(struct mm_struct *mm, unsigned long uaddr, int prot);  // same addresses and results
// Host address of a mapped user range, or null when [uaddr, uaddr+len) is not all mapped.
void *mm_host_addr(struct mm_struct *mm, unsigned long uaddr, unsigned long len);
// The kernel memory at 32-bit addresses [USER_DS, USER_DS + KERNEL_WINDOW): the host address of
// [kaddr, kaddr + len), or null outside it. Shared by every task.
#define KERNEL_WINDOW (64UL << 10)
void *kernel_window_host(unsigned long kaddr, unsigned long len);
