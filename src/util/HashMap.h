// HashMap: a chained hash table from NUL-terminated text keys to untyped
// data pointers.
//
// The map stores the caller's key and data pointers without copying or
// freeing them. The chain count is a power of two (at least 32) and doubles
// when the size exceeds 0.75 entries per chain; the stored hash makes
// doubling a pass that never reads key texts.
//
// Thread-safety: none; a map shared between threads is guarded by its owner.
#ifndef CPCI_UTIL_HASHMAP_H_
#define CPCI_UTIL_HASHMAP_H_

#include <cstdint>

class HashMapIterator;

// The hash of the map's keys: Bernstein's, with bytes taken as signed
// whatever the platform's char, so that keys with bytes from 0x80 up land in
// the same chains everywhere. kHashSeed and hashStep are there for callers
// that hash a key while they scan it (the XML parser), so that the map finds
// their entries; hash_function also runs at compile time.
constexpr uint32_t kHashSeed = 5381;
constexpr uint32_t hashStep(uint32_t h, char c) {
  return h * 33 + static_cast<uint32_t>(
                      static_cast<int32_t>(static_cast<signed char>(c)));
}
constexpr uint32_t hash_function(const char* key) {
  uint32_t h = kHashSeed;
  for (const char* p = key; *p != 0; p++) h = hashStep(h, *p);
  return h;
}

struct HashMapEntry {
  HashMapEntry* next;
  uint32_t hash;
  const char* key;
  const void* data;
};

class HashMap {
 public:
  HashMap();  // 64 chains
  explicit HashMap(int initialCapacity);
  virtual ~HashMap();
  // A member-wise copy would share and free the entries twice.
  HashMap(const HashMap&) = delete;
  HashMap& operator=(const HashMap&) = delete;

  // Empties the map (releasing any entries) and gives it the smallest
  // power of two >= n, and >= 32, chains.
  void init(int n);
  // Stores data under key, or replaces the data of an equal key, which keeps
  // the key pointer it was first stored with. Doubles the chains when the
  // size passes the threshold.
  void put(const char* key, const void* data);
  // The data under key, or NULL (a stored NULL looks the same).
  const void* get(const char* key) const;
  // Removes key's entry and returns its data, or NULL when absent; the
  // stored key pointer (NULL when absent) goes to *removedKey if given.
  const void* remove(const char* key, const char** removedKey);
  bool contains(const char* key) const;
  // Calls fn for each entry in iteration order: chains in index order, each
  // from its head.
  void foreach (void (*fn)(const char* key, const void* data, void* user),
                void* user) const;
  void resize();  // doubles the chains; entries kept together reverse order
  void clear();   // frees the entries; the chains stay
  HashMapIterator iterator() const;

  int size;
  int chainCount;
  int threshold;
  HashMapEntry** chains;
};

// Frees `key` and then `data` (each when not NULL); a foreach callback for
// maps that own heap copies of both. `user` is ignored.
void hashMapFreeKeyData(const char* key, const void* data, void* user);

// Walks a map chain by chain. Valid while the map is not changed.
class HashMapIterator {
 public:
  explicit HashMapIterator(const HashMap* map);
  virtual ~HashMapIterator();
  bool hasNext() const;
  void next();
  const char* getKey() const;
  const void* getData() const;

  const HashMap* map;
  int chainIndex;
  HashMapEntry* entry;
};

#endif  // CPCI_UTIL_HASHMAP_H_
