// BenchRun: the bookkeeping of one bench command.
//
// A bench sends `count` data requests with the ids firstId, firstId + 1, ...
// in that order, never more than `inflight` of them unanswered at a time,
// and times each answer. Once a request has gone unanswered past its
// timeout, no further request is sent: a provider that has stopped
// answering would only make every later request wait out its timeout too.
//
// Everything here is constant time per request, so the agent's own work
// does not grow with the length of a bench.
//
// Thread-safety: none; used by the agent's one thread.
#ifndef CPCI_AGENT_BENCHRUN_H_
#define CPCI_AGENT_BENCHRUN_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Printer.h"

class BenchRun {
 public:
  using Clock = std::chrono::steady_clock;

  // `timeoutSeconds` is each request's own timeout. `count` >= 1,
  // `inflight` >= 1.
  BenchRun(const std::string& group, long long firstId, long long count,
           long long inflight, double timeoutSeconds);

  // Whether the next request may go out now.
  bool maySend() const;
  // The id of the next request to send.
  std::string nextId() const;
  // Records that the next request went out at `now`.
  void markSent(Clock::time_point now);
  // Sends nothing more (the request could not be sent, or the run was
  // stopped); requests already sent are still awaited.
  void stopSending() { stopped_ = true; }

  // Matches an answer to the request whose id is `id`, read at `now`:
  // kAnswer when it was waiting (its latency is recorded, and an error
  // answer counted), kLate the first time it comes after its timeout,
  // kDuplicate when that request had its answer already, kNone when `id`
  // is not one of this bench's requests.
  Match match(const std::string& id, bool error, Clock::time_point now);

  // Counts as unanswered every waiting request whose timeout has passed
  // at `now`; returns how many there were.
  long long expire(Clock::time_point now);
  // Counts every waiting request as unanswered (nothing more can arrive);
  // returns how many there were.
  long long abandon();

  // When the oldest waiting request times out; Clock::time_point::max()
  // when none waits.
  Clock::time_point nextDeadline() const;

  long long waiting() const { return waiting_; }
  // Requests answered or given up so far.
  long long settled() const { return answered_ + unanswered_; }
  long long count() const { return count_; }

  // The figures at `end`: latencies as nearest-rank percentiles of the
  // answers in time, rate as answers per second since the first request.
  BenchResult result(Clock::time_point end) const;

 private:
  enum State : uint8_t { kUnsent, kWaiting, kAnswered, kTimedOut, kLateSeen };

  // The index of the request with id text `id`, or -1.
  long long indexOf(const std::string& id) const;
  void advanceOldest();

  std::string group_;
  long long firstId_;
  long long count_;
  long long inflight_;
  Clock::duration timeout_;
  std::vector<State> states_;
  std::vector<Clock::time_point> sentAt_;
  std::vector<double> latenciesMs_;
  long long next_ = 0;    // index of the next request to send
  long long oldest_ = 0;  // no request below it is waiting
  long long waiting_ = 0;
  long long answered_ = 0;
  long long errors_ = 0;
  long long unanswered_ = 0;
  bool stopped_ = false;
  Clock::time_point first_;
};

#endif  // CPCI_AGENT_BENCHRUN_H_
