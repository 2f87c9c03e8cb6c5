/*
 * Tracks each request of a load test by its index, moving it from unsent to waiting and then to
 * answered or timed out. The caller asks maySend(), sends with nextId(), then calls markSent(),
 * which advances the index; match() and expire() settle requests later. Times are passed in by the
 * caller, and oldest_ only moves forward, which keeps the search for timeouts cheap.
 */
#include "BenchRun.h"

#include <algorithm>

namespace {

// The nearest-rank percentile `p` (1 to 100) of the sorted, non-empty
// `sorted`: the smallest value that at least p percent of them do not
// exceed. Counted in whole numbers, so that no rounding moves the rank.
double percentile(const std::vector<double>& sorted, int p) {
  // Adding 99 rounds the division up: for p = 50 and 5 values, (250 + 99) / 100 is rank 3, the
  // middle one.
  size_t rank = (static_cast<size_t>(p) * sorted.size() + 99) / 100;
  return sorted[std::max<size_t>(rank, 1) - 1];
}

}  // namespace

BenchRun::BenchRun(const std::string& group, long long firstId, long long count,
                   long long inflight, double timeoutSeconds)
    : group_(group),
      firstId_(firstId),
      count_(count),
      inflight_(inflight),
      timeout_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(timeoutSeconds))),
      states_(static_cast<size_t>(count), kUnsent),
      sentAt_(static_cast<size_t>(count)) {
  latenciesMs_.reserve(static_cast<size_t>(count));
}

bool BenchRun::maySend() const {
  // A single timed-out request makes unanswered_ nonzero and so ends sending for good.
  return !stopped_ && unanswered_ == 0 && next_ < count_ &&
         waiting_ < inflight_;
}

std::string BenchRun::nextId() const {
  return std::to_string(firstId_ + next_);
}

void BenchRun::markSent(Clock::time_point now) {
  if (next_ == 0) first_ = now;
  size_t i = static_cast<size_t>(next_++);
  states_[i] = kWaiting;
  sentAt_[i] = now;
  ++waiting_;
}

long long BenchRun::indexOf(const std::string& id) const {
  // Only the decimal form the bench sent names one of its requests.
  if (id.empty() || id.size() > 18 || (id[0] == '0' && id.size() > 1))
    return -1;
  long long value = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  // At most 18 digits fit a long long without overflow. With firstId_ 5 and three requests sent,
  // "7" gives index 2 and "8" gives -1.
  long long index = value - firstId_;
  return index >= 0 && index < next_ ? index : -1;
}

Match BenchRun::match(const std::string& id, bool error,
                      Clock::time_point now) {
  long long index = indexOf(id);
  if (index < 0) return Match::kNone;
  State& state = states_[static_cast<size_t>(index)];
  switch (state) {
    case kWaiting:
      // The answer may be read before expire() has run, so it is run here to count this request,
      // and any older ones, as unanswered. Only then is the state changed to kLateSeen, which
      // makes a further answer a duplicate.
      if (now - sentAt_[static_cast<size_t>(index)] > timeout_) {
        expire(now);
        state = kLateSeen;
        return Match::kLate;
      }
      state = kAnswered;
      --waiting_;
      ++answered_;
      if (error) ++errors_;
      latenciesMs_.push_back(std::chrono::duration<double, std::milli>(
                                 now - sentAt_[static_cast<size_t>(index)])
                                 .count());
      advanceOldest();
      return Match::kAnswer;
    case kTimedOut:
      state = kLateSeen;
      return Match::kLate;
    default:
      return Match::kDuplicate;
  }
}

void BenchRun::advanceOldest() {
  while (oldest_ < next_ && states_[static_cast<size_t>(oldest_)] != kWaiting)
    ++oldest_;
}

long long BenchRun::expire(Clock::time_point now) {
  long long expired = 0;
  // All requests share one timeout and went out in order, so the oldest
  // waiting one is always the first to time out.
  while (oldest_ < next_) {
    size_t i = static_cast<size_t>(oldest_);
    if (states_[i] == kWaiting) {
      // An answer exactly at the timeout is still in time, as in match(); the two comparisons must
      // agree.
      if (now - sentAt_[i] <= timeout_) break;
      states_[i] = kTimedOut;
      --waiting_;
      ++unanswered_;
      ++expired;
    }
    ++oldest_;
  }
  return expired;
}

long long BenchRun::abandon() {
  long long abandoned = 0;
  for (long long i = oldest_; i < next_; ++i) {
    State& state = states_[static_cast<size_t>(i)];
    if (state != kWaiting) continue;
    // Marked as timed out, so an answer that still turns up is late, not a duplicate.
    state = kTimedOut;
    ++abandoned;
  }
  waiting_ = 0;
  unanswered_ += abandoned;
  oldest_ = next_;
  stopped_ = true;
  return abandoned;
}

BenchRun::Clock::time_point BenchRun::nextDeadline() const {
  for (long long i = oldest_; i < next_; ++i)
    if (states_[static_cast<size_t>(i)] == kWaiting)
      return sentAt_[static_cast<size_t>(i)] + timeout_;
  return Clock::time_point::max();
}

BenchResult BenchRun::result(Clock::time_point end) const {
  BenchResult r;
  r.group = group_;
  r.requests = next_;
  r.inflight = inflight_;
  r.answered = answered_;
  r.errors = errors_;
  r.unanswered = unanswered_;
  if (next_ > 0)
    r.seconds = std::chrono::duration<double>(end - first_).count();
  // Only answers in time count towards the rate: 90 of them in 3 seconds give 30, whatever was
  // sent. A zero duration is skipped to avoid dividing by it.
  if (r.seconds > 0) r.rate = static_cast<double>(answered_) / r.seconds;
  if (!latenciesMs_.empty()) {
    std::vector<double> sorted = latenciesMs_;
    std::sort(sorted.begin(), sorted.end());
    r.hasLatency = true;
    r.p50Ms = percentile(sorted, 50);
    r.p90Ms = percentile(sorted, 90);
    r.p99Ms = percentile(sorted, 99);
    r.maxMs = sorted.back();
  }
  return r;
}
