/*
 * Connects gRPC's callback API to the dispatcher. For each call the generic service creates a
 * UnaryReactor, which reads one message, has the dispatcher handle it and then answers, at once or
 * when an alarm fires. The reactor owns itself from creation until OnDone. Cancellation can arrive
 * while a delay is being set up, so those two paths share flags under a mutex.
 */
#include "platform-sim/grpc_server.h"

#include <chrono>
#include <mutex>

#include <grpcpp/alarm.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "util/format.h"

namespace computed::platform_sim {
namespace {

// A ByteBuffer may consist of several slices, so they are joined into one string. A failed dump
// gives an empty string.
std::string ToString(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

CallMetadata ReadMetadata(const grpc::GenericCallbackServerContext& context) {
  CallMetadata metadata;
  for (const auto& [key, value] : context.client_metadata()) {
    metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return metadata;
}

// One unary call: read the request, dispatch, (wait,) answer.
class UnaryReactor final : public grpc::ServerGenericBidiReactor {
 public:
  UnaryReactor(grpc::GenericCallbackServerContext* context, Dispatcher& dispatcher)
      : context_(context), dispatcher_(dispatcher) {
    // Nothing happens until a read is started; its completion calls OnReadDone.
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request message"));
      return;
    }
    outcome_ = dispatcher_.Handle(context_->method(), ReadMetadata(*context_), ToString(request_));
    if (outcome_.delay.count() <= 0) {
      Answer();
      return;
    }
    std::lock_guard lock(mutex_);
    // The call was cancelled before the alarm was set, so OnCancel had nothing to stop. Waiting
    // now would hold the reactor for the full delay.
    if (cancelled_) {
      Answer();
      return;
    }
    waiting_ = true;
    // The callback ignores its flag because a cancelled alarm must answer too: gRPC calls OnDone
    // only after the call has been finished. Setting the alarm under the lock means OnCancel sees
    // either no alarm or one it can cancel.
    alarm_.Set(std::chrono::system_clock::now() + outcome_.delay, [this](bool) { Answer(); });
  }

  // A cancelled call stops waiting: the alarm fires at once.
  void OnCancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (waiting_) alarm_.Cancel();
  }

  // Nothing to do, as StartWriteAndFinish has already joined the status to the write.
  void OnWriteDone(bool /*ok*/) override {}
  // The last callback gRPC makes on a reactor, so the object can delete itself here.
  void OnDone() override { delete this; }

 private:
  void Answer() {
    if (outcome_.grpc_code != 0) {
      Finish(grpc::Status(static_cast<grpc::StatusCode>(outcome_.grpc_code), outcome_.grpc_message));
      return;
    }
    grpc::Slice slice(outcome_.response);
    // Kept in a member because the buffer must outlive this function, until the write completes.
    response_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  grpc::GenericCallbackServerContext* context_;
  Dispatcher& dispatcher_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  CallOutcome outcome_;
  std::mutex mutex_;
  bool cancelled_ = false;
  bool waiting_ = false;
  grpc::Alarm alarm_;
};

}  // namespace

grpc::ServerGenericBidiReactor* GrpcServer::Service::CreateReactor(grpc::GenericCallbackServerContext* context) {
  return new UnaryReactor(context, dispatcher_);
}

util::Result<std::unique_ptr<GrpcServer>> GrpcServer::Start(const std::string& address, Dispatcher& dispatcher) {
  // The constructor is private, so std::make_unique cannot be used.
  std::unique_ptr<GrpcServer> server(new GrpcServer(dispatcher));
  grpc::ServerBuilder builder;
  // BuildAndStart fills in the port later, with the number chosen if the address asked for 0; it
  // stays 0 when binding fails.
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &server->port_);
  builder.RegisterCallbackGenericService(&server->service_);
  server->server_ = builder.BuildAndStart();
  if (server->server_ == nullptr || server->port_ == 0) return util::Errorf("cannot serve gRPC on %s", address);
  return server;
}

void GrpcServer::Shutdown(int grace_ms) {
  // Makes a second call harmless, such as the destructor's after an explicit Shutdown.
  if (server_ == nullptr) return;
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(grace_ms));
  server_->Wait();
  server_.reset();
}

GrpcServer::~GrpcServer() { Shutdown(0); }

}  // namespace computed::platform_sim
