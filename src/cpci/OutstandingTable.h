// OutstandingTable: the request ids the agent is still waiting on, each with
// the group record of a data request or, for a task request, a mark of its
// own (the entry's id text, which no group record can equal).
//
// Each entry carries a serial number, unique for the table's life, so that
// a request can be told from a later one that reuses its id.
//
// The table owns its id texts. Entries that leave the table are kept for
// the next ids, with the id text inside the entry when it is short, so once
// the table has held as many entries as are outstanding at once, entering
// and removing ids allocates nothing.
//
// Thread-safety: none; the library guards the one table with
// outstandingReqHashLock.
#ifndef CPCI_CPCI_OUTSTANDINGTABLE_H_
#define CPCI_CPCI_OUTSTANDINGTABLE_H_

#include <cstddef>
#include <cstdint>

class OutstandingTable {
 public:
  OutstandingTable();
  ~OutstandingTable();
  OutstandingTable(const OutstandingTable&) = delete;
  OutstandingTable& operator=(const OutstandingTable&) = delete;

  // Enters `id` with `group`, or as a task request when `group` is NULL,
  // replacing an entry for the same id (*replaced tells whether there was
  // one; a replaced entry keeps its serial), and gives the entry's serial
  // in *serial when `serial` is not NULL. Returns false, with the table
  // unchanged, when there is no memory.
  bool put(const char* id, const void* group, bool* replaced,
           uint64_t* serial = nullptr);
  // The group record or task mark of `id`, or NULL when it is not entered;
  // the entry's serial goes to *serial when `serial` is not NULL.
  const void* get(const char* id, uint64_t* serial = nullptr) const;
  bool contains(const char* id) const { return get(id) != nullptr; }
  // Removes `id`; returns whether it was entered.
  bool remove(const char* id);
  // Removes `id` only while it is the entry with `serial`; returns whether
  // it was.
  bool take(const char* id, uint64_t serial);

  int size;  // entries in the table

 private:
  static constexpr size_t kInlineId = 40;
  struct Entry {
    Entry* next;
    uint32_t hash;
    const void* data;  // group record, or `id` for a task request
    uint64_t serial;
    char* id;  // `inlineId` or a heap copy
    char inlineId[kInlineId];
  };

  Entry** find(const char* id, uint32_t hash) const;
  Entry* takeFree();
  template <typename Match>
  bool removeIf(const char* id, Match matches);
  void release(Entry* entry);
  void grow();

  Entry** chains;
  uint32_t chainCount;  // a power of two
  Entry* freeEntries;   // left the table, kept for reuse
  uint64_t lastSerial;  // given to the newest entry; 0 is never given
};

#endif  // CPCI_CPCI_OUTSTANDINGTABLE_H_
