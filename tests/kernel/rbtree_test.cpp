// Covers kernel/rbtree: red-black invariants and in-order walks against a sorted reference, equal keys, erase and replace by node shape, misuse reports.
#include "kernel/rbtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace {

struct item {
  int key;
  int seq;
  struct rb_node node;
};

const item *item_of(const struct rb_node *n) { return rb_entry(n, const item, node); }

// Black height of the subtree (an empty one counts 1), or -1 when a colour is invalid, a red node
// has a red child, a parent pointer is wrong or the two sides differ in black height.
int check_subtree(const struct rb_node *n, const struct rb_node *parent) {
  if (!n) return 1;
  if (n->rb_parent != parent || (n->rb_color != RB_RED && n->rb_color != RB_BLACK)) return -1;
  if (n->rb_color == RB_RED) {
    for (const struct rb_node *c : {n->rb_left, n->rb_right})
      if (c && c->rb_color == RB_RED) return -1;
  }
  int left = check_subtree(n->rb_left, n);
  int right = check_subtree(n->rb_right, n);
  if (left < 0 || left != right) return -1;
  return left + (n->rb_color == RB_BLACK);
}

int rb_check(const struct rb_root *root) {
  if (root->rb_node && root->rb_node->rb_color != RB_BLACK) return -1;
  return check_subtree(root->rb_node, nullptr);
}

// The descent callers write: equal keys go right, so they stay in insertion order.
void insert(struct rb_root *root, item *it) {
  struct rb_node **link = &root->rb_node, *parent = nullptr;
  while (*link) {
    parent = *link;
    link = it->key < item_of(parent)->key ? &parent->rb_left : &parent->rb_right;
  }
  rb_link_node(&it->node, parent, link);
  rb_insert_color(&it->node, root);
}

// (key, seq) with seq rising on every insertion: sorted order is the order the tree must walk.
using entry = std::pair<int, int>;

std::vector<const item *> walk_forward(const struct rb_root *root) {
  std::vector<const item *> out;
  for (const struct rb_node *n = rb_first(root); n; n = rb_next(n)) out.push_back(item_of(n));
  return out;
}

std::vector<entry> entries_forward(const struct rb_root *root) {
  std::vector<entry> out;
  for (const item *it : walk_forward(root)) out.emplace_back(it->key, it->seq);
  return out;
}

std::vector<entry> entries_backward(const struct rb_root *root) {
  std::vector<entry> out;
  for (const struct rb_node *n = rb_last(root); n; n = rb_prev(n)) out.emplace_back(item_of(n)->key, item_of(n)->seq);
  std::reverse(out.begin(), out.end());
  return out;
}

void expect_tree_is(const struct rb_root *root, const std::set<entry> &ref) {
  EXPECT_GT(rb_check(root), 0);
  std::vector<entry> want(ref.begin(), ref.end());
  EXPECT_EQ(entries_forward(root), want);
  EXPECT_EQ(entries_backward(root), want);
}

TEST(RbTree, EmptyAndSingleNode) {
  struct rb_root root = RB_ROOT;
  EXPECT_EQ(rb_first(&root), nullptr);
  EXPECT_EQ(rb_last(&root), nullptr);

  item a{1, 0, {}};
  insert(&root, &a);
  EXPECT_EQ(root.rb_node, &a.node);
  EXPECT_EQ(a.node.rb_color, RB_BLACK);
  EXPECT_EQ(rb_first(&root), &a.node);
  EXPECT_EQ(rb_last(&root), &a.node);
  EXPECT_EQ(rb_next(&a.node), nullptr);
  EXPECT_EQ(rb_prev(&a.node), nullptr);

  rb_erase(&a.node, &root);
  EXPECT_EQ(root.rb_node, nullptr);
  EXPECT_EQ(rb_first(&root), nullptr);
}

// Keys from a small range, so many are duplicates; the reference holds (key, seq) and thus also
// checks that equal keys walk in insertion order after any mix of rotations.
TEST(RbTree, RandomInsertEraseMatchesSortedReference) {
  constexpr int kItems = 5000, kGrowSteps = 20000, kKeyRange = 700, kCheckEvery = 50;
  std::vector<item> pool(kItems);
  std::vector<item *> spare, in_tree;
  for (item &it : pool) spare.push_back(&it);
  struct rb_root root = RB_ROOT;
  std::set<entry> ref;
  std::mt19937 rng(1234567);
  int seq = 0;

  // Grow to the full pool with erases mixed in, then drain: both fix-ups run at every size.
  for (int step = 0; step < kGrowSteps || !in_tree.empty(); step++) {
    bool grow = step < kGrowSteps && !spare.empty() && (in_tree.empty() || rng() % 3 != 0);
    if (grow) {
      item *it = spare.back();
      spare.pop_back();
      *it = item{int(rng() % kKeyRange), seq++, {}};
      insert(&root, it);
      ref.emplace(it->key, it->seq);
      in_tree.push_back(it);
    } else {
      size_t i = rng() % in_tree.size();
      item *it = in_tree[i];
      in_tree[i] = in_tree.back();
      in_tree.pop_back();
      rb_erase(&it->node, &root);
      ref.erase({it->key, it->seq});
      spare.push_back(it);
    }
    if (step < 200 || step % kCheckEvery == 0) {
      expect_tree_is(&root, ref);
      ASSERT_FALSE(HasFailure()) << "step " << step << ", " << in_tree.size() << " nodes";
    }
  }
  EXPECT_EQ(root.rb_node, nullptr);
}

// All keys equal: every descent ends at the right edge, the worst shape for the insert fix-up.
TEST(RbTree, AllEqualKeysKeepInsertionOrder) {
  constexpr int kItems = 300;
  std::vector<item> pool(kItems);
  struct rb_root root = RB_ROOT;
  std::set<entry> ref;
  for (int i = 0; i < kItems; i++) {
    pool[i] = item{42, i, {}};
    insert(&root, &pool[i]);
    ref.emplace(42, i);
  }
  expect_tree_is(&root, ref);
  for (int i = 0; i < kItems; i += 3) {
    rb_erase(&pool[i].node, &root);
    ref.erase({42, i});
  }
  expect_tree_is(&root, ref);
}

struct shape_case {
  const char *name;
  bool (*match)(const struct rb_node *);
};

const shape_case kShapes[] = {
    {"root", [](const struct rb_node *n) { return n->rb_parent == nullptr; }},
    {"leaf", [](const struct rb_node *n) { return !n->rb_left && !n->rb_right; }},
    {"one child", [](const struct rb_node *n) { return !n->rb_left != !n->rb_right; }},
    {"two children, successor is the right child",
     [](const struct rb_node *n) { return n->rb_left && n->rb_right && !n->rb_right->rb_left; }},
    {"two children, successor deeper",
     [](const struct rb_node *n) { return n->rb_left && n->rb_right && n->rb_right->rb_left; }},
};

class RbTreeShape : public ::testing::Test {
 protected:
  static constexpr int kItems = 64;

  void SetUp() override { build(); }

  // The same 64-key tree every time: keys 0..63 inserted in one fixed shuffled order.
  void build() {
    root_ = RB_ROOT;
    ref_.clear();
    std::vector<int> keys(kItems);
    for (int i = 0; i < kItems; i++) keys[i] = i;
    std::shuffle(keys.begin(), keys.end(), std::mt19937(99));
    for (int i = 0; i < kItems; i++) {
      pool_[i] = item{keys[i], 0, {}};
      insert(&root_, &pool_[i]);
      ref_.emplace(keys[i], 0);
    }
  }

  item *find(const shape_case &shape) {
    for (struct rb_node *n = rb_first(&root_); n; n = rb_next(n))
      if (shape.match(n)) return rb_entry(n, item, node);
    return nullptr;
  }

  item pool_[kItems];
  struct rb_root root_ = RB_ROOT;
  std::set<entry> ref_;
};

TEST_F(RbTreeShape, EraseEachShape) {
  for (const shape_case &shape : kShapes) {
    SCOPED_TRACE(shape.name);
    build();
    item *victim = find(shape);
    ASSERT_NE(victim, nullptr);
    rb_erase(&victim->node, &root_);
    ref_.erase({victim->key, victim->seq});
    expect_tree_is(&root_, ref_);
  }
}

TEST_F(RbTreeShape, ReplaceEachShape) {
  for (const shape_case &shape : kShapes) {
    SCOPED_TRACE(shape.name);
    item *victim = find(shape);
    ASSERT_NE(victim, nullptr);
    item standin{victim->key, victim->seq, {}};
    int height = rb_check(&root_);
    rb_replace_node(&victim->node, &standin.node, &root_);

    EXPECT_EQ(rb_check(&root_), height);
    expect_tree_is(&root_, ref_);
    std::vector<const item *> walked = walk_forward(&root_);
    EXPECT_EQ(std::count(walked.begin(), walked.end(), &standin), 1);
    EXPECT_EQ(std::count(walked.begin(), walked.end(), victim), 0);
    // Put the original back so the next shape is looked for in the same tree.
    rb_replace_node(&standin.node, &victim->node, &root_);
    expect_tree_is(&root_, ref_);
  }
}

TEST_F(RbTreeShape, CheckerRejectsBrokenTrees) {
  ASSERT_GT(rb_check(&root_), 0);
  struct rb_node *red = nullptr, *black = nullptr;
  for (item &it : pool_) {
    if (it.node.rb_color == RB_RED && !red) red = &it.node;
    if (it.node.rb_color == RB_BLACK && it.node.rb_parent && !black) black = &it.node;
  }
  ASSERT_NE(red, nullptr);
  ASSERT_NE(black, nullptr);

  struct {
    const char *name;
    int *color;
    int value;
  } colors[] = {
      {"red root", &root_.rb_node->rb_color, RB_RED},
      {"red node made black", &red->rb_color, RB_BLACK},
      {"black node made red", &black->rb_color, RB_RED},
      {"invalid colour", &black->rb_color, 7},
  };
  for (auto &c : colors) {
    int saved = *c.color;
    *c.color = c.value;
    EXPECT_EQ(rb_check(&root_), -1) << c.name;
    *c.color = saved;
  }
  struct rb_node *saved = red->rb_parent;
  red->rb_parent = red;
  EXPECT_EQ(rb_check(&root_), -1) << "wrong parent pointer";
  red->rb_parent = saved;
  EXPECT_GT(rb_check(&root_), 0);
}

TEST_F(RbTreeShape, MisuseIsABug) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  item *leaf = find(kShapes[1]);
  ASSERT_NE(leaf, nullptr);
  rb_erase(&leaf->node, &root_);
  EXPECT_DEATH(rb_erase(&leaf->node, &root_), "BUG: ");

  item other{leaf->key, 0, {}};
  struct rb_root other_root = RB_ROOT;
  insert(&other_root, &other);
  item standin{leaf->key, 0, {}};
  EXPECT_DEATH(rb_replace_node(&other.node, &standin.node, &root_), "BUG: ");
}

}  // namespace
