/*
 * Checks a string-keyed hash map by reading its chains, chain count and threshold directly as well
 * as through its calls. An independent hash function says which chain a key belongs to, and a
 * small model of the chains predicts the exact order after each insertion and doubling. Two
 * helpers turn the iterator walk and the callback walk into lists of keys, so both can be compared
 * with the model. The map keeps the caller's key and data pointers, so strings held in vectors are
 * complete before the first put.
 */
#include "util/HashMap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Bernstein's hash with bytes taken as signed: the reference the map's
// placement is checked against (its values are pinned in KeysHash...).
uint32_t referenceHash(const std::string& key) {
  // The arithmetic is unsigned, so long keys wrap modulo 2^32 without undefined behavior. For "a"
  // the result is 5381 * 33 + 97 = 177670.
  uint32_t h = 5381;
  for (char ch : key) {
    // Going through signed char gives the same sign on platforms where plain char is unsigned.
    // Byte E9 counts as -23 and yields 177573 - 23 = 177550; taken as 233 it would yield 177806.
    h = h * 33 + static_cast<uint32_t>(
                     static_cast<int32_t>(static_cast<signed char>(ch)));
  }
  return h;
}

// A new iterator stands before the first entry, so next has to run before getKey.
std::vector<std::string> iterationOrder(const HashMap& map) {
  std::vector<std::string> keys;
  HashMapIterator it = map.iterator();
  while (it.hasNext()) {
    it.next();
    keys.push_back(it.getKey());
  }
  return keys;
}

// The cast holds because foreachOrder passes a vector of exactly this type as the user pointer.
void collectKey(const char* key, const void* /*data*/, void* user) {
  static_cast<std::vector<std::string>*>(user)->push_back(key);
}

std::vector<std::string> foreachOrder(const HashMap& map) {
  std::vector<std::string> keys;
  map.foreach (collectKey, &keys);
  return keys;
}

// The requested size is rounded up to a power of two, at least 32, and the threshold is three
// quarters of that: 33 gives 64 chains and a threshold of 48.
struct InitCase {
  int n;
  int chainCount;
  int threshold;
};

TEST(HashMap, ChainCountIsAPowerOfTwoOfAtLeast32) {
  HashMap byDefault;
  EXPECT_EQ(byDefault.chainCount, 64);
  EXPECT_EQ(byDefault.threshold, 48);
  EXPECT_EQ(byDefault.size, 0);

  const InitCase cases[] = {
      {-5, 32, 24}, {0, 32, 24},  {1, 32, 24},   {32, 32, 24},
      {33, 64, 48}, {64, 64, 48}, {65, 128, 96}, {100, 128, 96},
  };
  for (const auto& c : cases) {
    HashMap map(c.n);
    EXPECT_EQ(map.chainCount, c.chainCount) << "init " << c.n;
    EXPECT_EQ(map.threshold, c.threshold) << "init " << c.n;
    for (int i = 0; i < map.chainCount; i++) {
      ASSERT_EQ(map.chains[i], nullptr);
    }
  }
}

struct HashCase {
  const char* key;
  uint32_t hash;
};

TEST(HashMap, KeysHashWithSignedBytesIntoTheirChain) {
  const HashCase cases[] = {
      {"", 5381u},      {"a", 177670u},      {"\xE9", 177550u},
      {"ab", 5863208u}, {"a\xE9", 5863087u},
  };
  HashMap map;
  for (const auto& c : cases) map.put(c.key, c.key);
  for (const auto& c : cases) {
    // The mask 63 fits the default 64 chains, and five keys stay below the threshold, so no
    // doubling moves them. The search compares pointers, not text; that works because the map
    // stores the pointer it was given.
    HashMapEntry* e = map.chains[c.hash & 63];
    while (e != nullptr && e->key != c.key) e = e->next;
    ASSERT_NE(e, nullptr) << "key of " << std::strlen(c.key) << " bytes";
    EXPECT_EQ(e->hash, c.hash);
    EXPECT_EQ(referenceHash(c.key), c.hash);
    EXPECT_EQ(map.get(c.key), c.key);
  }
}

TEST(HashMap, DoublesWhenSizeExceedsThreshold) {
  // Filled before the first put, since growth of the vector moves its strings and would leave
  // dangling pointers in the map.
  std::vector<std::string> keys;
  for (int i = 0; i < 97; i++) keys.push_back("key" + std::to_string(i));
  HashMap map;
  for (int i = 0; i < 97; i++) {
    map.put(keys[i].c_str(), &keys[i]);
    // Doubling comes when the size passes the threshold, not when it reaches it: the 48th key
    // leaves 64 chains, the 49th makes 128 and the 97th makes 256.
    int expected = i < 48 ? 64 : i < 96 ? 128 : 256;
    ASSERT_EQ(map.chainCount, expected) << "after key " << i + 1;
    ASSERT_EQ(map.threshold, expected * 3 / 4);
    ASSERT_EQ(map.size, i + 1);
  }
  for (const auto& key : keys) {
    std::string probe = key;  // a different pointer to an equal text
    EXPECT_EQ(map.get(probe.c_str()), &key);
  }
}

// Walks the map's own chains and checks each entry sits in the chain of its
// stored hash, and that the stored hash is the key's.
void expectEntriesPlaced(const HashMap& map) {
  int count = 0;
  for (int i = 0; i < map.chainCount; i++) {
    for (HashMapEntry* e = map.chains[i]; e != nullptr; e = e->next) {
      // A failed ASSERT leaves this helper but not the test that called it.
      ASSERT_EQ(e->hash, referenceHash(e->key));
      ASSERT_EQ(static_cast<int>(e->hash & (map.chainCount - 1)), i);
      count++;
    }
  }
  // Catches entries that dropped out of their chains as well as a size that was not kept in step.
  EXPECT_EQ(count, map.size);
}

// A model of the chains: new keys go to the head; a doubling walks the old
// chains in order, head to tail, moving each entry to its new chain's head.
class ChainModel {
 public:
  explicit ChainModel(size_t count) : chains_(count) {}
  void put(const std::string& key) {
    // The mask picks a chain correctly only while the count is a power of two, so the model has to
    // start with one.
    auto& chain = chains_[referenceHash(key) & (chains_.size() - 1)];
    chain.insert(chain.begin(), key);
  }
  void doubleChains() {
    // The old chains are moved out first because put writes into chains_ and takes its mask from
    // the new size.
    std::vector<std::vector<std::string>> old = std::move(chains_);
    chains_.assign(old.size() * 2, {});
    for (const auto& chain : old) {
      // Head insertion turns a chain around: keys stored as second, first end up as first, second
      // if they share a chain again.
      for (const auto& key : chain) put(key);
    }
  }
  size_t chainCount() const { return chains_.size(); }
  std::vector<std::string> order() const {
    std::vector<std::string> out;
    for (const auto& chain : chains_) {
      out.insert(out.end(), chain.begin(), chain.end());
    }
    return out;
  }

 private:
  std::vector<std::vector<std::string>> chains_;
};

TEST(HashMap, IterationOrderIsNewestFirstAndReversedByDoubling) {
  // Two keys that share a chain at 64 and at 128 chains.
  std::vector<std::string> keys;
  std::string first, second;
  // Keys that agree in the low seven hash bits agree in the low six too, so one comparison covers
  // both chain counts.
  for (int i = 0; second.empty(); i++) {
    std::string k = "k" + std::to_string(i);
    if (first.empty()) {
      first = k;
    } else if ((referenceHash(k) & 127) == (referenceHash(first) & 127)) {
      second = k;
    }
  }
  keys.push_back(first);
  keys.push_back(second);
  // One hundred keys carry the map past both thresholds, 48 and 96.
  for (int i = 0; keys.size() < 100; i++) {
    std::string k = "f" + std::to_string(i);
    keys.push_back(k);
  }

  HashMap map;
  ChainModel model(64);
  auto position = [&map](const std::string& key) {
    std::vector<std::string> order = iterationOrder(map);
    return std::find(order.begin(), order.end(), key) - order.begin();
  };
  for (size_t i = 0; i < keys.size(); i++) {
    map.put(keys[i].c_str(), nullptr);
    model.put(keys[i]);
    // The model doubles after its own put because the new key takes part in the move as well. It
    // follows the map's chain count; the right moment for doubling is checked separately below.
    if (static_cast<size_t>(map.chainCount) != model.chainCount()) {
      model.doubleChains();
    }
    ASSERT_EQ(iterationOrder(map), model.order()) << "after key " << i + 1;
    ASSERT_EQ(foreachOrder(map), model.order()) << "after key " << i + 1;
    // With 48 keys the map has not doubled yet, so the later of the two keys is nearer the head.
    if (i == 47) {
      ASSERT_EQ(map.chainCount, 64);
      EXPECT_LT(position(second), position(first));
      expectEntriesPlaced(map);
    }
    // The 49th key caused one doubling, which reversed the pair.
    if (i == 48) {
      ASSERT_EQ(map.chainCount, 128);
      EXPECT_LT(position(first), position(second));
      expectEntriesPlaced(map);
    }
  }
  // The pair may part at 256 chains, so its relative order is not checked again.
  EXPECT_EQ(map.chainCount, 256);
  expectEntriesPlaced(map);
}

TEST(HashMap, ReplaceKeepsTheFirstKeyPointer) {
  // Two arrays guarantee two addresses; equal string literals may share one, and the pointer
  // checks would then prove nothing.
  char k1[] = "name";
  char k2[] = "name";
  int p1 = 1, p2 = 2;
  HashMap map;
  map.put(k1, &p1);
  map.put(k2, &p2);
  EXPECT_EQ(map.size, 1);
  EXPECT_EQ(map.get(k1), &p2);
  HashMapIterator it = map.iterator();
  ASSERT_TRUE(it.hasNext());
  it.next();
  EXPECT_EQ(it.getKey(), k1);
  EXPECT_EQ(it.getData(), &p2);
  EXPECT_FALSE(it.hasNext());

  const char* removedKey = nullptr;
  // The key handed back is the stored k1, not the lookup argument k2, so a caller that owns its
  // keys can release the right one.
  EXPECT_EQ(map.remove(k2, &removedKey), &p2);
  EXPECT_EQ(removedKey, k1);
  EXPECT_EQ(map.size, 0);
  EXPECT_FALSE(map.contains("name"));
}

TEST(HashMap, RemoveOfAbsentKeyGivesNulls) {
  HashMap map;
  map.put("present", "data");
  const char* removedKey = "untouched";
  // A miss overwrites the output pointer with null, so a stale value cannot pass for a removed
  // key.
  EXPECT_EQ(map.remove("absent", &removedKey), nullptr);
  EXPECT_EQ(removedKey, nullptr);
  EXPECT_EQ(map.remove("absent", nullptr), nullptr);
  EXPECT_EQ(map.size, 1);
  EXPECT_STREQ(static_cast<const char*>(map.remove("present", nullptr)),
               "data");
  EXPECT_EQ(map.size, 0);
}

// Removing from the head, middle and tail of one chain unlinks only that
// entry.
TEST(HashMap, RemoveUnlinksWithinAChain) {
  // Three entries stay below the threshold, so the mask for 64 chains remains valid throughout.
  std::vector<std::string> same;
  for (int i = 0; same.size() < 3; i++) {
    std::string k = "c" + std::to_string(i);
    if (same.empty() ||
        (referenceHash(k) & 63) == (referenceHash(same[0]) & 63))
      same.push_back(k);
  }
  // New keys go to the head, so victim 0 is the tail, 1 the middle and 2 the head.
  for (size_t victim = 0; victim < same.size(); victim++) {
    HashMap map;
    for (const auto& k : same) map.put(k.c_str(), &k);
    EXPECT_EQ(map.remove(same[victim].c_str(), nullptr), &same[victim]);
    EXPECT_EQ(map.size, 2);
    for (size_t i = 0; i < same.size(); i++) {
      EXPECT_EQ(map.contains(same[i].c_str()), i != victim);
    }
  }
}

TEST(HashMap, NullDataIsStoredAndContained) {
  HashMap map;
  map.put("k", nullptr);
  // Null from get may mean stored null data or an absent key; contains tells them apart.
  EXPECT_EQ(map.get("k"), nullptr);
  EXPECT_TRUE(map.contains("k"));
  EXPECT_FALSE(map.contains("other"));
  EXPECT_EQ(map.size, 1);
}

TEST(HashMap, ClearEmptiesButKeepsTheChains) {
  std::vector<std::string> keys;
  for (int i = 0; i < 60; i++) keys.push_back("k" + std::to_string(i));
  HashMap map;
  for (const auto& k : keys) map.put(k.c_str(), &k);
  // Sixty keys exceed 48, so the map has doubled once, and clear must not shrink it back.
  ASSERT_EQ(map.chainCount, 128);
  map.clear();
  EXPECT_EQ(map.size, 0);
  EXPECT_EQ(map.chainCount, 128);
  EXPECT_EQ(map.threshold, 96);
  for (const auto& k : keys) EXPECT_EQ(map.get(k.c_str()), nullptr);
  EXPECT_FALSE(map.iterator().hasNext());
  map.put("again", &keys[0]);
  EXPECT_EQ(map.get("again"), &keys[0]);
}

TEST(HashMap, InitEmptiesAMapInUse) {
  HashMap map;
  map.put("a", "1");
  // The old entry must be gone afterwards, and 200 rounds up to 256 chains.
  map.init(200);
  EXPECT_EQ(map.chainCount, 256);
  EXPECT_EQ(map.size, 0);
  EXPECT_FALSE(map.contains("a"));
}

TEST(HashMap, IteratorOverEmptyAndSingleEntryMaps) {
  HashMap empty;
  HashMapIterator none = empty.iterator();
  EXPECT_FALSE(none.hasNext());
  // Stepping past the end parks the iterator at chainIndex == chainCount with a null entry.
  none.next();
  EXPECT_EQ(none.chainIndex, empty.chainCount);
  EXPECT_EQ(none.entry, nullptr);
  EXPECT_FALSE(none.hasNext());

  HashMap one;
  one.put("only", "value");
  HashMapIterator it = one.iterator();
  // Index -1 marks a position before the first chain.
  EXPECT_EQ(it.chainIndex, -1);
  ASSERT_TRUE(it.hasNext());
  it.next();
  EXPECT_STREQ(it.getKey(), "only");
  EXPECT_STREQ(static_cast<const char*>(it.getData()), "value");
  EXPECT_FALSE(it.hasNext());
}

TEST(HashMap, FreeKeyDataReleasesHeapCopies) {
  HashMap* map = new HashMap();
  // Odd entries own a heap value and even ones hold null, so the callback meets both kinds of
  // data.
  for (int i = 0; i < 10; i++) {
    std::string k = "key" + std::to_string(i);
    map->put(strdup(k.c_str()), i % 2 ? strdup("value") : nullptr);
  }
  // After this walk the entries hold dangling key pointers, so the map can only be destroyed, not
  // searched.
  map->foreach (hashMapFreeKeyData, nullptr);
  delete map;  // the leak checker sees any copy left behind
}

}  // namespace
