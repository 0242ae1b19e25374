/*
 * Carries unary calls to a backend over generic gRPC stubs, with messages serialized here instead
 * of by generated code. ServiceClient builds the full method name and hands the call to a
 * Connection; GrpcConnection then takes a registry snapshot, picks an address, finds or creates
 * its channel, adds metadata and deadline, and blocks until the answer arrives. The mutex covers
 * just the channel bookkeeping, so calls do not wait for each other on the network. Failures come
 * back as error values, most of the transport ones worded by RpcErrorText.
 */
#include "api/connection.h"

#include <array>
#include <exception>
#include <future>
#include <utility>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "api/backend.h"
#include "api/grpc_context.h"
#include "util/format.h"

namespace computed::api {
namespace {

// Indexed by the numeric gRPC status code, so the order is fixed: 1 is Canceled, 13 Internal, 14
// Unavailable.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",       "Canceled",          "Unknown",          "InvalidArgument", "DeadlineExceeded", "NotFound",
    "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",    "OutOfRange",
    "Unimplemented", "Internal",       "Unavailable",      "DataLoss",        "Unauthenticated",
};

// The deadline of a call: its timeout, or the context's deadline if earlier.
std::chrono::system_clock::time_point CallDeadline(const util::Context& ctx, std::chrono::seconds timeout) {
  // The context keeps its deadline on its own clock while gRPC is given a system_clock time, so
  // only the remaining duration is carried across. With a 60 s timeout and 5 s left in the
  // context, the result is now + 5 s; a context deadline already past yields a time in the past.
  auto steady_now = util::Context::Clock::now();
  auto left = std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout);
  if (auto deadline = ctx.Deadline()) {
    auto ctx_left = std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline - steady_now);
    if (ctx_left < left) left = ctx_left;
  }
  return std::chrono::system_clock::now() + left;
}

class GrpcConnection : public Connection {
 public:
  explicit GrpcConnection(DialOptions options) : options_(std::move(options)) {}

  // Turns exceptions thrown on the calling thread into errors, which keeps the promise of the
  // interface that a call does not throw.
  util::Status Invoke(const util::Context& ctx, const std::string& method, const google::protobuf::Message& request,
                      google::protobuf::Message& response) override {
    try {
      return InvokeUnguarded(ctx, method, request, response);
    } catch (const std::exception& e) {
      return util::Errorf("grpc call %s failed: %s", method, e.what());
    } catch (...) {
      return util::Errorf("grpc call %s failed: unknown exception", method);
    }
  }

  // Drops the map's references only; a call that already copied its Channel keeps it until it
  // returns. Closing twice is harmless, and closed_ stops ChannelFor from opening channels again.
  util::Status Close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    channels_.clear();
    return util::Ok();
  }

  size_t OpenChannels() override {
    std::lock_guard lock(mutex_);
    return channels_.size();
  }

 private:
  // Copied out of the map as a pair, so a running call shares ownership of both.
  struct Channel {
    std::shared_ptr<grpc::Channel> channel;
    std::shared_ptr<grpc::GenericStub> stub;
  };

  // The channel of `address`, one of `instances`. A new snapshot of the
  // registry first releases the channels of instances that left it; a call
  // in flight keeps its own reference until it ends.
  util::Result<Channel> ChannelFor(const std::string& address, const std::shared_ptr<const Instances>& instances) {
    // Held across lookup and creation, so two simultaneous calls to a new address end up with one
    // channel.
    std::lock_guard lock(mutex_);
    if (closed_) return util::Error(RpcErrorText(1, "grpc: the client connection is closing"));
    // Snapshots are compared by pointer, not content. Since seen_ owns the last one, its address
    // cannot be reused by a newer snapshot while it is remembered.
    if (instances != seen_) {
      seen_ = instances;
      std::erase_if(channels_, [&](const auto& entry) { return !options_.balancer->Serves(*instances, entry.first); });
    }
    // operator[] inserts an empty slot for a new address. If creation fails, the slot is erased
    // again, so OpenChannels does not count it.
    auto& slot = channels_[address];
    if (!slot.channel) {
      slot.channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
      if (!slot.channel) {
        channels_.erase(address);
        return util::Errorf("grpc: cannot create a channel to %s", address);
      }
      slot.stub = std::make_shared<grpc::GenericStub>(slot.channel);
    }
    return slot;
  }

  util::Status InvokeUnguarded(const util::Context& ctx, const std::string& method,
                               const google::protobuf::Message& request, google::protobuf::Message& response) {
    if (auto err = ctx.Err()) return *err;
    // One snapshot serves both the pick and the channel clean-up, so the chosen address is judged
    // against the same set of instances it came from.
    auto instances = options_.balancer->Instances(ctx);
    if (!instances) return util::Error(RpcErrorText(14, instances.error().Text()));
    auto address = options_.balancer->PickFrom(ctx, **instances);
    if (!address) return util::Error(RpcErrorText(14, address.error().Text()));
    auto channel = ChannelFor(*address, *instances);
    if (!channel) return channel.error();

    grpc::ClientContext context;
    util::Metadata metadata = OutgoingMetadata(ctx);
    // Kept apart from the merged metadata so that a refusal reports just what the credential
    // attached. When the caller brought an authorization of its own, this stays empty and no held
    // token is dropped for it.
    util::Metadata added;
    if (options_.credential) {
      auto credential = options_.credential->GetRequestMetadata(ctx, method);
      if (!credential) return credential.error();
      added = std::move(*credential);
      // The credential's values overwrite outgoing ones with the same key; an empty
      // "authorization" from the caller is replaced this way.
      for (const auto& [key, value] : added) metadata[key] = value;
    }
    for (const auto& [key, value] : metadata) context.AddMetadata(key, value);
    context.set_deadline(CallDeadline(ctx, options_.timeout));

    std::string serialized;
    if (!request.SerializeToString(&serialized)) return util::Errorf("grpc: cannot encode %s", request.GetTypeName());
    grpc::Slice slice(serialized);
    grpc::ByteBuffer request_buffer(&slice, 1);
    grpc::ByteBuffer response_buffer;

    // UnaryCall reports through a callback, and waiting on the future makes the call synchronous.
    // The context, buffers and promise live in this stack frame and the call refers to them, so
    // the function must not return before the status is in.
    std::promise<grpc::Status> done;
    auto finished = done.get_future();
    channel->stub->UnaryCall(&context, method, grpc::StubOptions(), &request_buffer, &response_buffer,
                             [&done](grpc::Status status) { done.set_value(std::move(status)); });
    grpc::Status status = finished.get();
    // Tells the token holder about the refusal; the call itself is not repeated and still fails
    // below.
    if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED && options_.credential) {
      options_.credential->Refused(added);
    }
    if (!status.ok()) return util::Error(RpcErrorText(status.error_code(), status.error_message()));

    // The answer may arrive in several slices, which are joined because the parser wants one
    // contiguous string.
    std::vector<grpc::Slice> slices;
    if (!response_buffer.Dump(&slices).ok()) return util::Errorf("grpc: cannot read the answer of %s", method);
    std::string answer;
    for (const auto& part : slices) answer.append(reinterpret_cast<const char*>(part.begin()), part.size());
    if (!response.ParseFromString(answer)) {
      return util::Error(RpcErrorText(13, "grpc: error unmarshalling response: cannot parse " + response.GetTypeName()));
    }
    return util::Ok();
  }

  const DialOptions options_;
  std::mutex mutex_;  // guards channels_, seen_ and closed_
  std::map<std::string, Channel> channels_;
  std::shared_ptr<const Instances> seen_;  // the registry snapshot channels_ was last checked against
  bool closed_ = false;
};

}  // namespace

std::string RpcErrorText(int code, const std::string& message) {
  // The sign is tested before the cast, as a negative code would become a huge index. 14 gives
  // "Unavailable", while 17 lies past the table and gives "Code(17)".
  std::string name = code >= 0 && static_cast<size_t>(code) < kCodeNames.size() ? std::string(kCodeNames[code])
                                                                                 : "Code(" + std::to_string(code) + ")";
  return "rpc error: code = " + name + " desc = " + message;
}

// The picked address is discarded: it only proves that an instance is available. Channels are
// opened later, by the first call to each address.
util::Result<std::shared_ptr<Connection>> DialGrpc(const util::Context& ctx, DialOptions options) {
  try {
    if (!options.balancer) return util::Error("grpc: no instances to dial");
    // A dial that finds no instance to serve fails now instead of at the call.
    if (auto address = options.balancer->Pick(ctx); !address) return address.error();
    return std::shared_ptr<Connection>(std::make_shared<GrpcConnection>(std::move(options)));
  } catch (const std::exception& e) {
    return util::Errorf("grpc: %s", e.what());
  }
}

ServiceClient::ServiceClient(std::shared_ptr<Connection> connection, std::string service)
    : connection_(std::move(connection)), service_(std::move(service)) {}

util::Status ServiceClient::Call(const util::Context& ctx, std::string_view method,
                                 const google::protobuf::Message& request, google::protobuf::Message& response) const {
  if (!connection_) return util::Error("客户端是空");
  // "core.TableSchemaService" and "Query" become "/core.TableSchemaService/Query", the form in
  // which the credential compares its exempt methods.
  std::string full = "/" + service_ + "/" + std::string(method);
  return connection_->Invoke(ctx, full, request, response);
}

}  // namespace computed::api
