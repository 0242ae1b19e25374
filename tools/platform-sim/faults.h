#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/fields.h"
#include "util/result.h"

namespace computed::platform_sim {

// The refusal a fault answers with: a Response with status false.
struct Refusal {
  int32_t code = 0;
  std::string info;
  std::string detail;
};

// A failure to inject, as given to SetFault:
//   {"method": "/core.TableSchemaService/Query" | "*", "project": "p1",
//    "refuse": {...}, "grpcCode": 14, "grpcMessage": "...", "delayMs": 200,
//    "times": 1}
struct Fault {
  std::string method;             // a full method name, or "*" for every call
  std::string project;            // only calls for this project; empty: any
  std::optional<Refusal> refuse;  // answer with this refusal
  int32_t grpcCode = 0;           // else fail with this gRPC status, when not 0
  std::string grpcMessage;
  int64_t delayMs = 0;  // wait this long before answering
  int64_t times = 0;    // how many calls it affects; 0: until cleared
};

const json::FieldTable<Refusal>& JsonFields(const Refusal*);
const json::FieldTable<Fault>& JsonFields(const Fault*);

// The faults in force. A fault for the exact method wins over "*", and for
// the same method a project's own over one for every project; setting
// a fault for a method and project replaces the one it had. Safe for
// concurrent use.
class FaultTable {
 public:
  util::Status Set(std::string_view json);
  void Clear();
  // The fault that applies to a call of `method` for `project`, counting the
  // call against its `times`.
  std::optional<Fault> Take(std::string_view method, std::string_view project);

 private:
  std::mutex mutex_;
  std::vector<Fault> faults_;
};

}  // namespace computed::platform_sim
