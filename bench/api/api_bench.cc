// GetTableSchema through the platform API client next to the same call made
// directly with grpc::GenericStub on one channel to the same platform-sim,
// sequentially and from 16 threads at once. Both send the same request with
// the same token and project header and decode the answer; the client adds
// discovery, instance choice, the token holder, the argument checks and the
// answer handling.

#include <benchmark/benchmark.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "api/client.h"
#include "platform/messages.pb.h"
#include "store/etcd/client.h"
#include "support/platform_sim.h"
#include "support/servers.h"

namespace {

using computed::util::Context;

// Setup starts etcd and the simulator, opens the client and keeps the token the client obtained,
// so both benchmarks reach the same server with one identity. Each benchmark thread borrows that
// single Setup through Shared() and loops over one blocking call, either RawGet or the client's
// GetTableSchema. main builds Setup before the runs, which keeps start-up and the first, slower
// call out of the timings.
constexpr char kProject[] = "p1";
constexpr char kModel[] = "m1";

struct Setup {
  computed::testing::EtcdServer etcd;
  // Declared after etcd because its options read etcd.endpoint(). Members are built in declaration
  // order and destroyed in reverse, so the simulator also goes away before etcd.
  computed::testing::PlatformSim sim{{.fixtures = PLATFORM_FIXTURES,
                                      .etcd_endpoint = etcd.endpoint(),
                                      .register_names = {"spm", "core"},
                                      .instance_id = "bench"}};
  std::shared_ptr<computed::store::etcd::Client> etcd_client;
  std::function<void()> close_etcd;
  std::shared_ptr<computed::api::Client> client;
  std::function<void()> close_client;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::GenericStub> stub;
  std::string token;

  Setup() {
    auto opened = computed::store::etcd::New(etcd.ClientConfig());
    if (!opened.ok()) throw std::runtime_error(opened.error().Text());
    std::tie(etcd_client, close_etcd) = *opened;

    computed::api::Config settings;
    settings.Type = "tenant";
    settings.AK = "test-ak";
    settings.SK = "test-sk";
    auto made = computed::api::NewClient(etcd_client, settings);
    if (!made.ok()) throw std::runtime_error(made.error().Text());
    std::tie(client, close_client) = *made;
    // Connected, with a token, before anything is timed.
    auto warm = client->GetTableSchema(Context::Background(), kProject, kModel);
    if (!warm.ok()) throw std::runtime_error(warm.error().Text());
    // The token is copied once here, so the raw calls carry the same credentials without paying
    // for the token holder on every iteration.
    auto held = client->Auth().Token(Context::Background());
    if (!held.ok()) throw std::runtime_error(held.error().Text());
    token = *held;

    channel = grpc::CreateChannel(sim.GrpcAddress(), grpc::InsecureChannelCredentials());
    stub = std::make_unique<grpc::GenericStub>(channel);
  }
  ~Setup() {
    // The client is closed before the etcd client it was built on. Both closers run in the
    // destructor body, while the server members are still alive.
    close_client();
    close_etcd();
  }

  // One raw call; the size of the answer's result.
  size_t RawGet() {
    grpc::ClientContext context;
    context.AddMetadata("x-request-project", kProject);
    context.AddMetadata("authorization", token);
    // finished.get() below has no timeout of its own, so this deadline is what bounds the wait.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    platform::GetOrDeleteRequest request;
    request.set_id(kModel);
    std::string serialized;
    request.SerializeToString(&serialized);
    grpc::Slice slice(serialized);
    grpc::ByteBuffer request_buffer(&slice, 1);
    grpc::ByteBuffer response_buffer;
    // UnaryCall returns at once and reports through the callback. The promise turns that into a
    // blocking call, which also keeps the context and both buffers on this stack frame alive until
    // gRPC has finished with them.
    std::promise<grpc::Status> done;
    auto finished = done.get_future();
    stub->UnaryCall(&context, "/core.TableSchemaService/Get", grpc::StubOptions(), &request_buffer, &response_buffer,
                    [&done](grpc::Status status) { done.set_value(std::move(status)); });
    if (!finished.get().ok()) throw std::runtime_error("raw call failed");
    // The answer may arrive in several slices, so they are joined into one string before parsing.
    std::vector<grpc::Slice> slices;
    (void)response_buffer.Dump(&slices);
    std::string answer;
    for (const auto& part : slices) answer.append(reinterpret_cast<const char*>(part.begin()), part.size());
    platform::Response response;
    // An OK gRPC status only covers the transport. The platform reports its own outcome in the
    // message's status field, so both are checked.
    if (!response.ParseFromString(answer) || !response.status()) throw std::runtime_error("raw call refused");
    return response.result().size();
  }
};

Setup& Shared() {
  // A function-local static is initialised once even when several threads arrive together, and is
  // destroyed at normal exit, which runs the closers.
  static Setup setup;
  return setup;
}

void BM_RawGenericStub(benchmark::State& state) {
  Setup& setup = Shared();
  size_t bytes = 0;
  for (auto _ : state) bytes += setup.RawGet();
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}

void BM_Client(benchmark::State& state) {
  Setup& setup = Shared();
  const Context ctx = Context::Background();
  size_t bytes = 0;
  for (auto _ : state) {
    auto answer = setup.client->GetTableSchema(ctx, kProject, kModel);
    if (!answer.ok()) {
      // SkipWithError doesn't leave the loop by itself, hence the return.
      state.SkipWithError(answer.error().Text().c_str());
      return;
    }
    bytes += answer->size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}

// Wall-clock time is used because a calling thread mostly sleeps until the answer arrives, and CPU
// time would hide that wait.
BENCHMARK(BM_RawGenericStub)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_Client)->UseRealTime()->Threads(1)->Threads(16);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Shared();  // servers up before the first run
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
