// Loadable modules: load runs the module's init, unload its exit, and a reference count held by
// whatever uses the module's code (open files whose f_op->owner it is, open block devices)
// keeps it loaded: unload is refused with -EBUSY while the count is above 0.
//
// A driver defines its module record once, by the name THIS_MODULE refers to:
//     DEFINE_THIS_MODULE("xsndriver", xsn_init, xsn_exit);
// and the machine loads it with module_load(&__this_module). Tests of the module machinery
// itself define records of their own with DEFINE_MODULE.
#pragma once

#include <atomic>

#include "kernel/atomic.h"
#include "kernel/list.h"
#include "kernel/types.h"

enum module_state {
  MODULE_STATE_UNLOADED,  // never loaded, failed to load, or unloaded
  MODULE_STATE_COMING,    // init running
  MODULE_STATE_LIVE,
  MODULE_STATE_GOING,     // exit running
};

struct module {
  const char *name;
  int (*init)(void);   // may be null; a non-zero result refuses the load
  void (*exit)(void);  // may be null
  // Kept by the loader; changed under its lock.
  std::atomic<int> state;
  atomic_t refcnt;
  struct list_head list;  // in the list of loaded modules
};

#define DEFINE_MODULE(sym, modname, initfn, exitfn) struct module sym = {(modname), (initfn), (exitfn)}
extern struct module __this_module;
#define THIS_MODULE (&__this_module)
#define DEFINE_THIS_MODULE(modname, initfn, exitfn) DEFINE_MODULE(__this_module, modname, initfn, exitfn)

// Runs init in the calling task (may sleep): 0, init's non-zero result (the module stays
// unloaded), or -EEXIST when a module of that name is loaded.
int module_load(struct module *mod);
// Runs exit when nothing holds the module: 0, -EBUSY while referenced, -ENOENT when not loaded.
int module_unload(struct module *mod);
struct module *find_module(const char *name);  // a loaded (or loading) module, or null

// A reference keeps the module's code in place. try_module_get takes one unless the module is
// going away or not loaded (0 then); a null module is the built-in kernel and always succeeds.
int try_module_get(struct module *mod);
void module_put(struct module *mod);  // putting a reference that was not taken is a bug
unsigned int module_refcount(struct module *mod);
