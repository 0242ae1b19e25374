/*
 * Guards the bounded list of calls with one mutex; Entries returns a copy, so a reader can walk it
 * while Record goes on.
 */
#include "platform-sim/call_log.h"

namespace computed::platform_sim {

void CallLog::Record(json::Value entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
  if (entries_.size() > capacity_) entries_.pop_front();
}

json::Array CallLog::Entries() const {
  std::lock_guard lock(mutex_);
  return json::Array(entries_.begin(), entries_.end());
}

void CallLog::Reset() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace computed::platform_sim
