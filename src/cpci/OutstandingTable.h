// OutstandingTable: the request ids the agent is still waiting on, each with
// the group record of a data request or, for a task request, a mark of its
// own (the entry's id text, which no group record can equal).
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
  // one). Returns false, with the table unchanged, when there is no memory.
  bool put(const char* id, const void* group, bool* replaced);
  // The group record or task mark of `id`, or NULL when it is not entered.
  const void* get(const char* id) const;
  bool contains(const char* id) const { return get(id) != nullptr; }
  // Removes `id`; returns whether it was entered.
  bool remove(const char* id);

  int size;  // entries in the table

 private:
  static constexpr size_t kInlineId = 40;
  struct Entry {
    Entry* next;
    uint32_t hash;
    const void* data;  // group record, or `id` for a task request
    char* id;          // `inlineId` or a heap copy
    char inlineId[kInlineId];
  };

  Entry** find(const char* id, uint32_t hash) const;
  Entry* takeFree();
  void release(Entry* entry);
  void grow();

  Entry** chains;
  uint32_t chainCount;  // a power of two
  Entry* freeEntries;   // left the table, kept for reuse
};

#endif  // CPCI_CPCI_OUTSTANDINGTABLE_H_
