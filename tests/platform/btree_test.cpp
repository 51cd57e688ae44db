/*
 * Exercises a height-balanced search tree that reads its keys out of the stored objects, at a
 * position set by DefineKey before anything is inserted. InsertObject wraps an object in a
 * bSPOINTER node; Find answers a node or the EndNode sentinel, while FindObject answers the object
 * or null. Remove hands the object back and the caller releases it, whereas Clear(1) releases what
 * the tree still holds. A tree that does not own its objects must be empty when it is destroyed,
 * so the tests clear their trees before leaving the scope.
 */
#include "platform/btree.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/spsystem.h"
#include "support/abendtest.h"

namespace {

int g_destroyed = 0;

// An object keyed by a text of up to 31 characters kept inside it.
class NAMED : public STORABLE {
  WD_CLASSINFO(NAMED, "NAMED", "NAMD")
 public:
  // The fill covers the first 31 bytes and the text is copied over it, cut at 31 characters. The
  // last byte keeps its zero, so key always ends as a C string. Fixed-length keys need the same
  // fill here as in DefineKey.
  explicit NAMED(const std::string& k, char fill = 0) {
    std::memset(key, fill, sizeof key - 1);
    std::memcpy(key, k.data(), k.size() < sizeof key - 1 ? k.size() : sizeof key - 1);
  }
  ~NAMED() override { ++g_destroyed; }
  int tag = 0;
  char key[32] = {};
};

// An object whose key text lives elsewhere, reached through a pointer.
class POINTING : public STORABLE {
  WD_CLASSINFO(POINTING, "POINTING", "PNTG")
 public:
  // Keeps the pointer and not the characters, so the text must outlive the object.
  explicit POINTING(const char* t) : text(t) {}
  int spare = 0;
  const char* text;
};

// Varying-length keys at the start of NAMED::key.
void DefineText(bBTREE& tree) { tree.DefineKey(WD_KEY_POSITION(NAMED, key), 0, 0); }

std::string KeyOf(bSPOINTER* node) { return node->As<NAMED>()->key; }

// Checks order, balances, heights, link flags and the count; returns the height.
struct Checker {
  explicit Checker(bBTREE& t) : tree(t) {}
  bBTREE& tree;
  std::vector<std::string> inOrder;
  int nodes = 0;

  // Returns the height of the subtree, with an empty side counting 0. Balance is the greater
  // side's height minus the lesser's: a node with just a leaf on its next side has hl 0 and hg 1,
  // so its balance must be 1 and Walk returns 2.
  int Walk(bSPOINTER* p) {
    if (p == EndNode()) return 0;
    int hl = Walk(p->prev);
    inOrder.push_back(KeyOf(p));
    ++nodes;
    int hg = Walk(p->next);
    EXPECT_EQ(p->balance, hg - hl) << "at " << KeyOf(p);
    EXPECT_LE(std::abs(hg - hl), 1) << "at " << KeyOf(p);
    EXPECT_TRUE(p->linked);
    return 1 + (hl > hg ? hl : hg);
  }
  // Starts from empty results, so one Checker can be used again after each change to the tree. The
  // strict comparison of neighbours rules out duplicate keys as well as wrong order.
  void Check() {
    inOrder.clear();
    nodes = 0;
    int h = Walk(tree.Root());
    EXPECT_EQ(h, tree.Height());
    EXPECT_EQ(nodes, tree.Count());
    for (size_t i = 1; i < inOrder.size(); ++i) EXPECT_LT(inOrder[i - 1], inOrder[i]);
  }
};

// Sorted input is the worst case for an unbalanced tree, which would become a chain as long as the
// number of keys.
TEST(BTree, IncreasingKeysStayBalanced) {
  BTREE<NAMED> tree;
  DefineText(tree);
  for (const char* k : {"a", "b", "c", "d", "e", "f", "g"}) tree.InsertObject(new NAMED(k));
  // Seven keys in order: a perfect tree three nodes high.
  EXPECT_EQ(tree.Height(), 3);
  EXPECT_EQ(KeyOf(tree.Root()), "d");
  std::string visited;
  tree.ForEach([](NAMED* p, void* data) {
    *static_cast<std::string*>(data) += p->key;
    return 0;
  }, &visited);
  // Post-order, lesser side first.
  EXPECT_EQ(visited, "acbegfd");
  tree.Clear(1);

  char name[16];
  for (int i = 0; i < 1000; ++i) {
    std::snprintf(name, sizeof name, "k%05d", i);
    tree.InsertObject(new NAMED(name));
  }
  Checker checker(tree);
  checker.Check();
  EXPECT_EQ(tree.Count(), 1000);
  // The height limit of an AVL tree: for 1000 nodes 1.4405 * log2(1002) is about 14.36, so at most
  // 14 levels.
  EXPECT_LE(tree.Height(), int(1.4405 * std::log2(1000 + 2)));
  tree.Clear(1);
  EXPECT_EQ(tree.Height(), 0);
  EXPECT_EQ(tree.Root(), EndNode());
}

TEST(BTree, RandomInsertsAndRemovesMatchAReferenceSet) {
  BTREE<NAMED> tree;
  DefineText(tree);
  Checker checker(tree);
  std::set<std::string> reference;
  // A fixed seed makes each run take the same steps. With 600 possible names over 4000 steps, both
  // inserts and removes meet names that are present and names that are not.
  std::mt19937 random(12345);
  char name[16];
  for (int step = 0; step < 4000; ++step) {
    std::snprintf(name, sizeof name, "n%03u", unsigned(random() % 600));
    bSPOINTER* found = tree.Find(name);
    bool inTree = found != EndNode();
    ASSERT_EQ(inTree, reference.count(name) == 1) << name;
    if (random() % 2 == 0) {
      auto* item = new NAMED(name);
      bSPOINTER* node = tree.InsertObject(item);
      if (inTree) {
        EXPECT_EQ(node, found);  // the existing node; nothing inserted
        // The tree took no hold on the duplicate, so the test still has to let go of it.
        item->Release();
      } else {
        EXPECT_EQ(node->As<NAMED>(), item);
        reference.insert(name);
      }
    } else if (inTree) {
      NAMED* gone = tree.Remove(found);
      EXPECT_STREQ(gone->key, name);
      // Remove ends the tree's hold but does not destroy the object; the release after this does.
      EXPECT_EQ(gone->ContainerCount(), 0);
      gone->Release();
      reference.erase(name);
    }
    if (step % 200 == 0) checker.Check();
  }
  checker.Check();
  EXPECT_EQ(checker.inOrder, std::vector<std::string>(reference.begin(), reference.end()));
  tree.Clear(1);
}

TEST(BTree, RemovingEveryNodeInEachShapeKeepsBalance) {
  // Removal of the root, of inner nodes with two children and of leaves.
  char name[16];
  // Fifteen ascending keys form a perfect tree four levels high: 7 is the root, the other odd
  // numbers have two children and the even ones are leaves. The two-digit names make text order
  // equal number order.
  for (int victim = 0; victim < 15; ++victim) {
    BTREE<NAMED> tree;
    DefineText(tree);
    std::vector<bSPOINTER*> nodes;
    for (int i = 0; i < 15; ++i) {
      std::snprintf(name, sizeof name, "%02d", i);
      nodes.push_back(tree.InsertObject(new NAMED(name)));
    }
    // Uses a node address kept from before later inserts, so rebalancing has to relink nodes and
    // must not move objects between them.
    tree.Remove(nodes[victim])->Release();
    Checker checker(tree);
    checker.Check();
    EXPECT_EQ(tree.Count(), 14);
    tree.Clear(1);
  }
}

TEST(BTree, EqualKeyReturnsTheExistingNode) {
  BTREE<NAMED> tree;
  DefineText(tree);
  auto* first = new NAMED("same");
  auto* second = new NAMED("same");
  bSPOINTER* node = tree.InsertObject(first);
  EXPECT_EQ(tree.InsertObject(second), node);
  EXPECT_EQ(tree.Count(), 1);
  EXPECT_EQ(second->ContainerCount(), 0);
  second->Release();
  tree.Clear(1);
}

TEST(BTree, FixedLengthKeysWithFill) {
  BTREE<NAMED> tree;
  tree.DefineKey(WD_KEY_POSITION(NAMED, key), 0, 8, ' ');
  auto* abc = new NAMED("abc", ' ');
  auto* blank = new NAMED("", ' ');
  // Trailing fill does not count towards the length: eight stored bytes with "abc" in front give
  // 3, and all blanks give 0.
  EXPECT_EQ(tree.KeyLength(abc), 3u);
  EXPECT_EQ(tree.KeyLength(blank), 0u);
  EXPECT_EQ(tree.KeyText(abc), "abc     ");
  tree.InsertObject(abc);
  tree.InsertObject(new NAMED("abcdefgh", ' '));
  // Search keys are cut to the key length and padded with the fill.
  EXPECT_EQ(tree.FindObject("abc"), abc);
  EXPECT_EQ(tree.FindObject("abc   "), abc);
  ASSERT_NE(tree.FindObject("abcdefghXYZ"), nullptr);
  EXPECT_EQ(std::string(tree.FindObject("abcdefghXYZ")->key, 8), "abcdefgh");
  // Padded to eight characters, "ab" has a blank where the stored key has "c", so padding does not
  // turn the search into a prefix match.
  EXPECT_EQ(tree.FindObject("ab"), nullptr);
  blank->Release();
  tree.Clear(1);

  BTREE<NAMED> varying;
  DefineText(varying);
  auto* text = new NAMED("abc");
  EXPECT_EQ(varying.KeyLength(text), 3u);
  // The padded text is given for a fixed key length; with varying keys it is empty although the
  // length is known.
  EXPECT_EQ(varying.KeyText(text).size(), 0u);
  text->Release();
}

TEST(BTree, KeyReachedThroughAPointer) {
  BTREE<POINTING> tree;
  // The start counts from one, so 3 makes "xxbeta" sort and match as "beta".
  tree.DefineKey(3, WD_KEY_POSITION(POINTING, text), 0);  // skip the first two characters
  const char* texts[] = {"xxbeta", "xxalpha", "xxgamma"};
  for (const char* t : texts) tree.InsertObject(new POINTING(t));
  ASSERT_NE(tree.FindObject("alpha"), nullptr);
  // Compares addresses: the object must still point at the caller's text.
  EXPECT_EQ(tree.FindObject("alpha")->text, texts[1]);
  EXPECT_EQ(tree.FindObject("xxalpha"), nullptr);
  tree.Clear(1);
}

TEST(BTree, ExactLookupDoesNotMatchLongerKeys) {
  // Both orders of insertion: a key and a longer key it is a prefix of.
  for (int order = 0; order < 2; ++order) {
    BTREE<NAMED> tree;
    DefineText(tree);
    const char* keys[2] = {"example.com/", "example.com/ads/"};
    if (order) std::swap(keys[0], keys[1]);
    for (const char* k : keys) tree.InsertObject(new NAMED(k));
    EXPECT_EQ(tree.Count(), 2);
    ASSERT_NE(tree.FindObject("example.com/"), nullptr);
    EXPECT_STREQ(tree.FindObject("example.com/")->key, "example.com/");
    EXPECT_STREQ(tree.FindObject("example.com/ads/")->key, "example.com/ads/");
    EXPECT_EQ(tree.FindObject("example.com"), nullptr);
    EXPECT_EQ(tree.FindObject("example.com/ad"), nullptr);
    tree.Clear(1);
  }
}

TEST(BTree, PrefixFindMeetsPrefixOnTheSearchPath) {
  BTREE<NAMED> tree;
  DefineText(tree);
  for (const char* k : {"host/dir/", "a.org/", "z.org/"}) tree.InsertObject(new NAMED(k));
  // The root has to be the prefix itself, so that the first search below meets it at once.
  ASSERT_EQ(KeyOf(tree.Root()), "host/dir/");
  NAMED* hit = tree.FindObject("host/dir/page/", 0, 1);
  ASSERT_NE(hit, nullptr);
  EXPECT_STREQ(hit->key, "host/dir/");
  EXPECT_EQ(tree.FindObject("host/dir/page/", 0, 0), nullptr);
  EXPECT_EQ(tree.FindObject("host/other/", 0, 1), nullptr);
  EXPECT_EQ(tree.FindObject("host/", 0, 1), nullptr);  // shorter than every entry
  EXPECT_STREQ(tree.FindObject("z.org/x/", 0, 1)->key, "z.org/");
  tree.Clear(1);
}

// A shorter key can lie off the path a prefix search walks: with "example.com/ads/"
// above "example.com/", a search for "example.com/news/" turns away at "ads/".
// Whatever order the keys went in, every prefix that is in the tree is found.
TEST(BTree, PrefixFindFindsAPrefixWhateverTheInsertionOrder) {
  std::vector<std::string> keys = {"example.com/", "example.com/ads/", "example.com/ads/x/",
                                   "a.org/", "zz.net/"};
  // next_permutation runs through every order only when it starts from the sorted one.
  std::sort(keys.begin(), keys.end());
  struct Case {
    const char* search;
    // Which prefix is met first depends on the shape of the tree, and so on the insertion order.
    std::vector<std::string> answers;  // any of these is right
  } cases[] = {
      {"example.com/news/page", {"example.com/"}},
      {"example.com/ads/y/z", {"example.com/", "example.com/ads/"}},
      {"example.com/ads/x/y", {"example.com/", "example.com/ads/", "example.com/ads/x/"}},
      {"zz.net/a", {"zz.net/"}},
      {"example.org/", {}},
      {"example.com", {}},
  };
  int orders = 0;
  do {
    for (int fixed = 0; fixed < 2; ++fixed) {
      BTREE<NAMED> tree;
      if (fixed)
        tree.DefineKey(WD_KEY_POSITION(NAMED, key), 0, 24, ' ');
      else
        DefineText(tree);
      for (const std::string& k : keys) tree.InsertObject(new NAMED(k, fixed ? ' ' : 0));
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.search) + (fixed ? " fixed" : " varying"));
        NAMED* hit = tree.FindObject(c.search, 0, 1);
        if (c.answers.empty()) {
          EXPECT_EQ(hit, nullptr);
          continue;
        }
        ASSERT_NE(hit, nullptr);
        // Cut to the key length, because a fixed key is followed by blanks up to the end of the
        // array and would not equal the plain answer.
        std::string found(hit->key, tree.KeyLength(hit));
        EXPECT_NE(std::find(c.answers.begin(), c.answers.end(), found), c.answers.end()) << found;
      }
      tree.Clear(1);
      // After removals the lengths held are counted down too.
      EXPECT_EQ(tree.FindObject("example.com/news/page", 0, 1), nullptr);
    }
    ++orders;
  } while (std::next_permutation(keys.begin(), keys.end()));
  // Five different keys give 5! = 120 orders.
  EXPECT_EQ(orders, 120);
}

TEST(BTree, PrefixFindAfterRemovalForgetsTheRemovedKey) {
  BTREE<NAMED> tree;
  DefineText(tree);
  NAMED* shortKey = new NAMED("example.com/");
  tree.InsertObject(new NAMED("example.com/ads/"));
  tree.InsertObject(shortKey);
  // The search key is greater than "example.com/ads/", so the plain path leads away from the
  // shorter key on the lesser side; the prefix has to be found all the same.
  ASSERT_EQ(tree.FindObject("example.com/news/", 0, 1), shortKey);
  bSPOINTER* node = tree.Find("example.com/");
  ASSERT_NE(node, EndNode());
  tree.Remove(node);
  EXPECT_EQ(tree.FindObject("example.com/news/", 0, 1), nullptr);
  shortKey->Release();
  tree.Clear(1);
}

TEST(BTree, PositionedInsertAfterFind) {
  BTREE<NAMED> tree;
  DefineText(tree);
  for (const char* k : {"m", "f", "t"}) tree.InsertObject(new NAMED(k));
  // The failed Find leaves the place for the new key and Insert with 1 relies on it, so the lock
  // spans both: a search or change by another thread in between could make that place wrong.
  MSEMLOCK lock(tree.Mutex());
  ASSERT_EQ(tree.Find("p"), EndNode());
  bSPOINTER* node = bSPOINTER::Create(new NAMED("p"));
  EXPECT_EQ(tree.Insert(node, 1), node);
  Checker checker(tree);
  checker.Check();
  EXPECT_EQ(checker.inOrder, (std::vector<std::string>{"f", "m", "p", "t"}));
  tree.Clear(1);
}

TEST(BTree, ClearWithReleaseSparesObjectsHeldElsewhere) {
  g_destroyed = 0;
  BTREE<NAMED> tree;
  DefineText(tree);
  CHAIN<NAMED> chain;
  auto* shared = new NAMED("shared");
  auto* own = new NAMED("own");
  tree.InsertObject(shared);
  tree.InsertObject(own);
  chain.Append(shared);
  // The counter is shared by the whole program, so only its growth is compared.
  int64_t spared = SpClearSpared.load();
  tree.Clear(1);
  EXPECT_EQ(g_destroyed, 1);
  // Two containers held the object; clearing the tree takes away one hold, and the chain's keeps
  // it alive.
  EXPECT_EQ(shared->ContainerCount(), 1);
  EXPECT_EQ(SpClearSpared.load(), spared + 1);
  EXPECT_EQ(tree.Count(), 0);
  chain.Clear(1);
  EXPECT_EQ(g_destroyed, 2);
}

TEST(BTree, RemovingANodeTheTreeDoesNotHoldIsFatal) {
  BTREE<NAMED> tree;
  BTREE<NAMED> other;
  DefineText(tree);
  DefineText(other);
  auto* held = new NAMED("held");
  tree.InsertObject(held);
  bSPOINTER* inOther = other.InsertObject(new NAMED("held"));
  // A node for an object the tree does hold, but not the node the tree linked, so matching by
  // object or key is not enough.
  bSPOINTER* loose = bSPOINTER::Create(held);
  EXPECT_ABEND(tree.RemoveNode(loose), "OBJ104");
  EXPECT_ABEND(tree.RemoveNode(inOther), "OBJ104");
  // The root is already linked, and inserting it again must be refused.
  EXPECT_ABEND(tree.Insert(tree.Root()), "OBJ104");
  loose->Free();
  // The refused calls left the tree as it was.
  EXPECT_EQ(tree.Count(), 1);
  tree.Clear(1);
  other.Clear(1);
}

TEST(BTree, OwningTreeReleasesAndNonEmptyTreeIsFatal) {
  g_destroyed = 0;
  {
    // This tree owns its objects, so leaving the scope without Clear releases both.
    BTREE<NAMED> owning(1, 1);
    DefineText(owning);
    owning.InsertObject(new NAMED("x"));
    owning.InsertObject(new NAMED("y"));
  }
  EXPECT_EQ(g_destroyed, 2);
  EXPECT_EXIT(
      {
        BTREE<NAMED> tree;
        DefineText(tree);
        tree.InsertObject(new NAMED("x"));
      },
      ::testing::ExitedWithCode(1), "CNT101");
}

TEST(BTree, TreeWithoutKeyDefinitionFindsNothing) {
  BTREE<NAMED> tree;
  EXPECT_EQ(tree.Find("a"), EndNode());
  EXPECT_EQ(tree.ForEach([](NAMED*, void*) { return 0; }, nullptr), 0);
  // Clearing a tree that never held anything must work too.
  tree.Clear(1);
}

}  // namespace
