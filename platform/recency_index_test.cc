#include "platform/recency_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

namespace platform {
namespace {

using Index = RecencyIndex<int>;

// The order both ways, and every entry findable under its own key: a broken
// back link or a stale end shows in one walk and not in the other.
std::vector<std::string> oldestFirst(const Index& index) {
  std::vector<std::string> keys;
  for (const Index::Entry* e = index.oldest(); e; e = e->younger()) keys.push_back(e->key);
  return keys;
}

void expectOrder(const Index& index, const std::list<std::string>& model, std::size_t unlinked) {
  const std::vector<std::string> expected(model.begin(), model.end());
  ASSERT_EQ(oldestFirst(index), expected);
  std::vector<std::string> backwards;
  for (const Index::Entry* e = index.youngest(); e; e = e->older()) backwards.push_back(e->key);
  std::reverse(backwards.begin(), backwards.end());
  ASSERT_EQ(backwards, expected);
  ASSERT_EQ(index.size(), model.size() + unlinked);
  for (const std::string& key : model) {
    const Index::Entry* e = index.find(key);
    ASSERT_TRUE(e && e->key == key);
  }
  std::size_t visited = 0;
  index.forEach([&](const Index::Entry& e) {
    ++visited;
    EXPECT_EQ(index.find(e.key), &e);
  });
  ASSERT_EQ(visited, index.size());
}

// The callers use a few of the operations each (the object data cache alone
// inserts at the old end; the LRU cache alone unlinks an entry and keeps it):
// here every operation is mixed with every other against a plain list.
TEST(RecencyIndexTest, RandomOperationsMatchAListModel) {
  Index index;
  std::list<std::string> model;  // oldest first
  std::vector<std::string> detached;
  unsigned seed = 2024;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (int step = 0; step < 20000; ++step) {
    // Keys past the small-string size too, and ones that share a long prefix.
    const std::string key = (next() % 2 ? "k" : "a/long/shared/resource/prefix/") + std::to_string(next() % 24);
    Index::Entry* entry = index.find(key);
    const bool isDetached = std::find(detached.begin(), detached.end(), key) != detached.end();
    switch (next() % 8) {
      case 0:
      case 1:
        if (!entry) {
          index.insertYoungest(key, step);
          model.push_back(key);
        } else if (!isDetached) {
          index.touch(entry);
          model.remove(key);
          model.push_back(key);
        }
        break;
      case 2:
        if (!entry) {
          index.insertOldest(key, step);
          model.push_front(key);
        }
        break;
      case 3:
        if (entry) {
          Index::Removed removed = index.remove(entry);
          ASSERT_TRUE(removed);
          ASSERT_EQ(removed.key(), key);
          model.remove(key);
          std::erase(detached, key);
        }
        break;
      case 4:
        if (entry && !isDetached) {
          index.unlink(entry);
          model.remove(key);
          detached.push_back(key);
        } else if (entry) {
          index.linkYoungest(entry);
          model.push_back(key);
          std::erase(detached, key);
        }
        break;
      case 5:
        if (Index::Entry* oldest = index.oldest()) {
          model.remove(oldest->key);
          index.remove(oldest);
        }
        break;
      case 6:
        if (next() % 200 == 0) {
          Index taken;
          taken.swap(index);
          ASSERT_EQ(taken.size(), model.size() + detached.size());
          index.swap(taken);
        }
        break;
      case 7:
        if (next() % 300 == 0) {
          index.clear();
          model.clear();
          detached.clear();
        }
        break;
    }
    ASSERT_NO_FATAL_FAILURE(expectOrder(index, model, detached.size())) << "after step " << step;
  }
}

TEST(RecencyIndexTest, LinkingALinkedEntryIsCaught) {
  Index index;
  Index::Entry* only = index.insertYoungest("only", 1);
  EXPECT_DEATH(index.linkYoungest(only), "check failed");
  index.insertYoungest("second", 2);
  EXPECT_DEATH(index.linkYoungest(only), "check failed");
}

}  // namespace
}  // namespace platform
