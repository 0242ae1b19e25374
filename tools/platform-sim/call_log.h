#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "json/value.h"

namespace computed::platform_sim {

// The calls received, in order, for the tests to inspect. Each entry is
//   {"method": ..., "metadata": {key: value}, "request": {...}}
// and, where the request has JSON payloads, "decoded": those payloads as
// JSON. Holds at most `capacity` entries, dropping the oldest.
class CallLog {
 public:
  explicit CallLog(size_t capacity) : capacity_(capacity) {}

  void Record(json::Value entry);
  json::Array Entries() const;
  void Reset();

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<json::Value> entries_;
};

}  // namespace computed::platform_sim
