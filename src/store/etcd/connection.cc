/*
 * Keeps a gRPC channel with its stubs for each etcd endpoint and sends calls to the current one.
 * Open builds them, waits until one is connected and then fetches a token if a user is set. Invoke
 * runs a call and, after a failure worth retrying, has Recover switch the endpoint or renew the
 * token. Once Open has returned, mutex_ guards current_ and token_, while listeners_mutex_ guards
 * the close listeners and the moment of closing. The endpoint list no longer changes by then, so
 * references into it stay valid without a lock.
 */
#include "store/etcd/connection.h"

#include <chrono>

#include "store/etcd/endpoint.h"
#include "json/value.h"
#include "util/format.h"

namespace computed::store::etcd {
namespace {

// The longest wait on one endpoint per round. With three endpoints down a round takes about 150
// ms, and the context and the time limit are looked at once per round.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
// etcd refuses Authenticate this way when authentication is off; the client
// then goes on without a token.
constexpr std::string_view kAuthNotEnabled = "etcdserver: authentication is not enabled";

// The spellings are those of Go's gRPC library, such as "Canceled" with one l; ErrorFromStatus
// puts them into its text.
std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

std::shared_ptr<grpc::Channel> MakeChannel(const std::string& target) {
  grpc::ChannelArguments arguments;
  // -1 lifts gRPC's default limit on received messages, which a read of a large prefix could
  // exceed.
  arguments.SetMaxReceiveMessageSize(-1);
  // Come back quickly after an etcd restart.
  arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 2000);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments);
}

// How long a call waits for an unreachable etcd to come back when its
// context sets no deadline.
constexpr auto kDefaultCallTimeout = std::chrono::seconds(30);

// Carries over the time left, not the deadline itself, because the context has a clock of its own:
// a deadline three seconds away becomes the system time plus three seconds. Some limit is needed
// because Invoke waits for a channel to become ready and could otherwise wait without end. Invoke
// calls this for each try, so without a context deadline a retry gets a fresh 30 seconds.
void SetDeadline(grpc::ClientContext& context, const util::Context& ctx) {
  // gRPC deadlines are wall-clock times.
  auto remaining = std::chrono::duration_cast<std::chrono::system_clock::duration>(kDefaultCallTimeout);
  if (auto deadline = ctx.Deadline()) {
    remaining = std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline -
                                                                                util::Context::Clock::now());
  }
  context.set_deadline(std::chrono::system_clock::now() + remaining);
}

}  // namespace

// etcd's own errors keep their bare text, as in "etcdserver: requested lease not found", so they
// read the same whatever their code. Others become, for example, "rpc error: code = Unavailable
// desc = ...".
util::Error ErrorFromStatus(const grpc::Status& status) {
  const std::string& message = status.error_message();
  if (message.starts_with("etcdserver: ")) return util::Error(message);
  return util::Errorf("rpc error: code = %s desc = %s", CodeName(status.error_code()), message);
}

util::Result<std::shared_ptr<Connection>> Connection::Open(const config::EtcdConfig& config,
                                                           const util::Context& ctx) {
  if (config.Endpoints.empty()) return util::Error("etcdclient: no available endpoints");
  std::shared_ptr<Connection> connection(new Connection(config));
  for (const auto& endpoint : config.Endpoints) {
    // One malformed endpoint fails the whole Open, before a connection is attempted, even if the
    // others are usable.
    auto target = GrpcTarget(endpoint);
    if (!target) return target.error();
    auto channel = MakeChannel(*target);
    connection->endpoints_.push_back({.target = *target,
                                      .channel = channel,
                                      .kv = etcdserverpb::KV::NewStub(channel),
                                      .watch = etcdserverpb::Watch::NewStub(channel),
                                      .auth = etcdserverpb::Auth::NewStub(channel),
                                      .lease = etcdserverpb::Lease::NewStub(channel)});
  }
  // Never without a limit: an unreachable etcd must end start-up.
  int64_t dial_timeout = config.DialTimeout > 0 ? config.DialTimeout : kDefaultDialTimeout;
  // Comes before Authenticate, which starts at the endpoint this found ready.
  if (auto status = connection->WaitUntilConnected(dial_timeout, ctx); !status) return status.error();
  if (!connection->username_.empty()) {
    if (auto status = connection->Authenticate(""); !status) return status.error();
  }
  return connection;
}

util::Status Connection::WaitUntilConnected(int64_t dial_timeout_seconds, const util::Context& ctx) {
  using Clock = std::chrono::steady_clock;
  // A steady clock, so that a change of the system time does not move the limit.
  const auto deadline = Clock::now() + std::chrono::seconds(dial_timeout_seconds);
  while (true) {
    if (auto error = ctx.Err()) return *error;
    for (size_t i = 0; i < endpoints_.size(); ++i) {
      auto& channel = *endpoints_[i].channel;
      auto state = channel.GetState(/*try_to_connect=*/true);
      // Waiting on a state change is what drives the connection attempt.
      if (state != GRPC_CHANNEL_READY) {
        channel.WaitForStateChange(state, std::chrono::system_clock::now() + kPollInterval);
        state = channel.GetState(/*try_to_connect=*/true);
      }
      if (state == GRPC_CHANNEL_READY) {
        // Set without the mutex: Open has not handed the connection out yet, so no other thread
        // can see it. The first ready endpoint in configured order wins.
        current_ = i;
        return util::Ok();
      }
    }
    // Checked after a full round, so each endpoint is tried at least once, however short the
    // limit.
    if (Clock::now() >= deadline) {
      std::vector<std::string> targets;
      for (const auto& endpoint : endpoints_) targets.push_back(endpoint.target);
      return util::Errorf("etcd: no endpoint of %v answered within %d seconds: context deadline exceeded",
                          json::Value(json::Array(targets.begin(), targets.end())), dial_timeout_seconds);
    }
  }
}

// The caller passes the token that was refused. If ten calls fail with token A, the first to get
// the lock fetches B; the others then find B in place of A and return without asking etcd. The
// lock is held during the request, so Token and Current wait for the outcome.
util::Status Connection::Authenticate(const std::string& stale_token) {
  std::lock_guard lock(mutex_);
  if (token_ != stale_token) return util::Ok();  // another call renewed it already
  etcdserverpb::AuthenticateRequest request;
  request.set_name(username_);
  request.set_password(password_);
  etcdserverpb::AuthenticateResponse response;
  grpc::Status status;
  for (size_t tried = 0; tried < endpoints_.size(); ++tried) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    status = endpoints_[current_].auth->Authenticate(&context, request, &response);
    // Another endpoint is tried just when this one cannot be reached; a refused password would be
    // refused by the others as well.
    if (status.error_code() != grpc::StatusCode::UNAVAILABLE) break;
    current_ = (current_ + 1) % endpoints_.size();
  }
  if (!status.ok()) {
    if (status.error_message() == kAuthNotEnabled) {
      token_.clear();
      return util::Ok();
    }
    return ErrorFromStatus(status);
  }
  token_ = response.token();
  return util::Ok();
}

// Passes over channels in transient failure, at most once round the list. If they are all failing
// it ends on the endpoint it began with, and the call waits there for the channel to recover.
Endpoint& Connection::Current() {
  std::lock_guard lock(mutex_);
  // Leave an endpoint that is failing for one that may answer.
  for (size_t tried = 0; tried < endpoints_.size(); ++tried) {
    if (endpoints_[current_].channel->GetState(/*try_to_connect=*/true) != GRPC_CHANNEL_TRANSIENT_FAILURE) break;
    current_ = (current_ + 1) % endpoints_.size();
  }
  return endpoints_[current_];
}

std::string Connection::Token() {
  std::lock_guard lock(mutex_);
  return token_;
}

void Connection::AddToken(grpc::ClientContext& context) {
  std::string token = Token();
  if (!token.empty()) context.AddMetadata("token", token);
}

util::Status Connection::Recover(const grpc::Status& status, const Endpoint& endpoint, const std::string& token_used) {
  if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
    std::lock_guard lock(mutex_);
    // Moves on only if the failed endpoint is still current. When two calls fail on endpoint 0
    // together, the first switches to 1 and the second leaves that alone; otherwise endpoint 1
    // would be skipped untried.
    if (&endpoints_[current_] == &endpoint) current_ = (current_ + 1) % endpoints_.size();
    return util::Ok();
  }
  if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && !username_.empty()) {
    return Authenticate(token_used);
  }
  return util::Ok();
}

void Connection::Close() {
  std::map<uint64_t, std::function<void()>> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    // The exchange lets just the first Close go on, so a listener is not run twice.
    if (closed_.exchange(true)) return;
    listeners.swap(close_listeners_);
  }
  // Run after the lock is released, so a listener may call RemoveCloseListener without deadlock.
  for (auto& [id, listener] : listeners) listener();
}

uint64_t Connection::AddCloseListener(std::function<void()> listener) {
  {
    std::lock_guard lock(listeners_mutex_);
    // Tested under the lock Close takes, so a listener is either stored before Close collects them
    // or called below, on the caller's thread. None is lost in between.
    if (!closed_) {
      close_listeners_.emplace(++next_listener_, std::move(listener));
      return next_listener_;
    }
  }
  listener();
  return 0;
}

// An unknown id is ignored. Once Close has taken the listeners, removal has no effect and the
// listener may still be running.
void Connection::RemoveCloseListener(uint64_t id) {
  std::lock_guard lock(listeners_mutex_);
  close_listeners_.erase(id);
}

util::Status Connection::Invoke(const util::Context& ctx, const Call& call) {
  if (closed_) return util::Error("etcd: client is closed");
  bool renewed = false;
  // Counts unreachable tries, so that a call gives up once it has failed that way as often as
  // there are endpoints. With three, the first two failures are retried and the third is returned.
  size_t unreachable = 0;
  while (true) {
    if (auto err = ctx.Err()) return *err;
    // A new context for each try, because gRPC does not allow one to be used for a second call.
    grpc::ClientContext context;
    SetDeadline(context, ctx);
    // Like etcd's own clients: wait for a reconnecting channel rather than
    // fail at once (waiting is also what drives the reconnection).
    context.set_wait_for_ready(true);
    // Kept in a local, where AddToken would not expose it, because Recover must know which token
    // this try used.
    std::string token = Token();
    if (!token.empty()) context.AddMetadata("token", token);
    Endpoint& endpoint = Current();
    grpc::Status status = call(context, endpoint);
    if (status.ok()) return util::Ok();

    bool retry = false;
    if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && !username_.empty() && !renewed) {
      // One renewal per call: if the new token is refused too, the error goes to the caller and
      // the loop ends.
      renewed = true;
      retry = true;
    } else if (status.error_code() == grpc::StatusCode::UNAVAILABLE && ++unreachable < endpoints_.size()) {
      retry = true;
    }
    if (!retry) return ErrorFromStatus(status);
    if (auto recovered = Recover(status, endpoint, token); !recovered) return recovered.error();
  }
}

}  // namespace computed::store::etcd
