/*
 * Holds waiting entries in arrival order and sorts out what to remember of those it cannot hold.
 * add(), when full, and setRoom(), when shrinking, both hand entries to letGo(), which drops what
 * is no fault and stores or counts the rest.
 */
#include "Inbox.h"

#include <algorithm>

void Inbox::setRoom(size_t room) {
  room_ = room;
  while (entries_.size() > room_) {
    letGo(std::move(entries_.back()));
    entries_.pop_back();
  }
}

bool Inbox::add(Entry entry) {
  Kept kept{arrived_++, std::move(entry)};
  if (entries_.size() >= room_) {
    letGo(std::move(kept));
    return false;
  }
  entries_.push_back(std::move(kept));
  return true;
}

Inbox::Entry Inbox::take() {
  Entry entry = std::move(entries_.front().entry);
  entries_.pop_front();
  if (room_ > 0) room_--;
  return entry;
}

void Inbox::letGo(Kept kept) {
  if (!kept.entry.fault) return;
  // A close is stored even when the named places are used up, and takes none of them.
  if (!kept.entry.close && namedFaults_ == kNamedFaults) {
    unnamedFaults_++;
    return;
  }
  if (!kept.entry.close) namedFaults_++;
  faults_.push_back(std::move(kept));
}

std::vector<Inbox::Entry> Inbox::faults() const {
  // Entries kept for an expect that never came are let go after newer
  // ones that found no room.
  std::vector<Kept> sorted = faults_;
  std::sort(sorted.begin(), sorted.end(),
            [](const Kept& a, const Kept& b) { return a.serial < b.serial; });
  std::vector<Entry> out;
  for (Kept& k : sorted) out.push_back(std::move(k.entry));
  return out;
}
