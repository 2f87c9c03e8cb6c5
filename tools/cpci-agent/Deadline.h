// Deadline: a point in time on the monotonic clock that a wait must not pass.
//
// Every wait of the agent takes one, so that no wait is ever unbounded.
//
// Thread-safety: a value type; copies may be used on any thread.
#ifndef CPCI_AGENT_DEADLINE_H_
#define CPCI_AGENT_DEADLINE_H_

#include <algorithm>
#include <chrono>

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // A deadline `seconds` from now; negative values mean now.
  static Deadline after(double seconds) {
    auto span = std::chrono::duration<double>(std::max(seconds, 0.0));
    return Deadline(Clock::now() +
                    std::chrono::duration_cast<Clock::duration>(span));
  }

  bool expired() const { return Clock::now() >= when_; }

  // Milliseconds left, rounded up so that a poll() with it does not wake
  // early; 0 once expired, at most `cap`.
  int remainingMs(int cap = 1 << 30) const {
    auto left = when_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, cap));
  }

  // The earlier of two deadlines.
  static Deadline earlier(const Deadline& a, const Deadline& b) {
    return a.when_ < b.when_ ? a : b;
  }

 private:
  explicit Deadline(Clock::time_point when) : when_(when) {}
  Clock::time_point when_;
};

#endif  // CPCI_AGENT_DEADLINE_H_
