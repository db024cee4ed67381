// Basic types, device numbers, error numbers and the invariant checks of the stand-in kernel.
// Everything here is C-like on purpose: the driver on top reads as kernel code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>  // the host's dev_t must be declared before we rename ours below

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int32_t s32;
typedef int64_t s64;

// 512-byte sectors, unsigned 64-bit as in a kernel built with large block devices.
typedef u64 sector_t;

// The kernel's dev_t is 32 bits: major in the upper 12, minor in the lower 20. The host's dev_t
// is a different type, so ours is spelled dev_t in source but named kdev_t for the compiler.
typedef u32 kdev_t;
#define dev_t kdev_t
#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev)&MINORMASK))
#define MKDEV(ma, mi) ((dev_t)(((ma) << MINORBITS) | (mi)))

// The line size of the host's caches (the kernel's x86 value too).
#define L1_CACHE_BYTES 64

#define container_of(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

template <typename T, typename A, typename B> inline T min_t_(A a, B b) { return (T)a < (T)b ? (T)a : (T)b; }
template <typename T, typename A, typename B> inline T max_t_(A a, B b) { return (T)a > (T)b ? (T)a : (T)b; }
#define min_t(type, a, b) min_t_<type>((a), (b))
#define max_t(type, a, b) max_t_<type>((a), (b))

// Error numbers: the values of Linux on x86 (the host agrees, hence the guards).
#ifndef EPERM
#define EPERM 1
#define ENOENT 2
#define EINTR 4
#define EIO 5
#define ENXIO 6
#define E2BIG 7
#define EBADF 9
#define EAGAIN 11
#define ENOMEM 12
#define EACCES 13
#define EFAULT 14
#define EBUSY 16
#define EEXIST 17
#define ENODEV 19
#define EINVAL 22
#define ENFILE 23
#define EMFILE 24
#define ENOTTY 25
#define EFBIG 27
#define ENOSPC 28
#define ESPIPE 29
#define EROFS 30
#define ENOSYS 38
#endif
#define ERESTARTSYS 512

// Reports a kernel bug the way the kernel does (task, context, held locks) and ends the run.
[[noreturn]] void kernel_bug(const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
#define BUG() kernel_bug(__FILE__, __LINE__, "kernel BUG")
#define BUG_ON(cond)                                                          \
  do {                                                                        \
    if (unlikely(cond)) kernel_bug(__FILE__, __LINE__, "BUG_ON(%s)", #cond); \
  } while (0)
#define WARN_ON(cond) warn_on_((cond), #cond, __FILE__, __LINE__)
bool warn_on_(bool cond, const char *what, const char *file, int line);
