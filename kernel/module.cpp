// Module loading and reference counts. One loader lock orders every state change against
// try_module_get, so an unload that found the count at 0 cannot be overtaken by a new
// reference: from that moment the module is going and try_module_get fails.
#include "kernel/module.h"

#include <cstring>

#include "kernel/sched.h"

static host_lock module_lock;
static LIST_HEAD(modules);

static struct module *find_module_locked(const char *name) {
  struct module *m;
  list_for_each_entry(m, &modules, list) {
    if (strcmp(m->name, name) == 0) return m;
  }
  return nullptr;
}

struct module *find_module(const char *name) {
  module_lock.lock();
  struct module *m = find_module_locked(name);
  module_lock.unlock();
  return m;
}

int module_load(struct module *mod) {
  might_sleep();
  module_lock.lock();
  if (find_module_locked(mod->name)) {
    module_lock.unlock();
    return -EEXIST;
  }
  BUG_ON(mod->state.load() != MODULE_STATE_UNLOADED);
  atomic_set(&mod->refcnt, 0);
  mod->state.store(MODULE_STATE_COMING);
  list_add_tail(&mod->list, &modules);
  module_lock.unlock();

  int ret = mod->init ? mod->init() : 0;
  module_lock.lock();
  if (ret == 0) {
    mod->state.store(MODULE_STATE_LIVE);
    module_lock.unlock();
    return 0;
  }
  // A failed init has undone its registrations; a reference still held points into code
  // that is about to go.
  if (atomic_read(&mod->refcnt))
    kernel_bug(__FILE__, __LINE__, "module %s: init failed (%d) with %d references held", mod->name, ret,
               atomic_read(&mod->refcnt));
  list_del(&mod->list);
  mod->state.store(MODULE_STATE_UNLOADED);
  module_lock.unlock();
  return ret;
}

int module_unload(struct module *mod) {
  might_sleep();
  module_lock.lock();
  if (mod->state.load() != MODULE_STATE_LIVE) {
    module_lock.unlock();
    return -ENOENT;
  }
  if (atomic_read(&mod->refcnt)) {
    module_lock.unlock();
    return -EBUSY;
  }
  mod->state.store(MODULE_STATE_GOING);
  module_lock.unlock();

  if (mod->exit) mod->exit();

  module_lock.lock();
  if (atomic_read(&mod->refcnt))
    kernel_bug(__FILE__, __LINE__, "module %s: %d references left after exit", mod->name, atomic_read(&mod->refcnt));
  list_del(&mod->list);
  mod->state.store(MODULE_STATE_UNLOADED);
  module_lock.unlock();
  return 0;
}

int try_module_get(struct module *mod) {
  if (!mod) return 1;
  module_lock.lock();
  int state = mod->state.load();
  int ok = state == MODULE_STATE_COMING || state == MODULE_STATE_LIVE;
  if (ok) atomic_inc(&mod->refcnt);
  module_lock.unlock();
  return ok;
}

void module_put(struct module *mod) {
  if (!mod) return;
  if (atomic_dec_return(&mod->refcnt) < 0)
    kernel_bug(__FILE__, __LINE__, "module %s: reference put that was not taken", mod->name);
}

unsigned int module_refcount(struct module *mod) { return mod ? (unsigned int)atomic_read(&mod->refcnt) : 0; }
