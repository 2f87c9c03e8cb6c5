// The chained hash table of HashMap.h: insertion, lookup, removal, doubling
// and the iterator. The hash itself lives in the header, so that the XML
// parser and the agent message handler hash names as the map does.
#include "util/HashMap.h"

#include <cstdlib>
#include <cstring>

namespace {

// The largest chain count a doubling may reach without overflowing an int.
constexpr int kMaxChains = 1 << 30;

int thresholdFor(int chainCount) { return static_cast<int>(0.75 * chainCount); }

}  // namespace

HashMap::HashMap() : size(0), chainCount(0), threshold(0), chains(nullptr) {
  init(64);
}

HashMap::HashMap(int initialCapacity)
    : size(0), chainCount(0), threshold(0), chains(nullptr) {
  init(initialCapacity);
}

HashMap::~HashMap() {
  clear();
  std::free(chains);
}

// Re-initialising a map in use releases its entries first. Without memory
// for the chain array the map has no chains and stores nothing.
void HashMap::init(int n) {
  clear();
  std::free(chains);
  int count = 32;
  while (count < n && count < kMaxChains) count *= 2;
  size = 0;
  chains = static_cast<HashMapEntry**>(std::calloc(count, sizeof *chains));
  chainCount = chains == nullptr ? 0 : count;
  threshold = thresholdFor(chainCount);
}

void HashMap::put(const char* key, const void* data) {
  if (chainCount == 0) return;
  uint32_t h = hash_function(key);
  HashMapEntry** head = &chains[h & (chainCount - 1)];
  for (HashMapEntry* e = *head; e != nullptr; e = e->next) {
    if (std::strcmp(e->key, key) == 0) {
      e->data = data;
      return;
    }
  }
  HashMapEntry* e =
      static_cast<HashMapEntry*>(std::calloc(1, sizeof(HashMapEntry)));
  if (e == nullptr) return;
  e->hash = h;
  e->key = key;
  e->data = data;
  e->next = *head;
  *head = e;
  size++;
  if (size > threshold) resize();
}

// Returns the link that points at the entry for key (the chain head or a
// predecessor's next), or NULL when the key is absent.
static HashMapEntry** findLink(const HashMap* map, const char* key) {
  if (map->chainCount == 0) return nullptr;
  uint32_t h = hash_function(key);
  HashMapEntry** link = &map->chains[h & (map->chainCount - 1)];
  for (; *link != nullptr; link = &(*link)->next) {
    if (std::strcmp((*link)->key, key) == 0) return link;
  }
  return nullptr;
}

const void* HashMap::get(const char* key) const {
  HashMapEntry** link = findLink(this, key);
  return link == nullptr ? nullptr : (*link)->data;
}

bool HashMap::contains(const char* key) const {
  return findLink(this, key) != nullptr;
}

const void* HashMap::remove(const char* key, const char** removedKey) {
  HashMapEntry** link = findLink(this, key);
  if (link == nullptr) {
    if (removedKey != nullptr) *removedKey = nullptr;
    return nullptr;
  }
  HashMapEntry* e = *link;
  *link = e->next;
  const void* data = e->data;
  if (removedKey != nullptr) *removedKey = e->key;
  std::free(e);
  if (size > 0) size--;
  return data;
}

void HashMap::foreach (void (*fn)(const char* key, const void* data,
                                  void* user),
                       void* user) const {
  for (int i = 0; i < chainCount; i++) {
    for (HashMapEntry* e = chains[i]; e != nullptr; e = e->next) {
      fn(e->key, e->data, user);
    }
  }
}

// Moving each entry to the head of its new chain reverses the order of
// entries that stay together; callers rely on no order. Without memory for
// the larger array the map keeps its chains and only runs fuller.
void HashMap::resize() {
  if (chainCount == 0 || chainCount >= kMaxChains) return;
  int newCount = chainCount * 2;
  HashMapEntry** newChains =
      static_cast<HashMapEntry**>(std::calloc(newCount, sizeof *newChains));
  if (newChains == nullptr) return;
  for (int i = 0; i < chainCount; i++) {
    HashMapEntry* e = chains[i];
    while (e != nullptr) {
      HashMapEntry* next = e->next;
      HashMapEntry** head = &newChains[e->hash & (newCount - 1)];
      e->next = *head;
      *head = e;
      e = next;
    }
  }
  std::free(chains);
  chains = newChains;
  chainCount = newCount;
  threshold = thresholdFor(newCount);
}

void HashMap::clear() {
  for (int i = 0; i < chainCount; i++) {
    HashMapEntry* e = chains[i];
    while (e != nullptr) {
      HashMapEntry* next = e->next;
      std::free(e);
      e = next;
    }
    chains[i] = nullptr;
  }
  size = 0;
}

HashMapIterator HashMap::iterator() const { return HashMapIterator(this); }

void hashMapFreeKeyData(const char* key, const void* data, void* /*user*/) {
  std::free(const_cast<char*>(key));
  std::free(const_cast<void*>(data));
}

HashMapIterator::HashMapIterator(const HashMap* map)
    : map(map), chainIndex(-1), entry(nullptr) {}

HashMapIterator::~HashMapIterator() {}

bool HashMapIterator::hasNext() const {
  if (chainIndex >= map->chainCount) return false;
  if (entry != nullptr && entry->next != nullptr) return true;
  for (int i = chainIndex + 1; i < map->chainCount; i++) {
    if (map->chains[i] != nullptr) return true;
  }
  return false;
}

void HashMapIterator::next() {
  if (chainIndex >= map->chainCount) return;
  if (entry != nullptr) {
    entry = entry->next;
    if (entry != nullptr) return;
  }
  for (chainIndex++; chainIndex < map->chainCount; chainIndex++) {
    if (map->chains[chainIndex] != nullptr) {
      entry = map->chains[chainIndex];
      return;
    }
  }
}

// Before the first next(), or past the end, there is no current entry.
const char* HashMapIterator::getKey() const {
  return entry == nullptr ? nullptr : entry->key;
}

const void* HashMapIterator::getData() const {
  return entry == nullptr ? nullptr : entry->data;
}
