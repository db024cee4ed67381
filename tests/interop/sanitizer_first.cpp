// Preloaded into nbdkit in front of a sanitizer runtime, which otherwise starts inside glibc's
// locale lock and leaves that lock broken for the rest of the process.
//
// A library under nbdkit's TLS library calls newlocale from its constructor, before the
// runtime's own constructor has run, so the runtime initialises on that call's first
// allocation, while newlocale holds the locale lock for writing. Its start-up clears a dlerror
// message; translating that message takes the same lock for reading, is refused (the thread is
// its writer), and then unlocks it, releasing newlocale's write lock. newlocale's own unlock
// then drops a reader that was never taken. From then on the first translated message (any
// strerror) leaves the lock waiting for that reader, and the next writer, freelocale in the same
// library's destructor at exit, waits forever: nbdkit hangs at exit once an error was printed.
// One allocation before glibc's newlocale lets the runtime start outside the lock.
#include <locale.h>

#include <cstdlib>

extern "C" locale_t __newlocale(int mask, const char *name, locale_t base);

namespace {
void *volatile first;  // kept, so the allocation is not optimised away
}

extern "C" __attribute__((visibility("default"))) locale_t newlocale(int mask, const char *name, locale_t base) {
  if (!first) first = malloc(1);
  return __newlocale(mask, name, base);
}
