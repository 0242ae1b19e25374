#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "platform-sim/call_log.h"
#include "platform-sim/data_set.h"
#include "platform-sim/faults.h"
#include "platform-sim/tokens.h"

namespace computed::platform_sim {

// gRPC status codes the dispatcher answers with (numbers as on the wire).
inline constexpr int kGrpcInvalidArgument = 3;
inline constexpr int kGrpcUnimplemented = 12;
inline constexpr int kGrpcUnauthenticated = 16;

// What to answer to one call.
struct CallOutcome {
  std::chrono::milliseconds delay{0};  // wait before answering
  int grpc_code = 0;                   // not 0: fail the call with this status
  std::string grpc_message;
  std::string response;  // else this serialized answer message
};

using CallMetadata = std::map<std::string, std::string>;

// Serves one unary call from its method name, its metadata (keys lower
// case) and its serialized request; transport-free, so tests can drive it
// directly. Safe for concurrent use.
class Dispatcher {
 public:
  Dispatcher(DataSet& data, TokenIssuer& tokens, FaultTable& faults, CallLog& calls)
      : data_(data), tokens_(tokens), faults_(faults), calls_(calls) {}

  CallOutcome Handle(std::string_view method, const CallMetadata& metadata, std::string_view request);

  // The fault table, the call log and the token issuer, shared with the
  // HTTP side.
  FaultTable& faults() { return faults_; }
  CallLog& calls() { return calls_; }
  TokenIssuer& tokens() { return tokens_; }
  DataSet& data() { return data_; }

 private:
  CallOutcome HandleControl(std::string_view method, std::string_view request);

  DataSet& data_;
  TokenIssuer& tokens_;
  FaultTable& faults_;
  CallLog& calls_;
};

// The metadata a call entry shows: every key except those that begin with
// "grpc-" or ":".
CallMetadata VisibleMetadata(const CallMetadata& metadata);

}  // namespace computed::platform_sim
