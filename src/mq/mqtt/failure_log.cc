/*
 * Compares each failure with the last line logged and counts the repeats held back.
 */
#include "mq/mqtt/failure_log.h"

#include "util/format.h"

namespace computed::mq::mqtt {

std::optional<std::string> FailureLog::Note(const std::string& failure, Clock::time_point now) {
  if (last_ && *last_ == failure && now - last_at_ < interval_) {
    ++left_out_;
    return std::nullopt;
  }
  std::string line = left_out_ == 0 ? failure : util::Format("%s (%d more since the last line)", failure, left_out_);
  last_ = failure;
  last_at_ = now;
  left_out_ = 0;
  return line;
}

// last_at_ may stay stale, because Note reads it only while last_ is set.
void FailureLog::Reset() {
  last_.reset();
  left_out_ = 0;
}

}  // namespace computed::mq::mqtt
