/*
 * Keeps the provider's requests that later responds can answer. The constructor counts the
 * responds and the ids they name; add and take must then follow the run, because take uses up one
 * respond each time, even when it finds nothing.
 */
#include "RespondQueue.h"

#include <algorithm>

RespondQueue::RespondQueue(const std::vector<Command>& commands) {
  for (const Command& c : commands) {
    if (c.kind != CommandKind::kRespond) continue;
    respondsLeft_++;
    if (c.id) idsLeft_.insert(*c.id);
  }
}

bool RespondQueue::reachable(const std::optional<std::string>& id) const {
  if (pending_.size() < respondsLeft_) return true;
  // With two responds left and two requests waiting, a third is kept only if a remaining respond
  // names its id.
  if (!id || !idsLeft_.count(*id)) return false;
  size_t same = static_cast<size_t>(
      std::count_if(pending_.begin(), pending_.end(),
                    [&](const Pending& p) { return p.id == id; }));
  return same < respondsLeft_;
}

void RespondQueue::add(const ProviderMessage& request) {
  if (reachable(request.id))
    pending_.push_back(Pending{request.id, request.group, request.subnode});
}

std::optional<RespondQueue::Pending> RespondQueue::take(
    const std::optional<std::string>& id) {
  if (respondsLeft_ > 0) respondsLeft_--;
  if (id) {
    auto named = idsLeft_.find(*id);
    if (named != idsLeft_.end()) idsLeft_.erase(named);
  }
  auto pick = pending_.begin();
  if (id)
    while (pick != pending_.end() && pick->id != id) ++pick;
  if (pick == pending_.end()) return std::nullopt;
  Pending taken = std::move(*pick);
  pending_.erase(pick);
  return taken;
}
