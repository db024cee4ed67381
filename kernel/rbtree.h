// Intrusive red-black trees: records embed a struct rb_node and find themselves again with
// rb_entry (container_of). The tree stays balanced (height at most 2*log2(n+1)) and allocates
// nothing, but it knows no keys: the caller does the descent. It walks a struct rb_node **link
// from &root->rb_node down to the empty child where the new node belongs, remembering the last
// node passed as parent, then calls rb_link_node(node, parent, link) and rb_insert_color(node,
// root). Equal keys go wherever the caller's descent sends them; sending them right keeps
// insertion order among equals in an in-order walk. Nodes are erased and replaced by pointer.
// The caller serialises all access to one tree; erasing or replacing a node that is not in the
// given tree is a BUG.
#pragma once

#include "kernel/types.h"

#define RB_RED 0
#define RB_BLACK 1

struct rb_node {
  struct rb_node *rb_parent;
  int rb_color;
  struct rb_node *rb_right;
  struct rb_node *rb_left;
};

struct rb_root {
  struct rb_node *rb_node;
};

#define RB_ROOT {NULL}
#define rb_entry(ptr, type, member) container_of(ptr, type, member)

// Hangs node, as a red leaf, at *link, the empty child slot of parent (null parent: the root
// slot) found by the caller's descent. The tree is unbalanced until rb_insert_color(node).
static inline void rb_link_node(struct rb_node *node, struct rb_node *parent, struct rb_node **link) {
  node->rb_parent = parent;
  node->rb_color = RB_RED;
  node->rb_left = node->rb_right = NULL;
  *link = node;
}

// Rebalances after rb_link_node(node, ...); node stays where it was linked in the order.
void rb_insert_color(struct rb_node *node, struct rb_root *root);
// Unlinks node and rebalances; node's own fields are left stale, the caller owns it again.
void rb_erase(struct rb_node *node, struct rb_root *root);
// Puts new in victim's place (same position, colour and children) without rebalancing, so new
// must sort where victim did. victim is out of the tree afterwards.
void rb_replace_node(struct rb_node *victim, struct rb_node *new_node, struct rb_root *root);

// In-order walk; all return null past either end or on an empty tree.
struct rb_node *rb_first(const struct rb_root *root);
struct rb_node *rb_last(const struct rb_root *root);
struct rb_node *rb_next(const struct rb_node *node);
struct rb_node *rb_prev(const struct rb_node *node);
