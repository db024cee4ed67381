// Red-black balancing. Missing children count as black leaves. Each fix-up is written once for
// the case where the node of interest hangs on side `dir` of its parent (0 left, 1 right); the
// mirror case is the same code with dir flipped, so left and right cannot drift apart.
#include "kernel/rbtree.h"

static inline struct rb_node **rb_child(struct rb_node *n, int dir) { return dir ? &n->rb_right : &n->rb_left; }

static inline bool rb_is_black(const struct rb_node *n) { return !n || n->rb_color == RB_BLACK; }

// The slot that points at n: its parent's child pointer, or the root pointer.
static struct rb_node **rb_slot(struct rb_node *n, struct rb_root *root) {
  struct rb_node *parent = n->rb_parent;
  if (!parent) return &root->rb_node;
  return parent->rb_left == n ? &parent->rb_left : &parent->rb_right;
}

// Public entry points take nodes from the caller; one that is not hung where its parent pointer
// says (already erased, or from another tree) would corrupt the tree silently.
static struct rb_node **rb_slot_checked(struct rb_node *n, struct rb_root *root) {
  struct rb_node **slot = rb_slot(n, root);
  BUG_ON(*slot != n);
  return slot;
}

// Rotates n down to side dir: its child on the other side takes its place. Order is unchanged.
static void rb_rotate(struct rb_node *n, int dir, struct rb_root *root) {
  struct rb_node *pivot = *rb_child(n, !dir);
  struct rb_node *inner = *rb_child(pivot, dir);

  *rb_slot(n, root) = pivot;
  pivot->rb_parent = n->rb_parent;
  *rb_child(n, !dir) = inner;
  if (inner) inner->rb_parent = n;
  *rb_child(pivot, dir) = n;
  n->rb_parent = pivot;
}

void rb_insert_color(struct rb_node *node, struct rb_root *root) {
  struct rb_node *parent;

  // Only a red-red pair can be wrong; it moves up two levels per recolouring and is gone after
  // at most two rotations. A red parent is never the root, so the grandparent exists.
  while ((parent = node->rb_parent) && parent->rb_color == RB_RED) {
    struct rb_node *gparent = parent->rb_parent;
    int dir = gparent->rb_right == parent;
    struct rb_node *uncle = *rb_child(gparent, !dir);

    if (!rb_is_black(uncle)) {
      parent->rb_color = RB_BLACK;
      uncle->rb_color = RB_BLACK;
      gparent->rb_color = RB_RED;
      node = gparent;
      continue;
    }
    // An inner grandchild is first turned into an outer one.
    if (node == *rb_child(parent, !dir)) {
      rb_rotate(parent, dir, root);
      node = parent;
      parent = node->rb_parent;
    }
    parent->rb_color = RB_BLACK;
    gparent->rb_color = RB_RED;
    rb_rotate(gparent, !dir, root);
    break;
  }
  root->rb_node->rb_color = RB_BLACK;
}

// The subtree at x (possibly empty), child of parent, has one black fewer than its sibling.
// Since the sibling side is at least one black deeper, the sibling always exists.
static void rb_erase_fixup(struct rb_node *x, struct rb_node *parent, struct rb_root *root) {
  while (x != root->rb_node && rb_is_black(x)) {
    // The side of x; sound for an empty x too, as its sibling is never empty.
    int dir = parent->rb_left != x;
    struct rb_node *sibling = *rb_child(parent, !dir);

    if (!rb_is_black(sibling)) {
      sibling->rb_color = RB_BLACK;
      parent->rb_color = RB_RED;
      rb_rotate(parent, dir, root);
      sibling = *rb_child(parent, !dir);
    }
    if (rb_is_black(sibling->rb_left) && rb_is_black(sibling->rb_right)) {
      // Take one black off the sibling side too; the shortage moves up to parent.
      sibling->rb_color = RB_RED;
      x = parent;
      parent = x->rb_parent;
      continue;
    }
    if (rb_is_black(*rb_child(sibling, !dir))) {
      (*rb_child(sibling, dir))->rb_color = RB_BLACK;
      sibling->rb_color = RB_RED;
      rb_rotate(sibling, !dir, root);
      sibling = *rb_child(parent, !dir);
    }
    // The sibling's outer child is red: one rotation gives x's side the missing black.
    sibling->rb_color = parent->rb_color;
    parent->rb_color = RB_BLACK;
    (*rb_child(sibling, !dir))->rb_color = RB_BLACK;
    rb_rotate(parent, dir, root);
    return;
  }
  if (x) x->rb_color = RB_BLACK;
}

void rb_erase(struct rb_node *node, struct rb_root *root) {
  struct rb_node **slot = rb_slot_checked(node, root);
  struct rb_node *child, *parent;
  int removed_color;

  if (node->rb_left && node->rb_right) {
    // Two children: the in-order successor (leftmost of the right subtree, no left child) takes
    // node's place and colour, so the black that goes missing is the successor's old one.
    struct rb_node *succ = node->rb_right;
    while (succ->rb_left) succ = succ->rb_left;
    child = succ->rb_right;
    removed_color = succ->rb_color;
    if (succ->rb_parent == node) {
      parent = succ;
    } else {
      parent = succ->rb_parent;
      parent->rb_left = child;
      if (child) child->rb_parent = parent;
      succ->rb_right = node->rb_right;
      succ->rb_right->rb_parent = succ;
    }
    succ->rb_left = node->rb_left;
    succ->rb_left->rb_parent = succ;
    succ->rb_color = node->rb_color;
    succ->rb_parent = node->rb_parent;
    *slot = succ;
  } else {
    child = node->rb_left ? node->rb_left : node->rb_right;
    parent = node->rb_parent;
    removed_color = node->rb_color;
    *slot = child;
    if (child) child->rb_parent = parent;
  }
  if (removed_color == RB_BLACK) rb_erase_fixup(child, parent, root);
}

void rb_replace_node(struct rb_node *victim, struct rb_node *new_node, struct rb_root *root) {
  *rb_slot_checked(victim, root) = new_node;
  if (victim->rb_left) victim->rb_left->rb_parent = new_node;
  if (victim->rb_right) victim->rb_right->rb_parent = new_node;
  *new_node = *victim;
}

static struct rb_node *rb_extreme(struct rb_node *n, int dir) {
  if (!n) return NULL;
  while (*rb_child(n, dir)) n = *rb_child(n, dir);
  return n;
}

// The neighbour on side dir: the nearest node of that subtree, else the first ancestor reached
// from the other side.
static struct rb_node *rb_step(struct rb_node *n, int dir) {
  if (*rb_child(n, dir)) return rb_extreme(*rb_child(n, dir), !dir);
  while (n->rb_parent && n == *rb_child(n->rb_parent, dir)) n = n->rb_parent;
  return n->rb_parent;
}

struct rb_node *rb_first(const struct rb_root *root) { return rb_extreme(root->rb_node, 0); }
struct rb_node *rb_last(const struct rb_root *root) { return rb_extreme(root->rb_node, 1); }
struct rb_node *rb_next(const struct rb_node *node) { return rb_step(const_cast<struct rb_node *>(node), 1); }
struct rb_node *rb_prev(const struct rb_node *node) { return rb_step(const_cast<struct rb_node *>(node), 0); }
