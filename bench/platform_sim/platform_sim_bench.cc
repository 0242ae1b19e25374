// The simulator's own work for one Get (token check, fault lookup, call log,
// record lookup, answer), in process without the network, next to the bare
// minimum any server does for the same call: decode the request and encode a
// Response carrying the same record. Sequential and 16 at once.
#include <benchmark/benchmark.h>

#include <memory>

#include "json/reader.h"
#include "platform-sim/dispatcher.h"
#include "platform/messages.pb.h"

namespace computed::platform_sim {
namespace {

struct Setup {
  Setup() {
    data = std::move(*DataSet::Load(PLATFORM_FIXTURES));
    dispatcher = std::make_unique<Dispatcher>(*data, tokens, faults, calls);
    token = tokens.Issue("ak", "sk")->accessToken;
    metadata = {{"authorization", token}, {"x-request-project", "p1"}, {"user-agent", "bench"}};
    platform::GetOrDeleteRequest get;
    get.set_id("m1");
    request = get.SerializeAsString();
    record = json::Marshal(*data->For("p1", "models").Get("m1")).value_or("");
  }
  std::unique_ptr<DataSet> data;
  TokenIssuer tokens{KeyPair{"ak", "sk"}, 3600};
  FaultTable faults;
  CallLog calls{100000};
  std::unique_ptr<Dispatcher> dispatcher;
  std::string token;
  CallMetadata metadata;
  std::string request;
  std::string record;
};

Setup& Shared() {
  static Setup setup;
  return setup;
}

void BM_DecodeEncodeOnly(benchmark::State& state) {
  Setup& setup = Shared();
  size_t bytes = 0;
  for (auto _ : state) {
    platform::GetOrDeleteRequest get;
    get.ParseFromString(setup.request);
    platform::Response response;
    response.set_status(true);
    response.set_result(setup.record);
    bytes += response.SerializeAsString().size() + get.id().size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}

void BM_DispatcherGet(benchmark::State& state) {
  Setup& setup = Shared();
  if (state.thread_index() == 0) setup.calls.Reset();
  size_t bytes = 0;
  for (auto _ : state) {
    bytes += setup.dispatcher->Handle("/core.TableSchemaService/Get", setup.metadata, setup.request).response.size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_DecodeEncodeOnly)->UseRealTime()->Threads(1)->Threads(16);
BENCHMARK(BM_DispatcherGet)->UseRealTime()->Threads(1)->Threads(16);

}  // namespace
}  // namespace computed::platform_sim

BENCHMARK_MAIN();
