#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "store/etcd/proto/rpc.grpc.pb.h"
#include "util/context.h"
#include "util/result.h"

namespace computed::store::etcd {

// The stubs of one endpoint's channel.
struct Endpoint {
  std::string target;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<etcdserverpb::KV::Stub> kv;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch;
  std::unique_ptr<etcdserverpb::Auth::Stub> auth;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease;
};

// The channels to the configured endpoints and the authentication token,
// shared by the client and its watchers. Calls go to the current endpoint; an
// unreachable endpoint hands over to the next one.
class Connection {
 public:
  // Connects to `config` within DialTimeout seconds (kDefaultDialTimeout
  // when not above 0), or until `ctx` ends, and authenticates with Username
  // and Password when a user is given.
  static util::Result<std::shared_ptr<Connection>> Open(const config::EtcdConfig& config,
                                                        const util::Context& ctx = util::Context::Background());
  static constexpr int64_t kDefaultDialTimeout = 5;  // seconds

  using Call = std::function<grpc::Status(grpc::ClientContext& context, Endpoint& endpoint)>;

  // Runs `call` with the deadline of `ctx` and the token. On an invalid or
  // expired token it authenticates again and repeats the call once; when the
  // endpoint is unreachable it repeats the call on each other endpoint.
  util::Status Invoke(const util::Context& ctx, const Call& call);

  // For streams: the current endpoint and the token to send with them.
  Endpoint& Current();
  void AddToken(grpc::ClientContext& context);
  // Reacts to the failure of a call or stream: authenticates again when the
  // token was refused, moves to the next endpoint when this one is
  // unreachable. An error only when authenticating failed.
  util::Status Recover(const grpc::Status& status, const Endpoint& endpoint, const std::string& token_used);
  std::string Token();

  // Later calls fail and the close listeners run (once); idempotent.
  void Close();
  bool closed() const { return closed_; }
  // `listener` runs when the connection closes (at once if it is closed);
  // the id removes it.
  uint64_t AddCloseListener(std::function<void()> listener);
  void RemoveCloseListener(uint64_t id);

 private:
  explicit Connection(const config::EtcdConfig& config) : username_(config.Username), password_(config.Password) {}
  util::Status WaitUntilConnected(int64_t dial_timeout_seconds, const util::Context& ctx);
  util::Status Authenticate(const std::string& stale_token);

  std::vector<Endpoint> endpoints_;
  std::string username_;
  std::string password_;
  std::mutex mutex_;  // guards current_ and token_
  size_t current_ = 0;
  std::string token_;
  std::atomic<bool> closed_ = false;
  std::mutex listeners_mutex_;
  uint64_t next_listener_ = 0;
  std::map<uint64_t, std::function<void()>> close_listeners_;
};

// The error of a failed gRPC call: etcd's own messages ("etcdserver: ...")
// as they are, others as "rpc error: code = <code> desc = <message>".
util::Error ErrorFromStatus(const grpc::Status& status);

}  // namespace computed::store::etcd
