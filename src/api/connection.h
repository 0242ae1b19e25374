#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <google/protobuf/message.h>

#include "api/balancer.h"
#include "api/credential.h"
#include "util/context.h"
#include "util/result.h"

namespace computed::api {

// A backend's connection: unary calls by full method name.
class Connection {
 public:
  virtual ~Connection() = default;

  // Calls `method` ("/pkg.Service/Method"). Never throws: every failure,
  // a library exception included, is the error.
  virtual util::Status Invoke(const util::Context& ctx, const std::string& method,
                              const google::protobuf::Message& request, google::protobuf::Message& response) = 0;

  // Releases the connection; later calls fail.
  virtual util::Status Close() = 0;

  // The instance channels kept for reuse.
  virtual size_t OpenChannels() = 0;
};

// What a dial needs: where the instances come from and how calls go out.
struct DialOptions {
  std::shared_ptr<Balancer> balancer;
  std::shared_ptr<const CustomCredential> credential;  // adds the token to each call
  std::chrono::seconds timeout{60};                     // per-call deadline
};

// Connects to a backend over plain (non-TLS) gRPC: one channel per instance
// address, kept and reused while the instance is registered and released
// once it has left the registry (calls in flight on it finish first); each
// call goes to the next instance the balancer picks. Fails when no instance
// serves now.
util::Result<std::shared_ptr<Connection>> DialGrpc(const util::Context& ctx, DialOptions options);

// The text of a failed gRPC call: "rpc error: code = <Code> desc = <text>".
std::string RpcErrorText(int code, const std::string& message);

}  // namespace computed::api
