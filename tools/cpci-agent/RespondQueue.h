// RespondQueue: the provider's own data requests that a respond command of
// the scenario can still answer.
//
// A respond answers the request it names by id, or else the oldest one not
// responded to. Since the scenario is known in full, the queue keeps only
// requests that one of the responds left can reach: a request behind as
// many others as there are responds left never comes to the front, and
// the n-th request with one id is never reached by fewer than n responds.
// Those are let go (they have been shown), so a provider that sends
// request after request does not make the agent grow.
//
// Thread-safety: none; the agent has one thread.
#ifndef CPCI_AGENT_RESPONDQUEUE_H_
#define CPCI_AGENT_RESPONDQUEUE_H_

#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Command.h"
#include "ProviderMessage.h"

class RespondQueue {
 public:
  // What a respond needs of the request it answers.
  struct Pending {
    std::optional<std::string> id;
    std::optional<std::string> group;
    std::optional<std::string> subnode;
  };

  // `commands` is the whole scenario; its respond commands are the ones
  // the queue keeps requests for.
  explicit RespondQueue(const std::vector<Command>& commands);

  // A data request of the provider arrived.
  void add(const ProviderMessage& request);

  // For the next respond command of the scenario, which names `id` or
  // none: removes and returns the request with that id, or the oldest one;
  // nothing when there is none.
  std::optional<Pending> take(const std::optional<std::string>& id);

  size_t size() const { return pending_.size(); }

 private:
  bool reachable(const std::optional<std::string>& id) const;

  std::deque<Pending> pending_;
  size_t respondsLeft_ = 0;
  std::multiset<std::string> idsLeft_;  // named by the responds left
};

#endif  // CPCI_AGENT_RESPONDQUEUE_H_
