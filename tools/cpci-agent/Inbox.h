// Inbox: what the provider sent unasked, kept for the expect commands that
// can still take it.
//
// An expect looks only at what arrives after the command before it, and
// takes the oldest of that; so while the scenario runs the inbox keeps at
// most as many entries as there are expects ahead to take them (its room),
// and none while a command other than expect runs. What it does not keep
// is let go: it has been shown already, and only a fault among it (a
// message wrong in itself, or a close before the scenario ended) is
// remembered, for the final report. The first kNamedFaults faults are
// remembered by their labels, the rest only counted, so that the agent's
// memory does not grow with what a provider sends.
//
// Thread-safety: none; the agent has one thread.
#ifndef CPCI_AGENT_INBOX_H_
#define CPCI_AGENT_INBOX_H_

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ProviderMessage.h"

class Inbox {
 public:
  struct Entry {
    bool close = false;  // the provider closed the connection
    bool fault = false;  // fails the run unless an expect takes it
    MessageType type = MessageType::kMalformed;  // when not a close
    std::optional<std::string> group;
    std::string label;  // what it was, for messages
  };

  static constexpr size_t kNamedFaults = 100;

  // Keeps at most `room` entries from now on, letting go of the newest
  // beyond that; 0 lets go of everything.
  void setRoom(size_t room);
  // Keeps `entry` if there is room for it, else lets it go; true when kept.
  bool add(Entry entry);
  bool empty() const { return entries_.empty(); }
  // Removes and returns the oldest entry, which uses up one place of room.
  // The inbox must not be empty.
  Entry take();

  // The faults let go, in the order they arrived: at most kNamedFaults of
  // them besides a close.
  std::vector<Entry> faults() const;
  // How many more faults were let go than faults() names.
  size_t unnamedFaults() const { return unnamedFaults_; }

 private:
  struct Kept {
    size_t serial;  // order of arrival
    Entry entry;
  };
  void letGo(Kept kept);

  std::deque<Kept> entries_;
  size_t room_ = 0;
  size_t arrived_ = 0;
  std::vector<Kept> faults_;
  size_t namedFaults_ = 0;
  size_t unnamedFaults_ = 0;
};

#endif  // CPCI_AGENT_INBOX_H_
