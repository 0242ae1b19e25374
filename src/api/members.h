#pragma once

// The resource operations of the platform API client: one member per thing
// the service may ask of the platform, all defined from one table.
//
// (Contract placeholder: the members are declared here by the resource
// operations change; Client derives from Members.)

#include <string_view>

#include "api/backend.h"

namespace computed::api {

// The nine backends, in the client's order.
enum class Backend { kSpm, kCore, kFlow, kWarning, kDriver, kDataService, kFlowEngine, kReport, kLive };

class Members {
 public:
  virtual ~Members() = default;

 protected:
  // The backend client that serves `backend`.
  virtual BackendClient& BackendFor(Backend backend) = 0;
};

}  // namespace computed::api
