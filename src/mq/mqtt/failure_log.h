#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace computed::mq::mqtt {

// Decides which failures of a run of repeated ones (reconnection attempts)
// get a log line, so that an outage is always visible without flooding the
// log: the first failure, one whose text differs from the last line, and
// otherwise at most one per interval, which counts those left out.
class FailureLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FailureLog(Clock::duration interval) : interval_(interval) {}

  // The text to log for `failure` seen at `now`, or nothing.
  std::optional<std::string> Note(const std::string& failure, Clock::time_point now);
  // Ends the run (after a success): the next failure is logged at once.
  void Reset();

 private:
  Clock::duration interval_;
  std::optional<std::string> last_;  // the text of the last line
  Clock::time_point last_at_;
  int left_out_ = 0;
};

}  // namespace computed::mq::mqtt
