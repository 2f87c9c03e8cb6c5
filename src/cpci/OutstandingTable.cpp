// OutstandingTable (OutstandingTable.h): chained hashing over a table that
// doubles with the count, entries recycled through a free list.
#include "cpci/OutstandingTable.h"

#include <cstdlib>
#include <cstring>

#include "util/HashMap.h"

namespace {
constexpr uint32_t kFirstChains = 64;
}

OutstandingTable::OutstandingTable()
    : size(0),
      chains(static_cast<Entry**>(std::calloc(kFirstChains, sizeof(Entry*)))),
      chainCount(chains != nullptr ? kFirstChains : 0),
      freeEntries(nullptr),
      lastSerial(0) {}

OutstandingTable::~OutstandingTable() {
  for (uint32_t c = 0; c < chainCount; ++c) {
    while (chains[c] != nullptr) {
      Entry* e = chains[c];
      chains[c] = e->next;
      release(e);
    }
  }
  std::free(chains);
  while (freeEntries != nullptr) {
    Entry* e = freeEntries;
    freeEntries = e->next;
    std::free(e);
  }
}

// The link that points at the entry for `id`, or the NULL link that ends its
// chain. Only called with chains present.
OutstandingTable::Entry** OutstandingTable::find(const char* id,
                                                 uint32_t hash) const {
  Entry** link = &chains[hash & (chainCount - 1)];
  while (*link != nullptr &&
         ((*link)->hash != hash || std::strcmp((*link)->id, id) != 0))
    link = &(*link)->next;
  return link;
}

OutstandingTable::Entry* OutstandingTable::takeFree() {
  Entry* e = freeEntries;
  if (e != nullptr) {
    freeEntries = e->next;
    return e;
  }
  return static_cast<Entry*>(std::malloc(sizeof(Entry)));
}

// Puts `entry`, already out of its chain, on the free list.
void OutstandingTable::release(Entry* entry) {
  if (entry->id != entry->inlineId) std::free(entry->id);
  entry->next = freeEntries;
  freeEntries = entry;
}

// Doubles the chains when the table is fuller than one entry per chain, so
// chains stay short; when that memory cannot be had the chains only grow
// longer.
void OutstandingTable::grow() {
  uint32_t wanted = chainCount * 2;
  if (wanted == 0) return;
  Entry** grown = static_cast<Entry**>(std::calloc(wanted, sizeof(Entry*)));
  if (grown == nullptr) return;
  for (uint32_t c = 0; c < chainCount; ++c) {
    while (chains[c] != nullptr) {
      Entry* e = chains[c];
      chains[c] = e->next;
      Entry** head = &grown[e->hash & (wanted - 1)];
      e->next = *head;
      *head = e;
    }
  }
  std::free(chains);
  chains = grown;
  chainCount = wanted;
}

bool OutstandingTable::put(const char* id, const void* group, bool* replaced,
                           uint64_t* serial) {
  *replaced = false;
  if (chains == nullptr) return false;
  uint32_t hash = hash_function(id);
  Entry** link = find(id, hash);
  if (*link != nullptr) {
    Entry* e = *link;
    e->data = group != nullptr ? group : e->id;
    *replaced = true;
    if (serial != nullptr) *serial = e->serial;
    return true;
  }
  Entry* e = takeFree();
  if (e == nullptr) return false;
  size_t length = std::strlen(id);
  if (length < kInlineId) {
    e->id = e->inlineId;
  } else {
    e->id = static_cast<char*>(std::malloc(length + 1));
    if (e->id == nullptr) {
      e->id = e->inlineId;
      release(e);
      return false;
    }
  }
  std::memcpy(e->id, id, length + 1);
  e->hash = hash;
  e->serial = ++lastSerial;
  if (serial != nullptr) *serial = e->serial;
  e->data = group != nullptr ? group : e->id;
  e->next = nullptr;
  *link = e;
  ++size;
  if (static_cast<uint32_t>(size) > chainCount) grow();
  return true;
}

const void* OutstandingTable::get(const char* id, uint64_t* serial) const {
  if (chains == nullptr || id == nullptr) return nullptr;
  Entry* e = *find(id, hash_function(id));
  if (e == nullptr) return nullptr;
  if (serial != nullptr) *serial = e->serial;
  return e->data;
}

// Removes the entry for `id` when there is one and `matches` accepts its
// serial.
template <typename Match>
bool OutstandingTable::removeIf(const char* id, Match matches) {
  if (chains == nullptr || id == nullptr) return false;
  Entry** link = find(id, hash_function(id));
  Entry* e = *link;
  if (e == nullptr || !matches(e->serial)) return false;
  *link = e->next;
  release(e);
  --size;
  return true;
}

bool OutstandingTable::remove(const char* id) {
  return removeIf(id, [](uint64_t) { return true; });
}

bool OutstandingTable::take(const char* id, uint64_t serial) {
  return removeIf(id, [serial](uint64_t s) { return s == serial; });
}
