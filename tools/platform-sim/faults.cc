/*
 * Holds the injected failures in a mutex-guarded list and picks the one that applies to a call.
 * Set parses and checks a fault before storing it, and Take hands out copies while counting down
 * the stored original. The field tables give the JSON keys that Set understands.
 */
#include "platform-sim/faults.h"

#include <algorithm>

#include "util/format.h"

namespace computed::platform_sim {

const json::FieldTable<Refusal>& JsonFields(const Refusal*) {
  static const json::FieldTable<Refusal> table("Refusal", {
      json::Field<&Refusal::code>("code"),
      json::Field<&Refusal::info>("info"),
      json::Field<&Refusal::detail>("detail"),
  });
  return table;
}

const json::FieldTable<Fault>& JsonFields(const Fault*) {
  static const json::FieldTable<Fault> table("Fault", {
      json::Field<&Fault::method>("method"),
      json::Field<&Fault::project>("project"),
      json::Field<&Fault::refuse>("refuse"),
      json::Field<&Fault::grpcCode>("grpcCode"),
      json::Field<&Fault::grpcMessage>("grpcMessage"),
      json::Field<&Fault::delayMs>("delayMs"),
      json::Field<&Fault::times>("times"),
  });
  return table;
}

util::Status FaultTable::Set(std::string_view json) {
  Fault fault;
  if (auto status = json::Unmarshal(json, fault); !status.ok()) return util::Wrapf(status.error(), "fault: %w");
  if (fault.method.empty()) return util::Error("fault: \"method\" is empty (a method name or \"*\")");
  // The gRPC status codes run from 0 to 16; 0 means that the fault sets no status.
  if (fault.grpcCode < 0 || fault.grpcCode > 16) return util::Errorf("fault: grpcCode %d is no gRPC status", fault.grpcCode);
  if (fault.delayMs < 0 || fault.times < 0) return util::Error("fault: delayMs and times must not be negative");
  // Locked only after parsing and checking, so a bad payload leaves the table as it was and does
  // not hold up calls.
  std::lock_guard lock(mutex_);
  // Keeps at most one fault per method and project pair, so the first match in Take is the only
  // one. Replacing a fault also restarts its count.
  std::erase_if(faults_, [&](const Fault& f) { return f.method == fault.method && f.project == fault.project; });
  faults_.push_back(std::move(fault));
  return util::Ok();
}

void FaultTable::Clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::optional<Fault> FaultTable::Take(std::string_view method, std::string_view project) {
  std::lock_guard lock(mutex_);
  // The most specific fault first: the method over "*", then the project's
  // own over one for every project.
  auto it = faults_.end();
  for (std::string_view name : {method, std::string_view("*")}) {
    for (std::string_view scope : {project, std::string_view()}) {
      // Leaves just the inner loop; the outer one goes on, but the same test stops its next pass
      // before `it` can be overwritten.
      if (it != faults_.end()) break;
      it = std::find_if(faults_.begin(), faults_.end(),
                        [&](const Fault& f) { return f.method == name && f.project == scope; });
    }
  }
  if (it == faults_.end()) return std::nullopt;
  Fault fault = *it;
  // A count of 2 becomes 1 and then 0, when the fault is removed; one that starts at 0 is not
  // counted and stays. The copy above is needed because erase destroys the element.
  if (it->times > 0 && --it->times == 0) faults_.erase(it);
  return fault;
}

}  // namespace computed::platform_sim
