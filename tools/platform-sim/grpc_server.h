#pragma once

#include <memory>
#include <string>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>

#include "platform-sim/dispatcher.h"
#include "util/result.h"

namespace computed::platform_sim {

// The gRPC side: one generic service that takes every method and hands it
// to the dispatcher; answers wait out a fault's delay on a gRPC alarm, so a
// delayed call holds no thread.
class GrpcServer {
 public:
  // Listens on `address` ("127.0.0.1:0" picks a free port).
  static util::Result<std::unique_ptr<GrpcServer>> Start(const std::string& address, Dispatcher& dispatcher);
  ~GrpcServer();

  int port() const { return port_; }
  // Stops taking calls; calls in progress get `grace_ms` to finish.
  void Shutdown(int grace_ms);

 private:
  class Service : public grpc::CallbackGenericService {
   public:
    explicit Service(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

   private:
    Dispatcher& dispatcher_;
  };

  explicit GrpcServer(Dispatcher& dispatcher) : service_(dispatcher) {}

  Service service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace computed::platform_sim
