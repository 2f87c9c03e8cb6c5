// Printer: how the agent shows what happens, for a person or for a script.
//
// The agent calls one method per event, in the order the events happen;
// each call writes whole lines and flushes them, so that output stays in
// step with the provider's own output and survives a kill.
//
// Thread-safety: none; called from the agent's one thread.
#ifndef CPCI_AGENT_PRINTER_H_
#define CPCI_AGENT_PRINTER_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "Command.h"
#include "ProviderMessage.h"

// How a received response or task result relates to the agent's requests.
enum class Match {
  kNone,       // not an answer (registrations, events, provider requests...)
  kAnswer,     // answers a request sent by the scenario
  kLate,       // answers a request whose timeout had already passed
  kDuplicate,  // answers a request that was already answered
  kUnknownId,  // answers no request the agent sent
};

struct Summary {
  int requests = 0;    // data and task requests that needed an answer
  int answered = 0;    // ... answered in time
  int unanswered = 0;  // ... not answered in time
  std::vector<std::string> failures;
};

// What one bench command measured. Latencies run from sending a request to
// reading its answer.
struct BenchResult {
  std::string group;
  long long requests = 0;    // sent
  long long inflight = 1;    // most unanswered at a time, as asked
  long long answered = 0;    // in time; error answers included
  long long errors = 0;      // answers with an error code
  long long unanswered = 0;  // not answered in time
  double seconds = 0;        // from the first request sent to the end
  double rate = 0;           // answers per second
  bool hasLatency = false;   // false when no answer came
  double p50Ms = 0, p90Ms = 0, p99Ms = 0, maxMs = 0;
};

class Printer {
 public:
  virtual ~Printer() = default;

  virtual void listening(int port) = 0;
  virtual void providerStarted(pid_t pid,
                               const std::vector<std::string>& argv) = 0;
  virtual void connected() = 0;
  // A message was sent; `implicit` marks the shutdown the agent sends by
  // itself at the end of a scenario.
  virtual void sent(const Command& command, const std::string& xml,
                    bool implicit) = 0;
  virtual void received(const ProviderMessage& message, Match match) = 0;
  // Something worth knowing that is not a failure.
  virtual void note(const std::string& text) = 0;
  // Something went wrong; the run will end with a failure status.
  virtual void failure(const std::string& reason) = 0;
  // The provider closed the connection. `partialBytes` counts the bytes of
  // an unfinished message left behind.
  virtual void closed(size_t partialBytes) = 0;
  // The provider process ended with wait status `status`.
  virtual void exited(pid_t pid, int status, bool killedByAgent) = 0;
  virtual void summary(const Summary& summary) = 0;
  // A bench is under way: `answered` of `count` requests after `seconds`.
  // Called a few times a second while a long bench runs.
  virtual void benchProgress(const std::string& group, long long answered,
                             long long count, double seconds) = 0;
  // A bench command ended.
  virtual void benchResult(const BenchResult& result) = 0;
  // The check at `where` found the answer to data request `id` of `group`
  // as it asked: `what`, in the words of AnswerChecker::describe.
  virtual void checkPassed(const std::string& where, const std::string& id,
                           const std::optional<std::string>& group,
                           const std::string& what) = 0;
};

#endif  // CPCI_AGENT_PRINTER_H_
