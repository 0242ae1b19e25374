// The platform API client against a real etcd and real platform-sim
// processes: remote configuration, discovery, filtering, first-use dials,
// tokens, registry changes and failing calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/grpc_context.h"
#include "api/registry.h"
#include "json/reader.h"
#include "json/response_error.h"
#include "json/writer.h"
#include "platform/messages.pb.h"
#include "store/etcd/client.h"
#include "support/platform_sim.h"
#include "support/servers.h"

namespace computed::api {
namespace {

using namespace std::chrono_literals;
using computed::testing::PlatformSim;
using computed::testing::PlatformSimOptions;

// Drives the platform API client end to end, with a private etcd server and simulator processes
// that register themselves there. A test first writes configuration or starts simulators, then
// calls Connect, which merges the settings and keeps the client, and then issues calls through the
// client's backends. The evidence comes mostly from the simulators' call logs: token fetches and
// queries are counted by method name, and their metadata is compared. Faults injected into a
// simulator, a movable clock, and stopping or restarting the servers produce the failures. Each
// Connect overwrites the stored cleanup, so a test that connects repeatedly must run the old one
// first.
class ApiClientTest : public ::testing::Test {
 protected:
  // The skip and the assertions return from here early and keep the test body from running, but
  // TearDown still runs. Members may then be unset, which is why TearDown tests the two functions
  // before calling them.
  void SetUp() override {
    if (!computed::testing::HasProgram("etcd")) GTEST_SKIP() << "etcd is not installed";
    etcd_server_ = std::make_unique<computed::testing::EtcdServer>();
    auto client = store::etcd::New(etcd_server_->ClientConfig());
    ASSERT_TRUE(client.ok()) << client.error().Text();
    etcd_ = client->first;
    close_etcd_ = client->second;
  }

  // The order runs from user to provider: the client is closed while the simulators and etcd are
  // still there, the simulators go while etcd can still take the removal of their keys, and only
  // then is the etcd client closed. The etcd server itself goes last, when the members are
  // destroyed.
  void TearDown() override {
    if (cleanup_) cleanup_();
    client_.reset();
    sims_.clear();
    if (close_etcd_) close_etcd_();
  }

  // The returned reference stays valid when further simulators are started, because the vector
  // holds pointers and growing it moves only those. It ends with sims_.clear().
  PlatformSim& StartSim(std::vector<std::string> names, std::string id, std::map<std::string, std::string> metadata = {},
                        int token_ttl = 3600) {
    sims_.push_back(std::make_unique<PlatformSim>(PlatformSimOptions{.fixtures = PLATFORM_FIXTURES,
                                                                      .etcd_endpoint = etcd_server_->endpoint(),
                                                                      .register_names = std::move(names),
                                                                      .instance_id = std::move(id),
                                                                      .metadata = std::move(metadata),
                                                                      .token_ttl = token_ttl}));
    return *sims_.back();
  }

  // A key pair with tenant type and a timeout in seconds; tests change single fields of the copy
  // they get.
  static Config TenantSettings() {
    Config settings;
    settings.Type = "tenant";
    settings.AK = "test-ak";
    settings.SK = "test-sk";
    settings.Timeout = 5;
    return settings;
  }

  // A failed connection is thrown as well as recorded, since there is no client to return a
  // reference to; the exception ends the test instead of letting it go on with a null client_.
  Client& Connect(Config settings, UnixClock clock = SystemUnixSeconds) {
    auto made = NewClient(etcd_, std::move(settings), store_, std::move(clock));
    EXPECT_TRUE(made.ok()) << made.error().Text();
    if (!made.ok()) throw std::runtime_error(made.error().Text());
    client_ = made->first;
    cleanup_ = made->second;
    return *client_;
  }

  // Queries the models of project p1 through the core backend.
  util::Status QueryModels(const util::Context& ctx = util::Context::Background()) {
    // The first use of a backend looks it up and dials it, so a discovery or dial failure comes
    // out here, before any request is built.
    auto stub = client_->CoreClient->GetTableSchemaServiceClient();
    if (!stub) return stub.error();
    platform::QueryRequest request;
    request.set_query("{}");
    platform::Response response;
    auto status = (*stub)->Call(GetGrpcContext(ctx, {{"x-request-project", "p1"}}), "Query", request, response);
    if (!status) return status;
    // A call that succeeds as gRPC can still carry a refusal in its response. It is turned into an
    // error here, so callers see one kind of failure for both.
    if (!response.status()) return util::Errorf("refused: %s", response.info());
    return util::Ok();
  }

  // Returns the recorded calls of one method in the log's order. gRPC calls are named by their
  // path, such as "/core.AppService/GetToken", and HTTP calls by verb and path, such as "GET
  // /core/t/schema". The entries are copies, so they outlive a later ResetCalls.
  static std::vector<json::Value> CallsOf(PlatformSim& sim, std::string_view method) {
    std::vector<json::Value> found;
    // Held in a local so that the array walked below lives as long as the loop.
    json::Value calls = sim.Calls();
    for (const auto& call : calls.as_array()) {
      const json::Value* name = call.Find("method");
      if (name != nullptr && name->is_string() && name->as_string() == method) found.push_back(call);
    }
    return found;
  }

  // A missing key, a missing metadata object and a value that is not a string all give "", so
  // comparing with "" checks that nothing usable was sent.
  static std::string MetadataOf(const json::Value& call, std::string_view key) {
    const json::Value* metadata = call.Find("metadata");
    const json::Value* value = metadata != nullptr ? metadata->Find(key) : nullptr;
    return value != nullptr && value->is_string() ? value->as_string() : "";
  }

  void Put(std::string_view key, std::string_view value) {
    // A failed assertion returns from this helper only: the test is marked as failed but its body
    // goes on.
    ASSERT_TRUE(etcd_->Put(util::Context::Background(), key, value).ok());
  }

  // Declared first and so destroyed last, after everything that talks to the server.
  std::unique_ptr<computed::testing::EtcdServer> etcd_server_;
  std::shared_ptr<store::etcd::Client> etcd_;
  std::function<void()> close_etcd_;
  // Filled while connecting with the sections of the remote configuration, including those the API
  // client has no use for itself, such as "Elsewhere".
  config::SettingsStore store_;
  std::vector<std::unique_ptr<PlatformSim>> sims_;
  std::shared_ptr<Client> client_;
  std::function<void()> cleanup_;
};

TEST_F(ApiClientTest, RemoteConfigurationUnderTheDefaultPrefixCompletesTheSettings) {
  Put("/tessra/config/pro.json",
      R"({"App":{"API":{"ak":"test-ak","sk":"test-sk","type":"tenant","projectId":"p1","timeout":7,)"
      R"("metadata":{"zone":"a"}}},"Elsewhere":{"x":1}})");
  // Lies outside the default prefix. Were it read too, the "Elsewhere" section checked below would
  // hold "y" as well as "x".
  Put("/other/config.json", R"({"Elsewhere":{"y":2}})");
  StartSim({"spm", "core"}, "sim-1", {{"zone", "a"}});

  Config local;
  // An empty local key leaves room for the remote one, whereas the project id set next is replaced
  // although it is not empty.
  local.AK = "";
  local.ProjectId = "local";
  Client& client = Connect(local);

  // The setting ends up as the full key that was read, not the prefix it was searched under.
  EXPECT_EQ(client.Settings().EtcdConfig, "/tessra/config/pro.json");
  EXPECT_EQ(client.Settings().AK, "test-ak");
  EXPECT_EQ(client.Settings().Type, "tenant");
  EXPECT_EQ(client.Settings().ProjectId, "p1");
  EXPECT_EQ(client.Settings().Timeout, 7u);
  EXPECT_EQ(json::Marshal(json::Value(store_.Section("Elsewhere"))).value(), R"({"x":1})");
  // The remote settings are enough to reach the platform.
  EXPECT_TRUE(QueryModels().ok());
}

TEST_F(ApiClientTest, LocalSettingsOutrankTheRemoteOnesExceptProjectAndPrefix) {
  // Every field here competes with a local value. The key and the timeout stay local, while the
  // project id and the configuration prefix are taken from this document.
  Put("/custom/api.json", R"({"App":{"API":{"ak":"remote-ak","projectId":"remote-p","etcdConfig":"/remote"}}})");
  Config local = TenantSettings();
  // A prefix, not a key: it matches /custom/api.json.
  local.EtcdConfig = "/custom/";
  local.ProjectId = "local-p";
  Client& client = Connect(local);
  EXPECT_EQ(client.Settings().AK, "test-ak");
  EXPECT_EQ(client.Settings().ProjectId, "remote-p");
  EXPECT_EQ(client.Settings().EtcdConfig, "/remote");
  EXPECT_EQ(client.Settings().Timeout, 5u);
}

TEST_F(ApiClientTest, ZeroTimeoutBecomesTwoMinutes) {
  Config settings = TenantSettings();
  // Zero stands for "not set" and is replaced by 120 seconds, rather than giving calls no time at
  // all.
  settings.Timeout = 0;
  EXPECT_EQ(Connect(settings).Settings().Timeout, 120u);
}

TEST_F(ApiClientTest, TokenRoutesByKeyType) {
  PlatformSim& sim = StartSim({"spm", "core"}, "sim-1");
  struct Case {
    const char* type;
    const char* token_method;
    const char* project_header;
  };
  // Tenant keys get their token from spm and send no project, even though ProjectId is set below;
  // project keys get theirs from core and must name the project.
  const Case cases[] = {
      {"tenant", "/spm.UserService/GetToken", ""},
      {"project", "/core.AppService/GetToken", "p9"},
  };
  for (const auto& c : cases) {
    // One simulator serves both cases, so its log is emptied to make the counts of one below hold
    // for the current case alone.
    sim.ResetCalls();
    Config settings = TenantSettings();
    settings.Type = c.type;
    settings.ProjectId = "p9";
    Connect(settings);
    ASSERT_TRUE(QueryModels().ok()) << c.type;

    auto token_calls = CallsOf(sim, c.token_method);
    ASSERT_EQ(token_calls.size(), 1u) << c.type;
    EXPECT_EQ(MetadataOf(token_calls[0], "x-request-project"), c.project_header) << c.type;
    // The token request itself must go out without a token; needing one to fetch one would never
    // end.
    EXPECT_EQ(MetadataOf(token_calls[0], "authorization"), "") << c.type;
    auto queries = CallsOf(sim, "/core.TableSchemaService/Query");
    ASSERT_EQ(queries.size(), 1u) << c.type;
    EXPECT_FALSE(MetadataOf(queries[0], "authorization").empty()) << c.type;
    // The token is sent bare, without the "Bearer" scheme in front.
    EXPECT_FALSE(MetadataOf(queries[0], "authorization").starts_with("Bearer")) << c.type;
    // Run now, because the next Connect would overwrite it, and then cleared so that TearDown does
    // not run it a second time.
    cleanup_();
    cleanup_ = nullptr;
  }
}

TEST_F(ApiClientTest, UnknownKeyTypeFailsEveryAuthenticatedCall) {
  PlatformSim& sim = StartSim({"spm", "core"}, "sim-1");
  Config settings = TenantSettings();
  settings.Type = "user";
  Connect(settings);
  // The second round shows that the failure is repeated, not just reported on first use.
  for (int i = 0; i < 2; ++i) {
    auto status = QueryModels();
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().Text().find("未知ak、sk类型"), std::string::npos) << status.error().Text();
  }
  // The calls fail while getting a token, so no query ever leaves the client.
  EXPECT_TRUE(CallsOf(sim, "/core.TableSchemaService/Query").empty());
}

TEST_F(ApiClientTest, ServicesEntryFiltersOnlyItsBackend) {
  PlatformSim& zone_a = StartSim({"spm", "core"}, "sim-a", {{"zone", "a"}});
  PlatformSim& zone_b = StartSim({"spm", "core"}, "sim-b", {{"zone", "b"}});
  Config settings = TenantSettings();
  settings.Metadata = {{"zone", "a"}};
  // Replaces the filter for core alone; spm, which has no entry, keeps the global zone a.
  settings.Services["core"].Metadata = {{"zone", "b"}};
  Connect(settings);
  // The token comes from zone a's spm, which zone b does not know: the calls
  // are refused there, but they reach it.
  for (int i = 0; i < 4; ++i) (void)QueryModels();

  EXPECT_EQ(CallsOf(zone_b, "/core.TableSchemaService/Query").size(), 4u);
  EXPECT_TRUE(CallsOf(zone_a, "/core.TableSchemaService/Query").empty());
  // The token comes from spm, which keeps the global metadata; each refusal
  // by zone b drops it, so every call fetched its own.
  EXPECT_EQ(CallsOf(zone_a, "/spm.UserService/GetToken").size(), 4u);
  EXPECT_TRUE(CallsOf(zone_b, "/spm.UserService/GetToken").empty());

  // The same over HTTP: a 401 drops the token it refused.
  auto rest = client_->CoreClient->GetRestClient();
  ASSERT_TRUE(rest.ok()) << rest.error().Text();
  for (int i = 0; i < 2; ++i) {
    auto answer = (*rest)->Get(util::Context::Background(), "/core/t/schema", {{"query", "{}"}},
                               {{"x-request-project", "p1"}});
    ASSERT_FALSE(answer.ok());
    const json::ResponseError* refused = json::AsResponseError(answer.error());
    ASSERT_NE(refused, nullptr) << answer.error().Text();
    EXPECT_EQ(refused->StatusCode, 401) << answer.error().Text();
  }
  EXPECT_EQ(CallsOf(zone_b, "GET /core/t/schema").size(), 2u);
  // Four fetches from the gRPC calls plus one for each of the two HTTP requests, so both
  // transports drop a refused token.
  EXPECT_EQ(CallsOf(zone_a, "/spm.UserService/GetToken").size(), 6u);
}

TEST_F(ApiClientTest, NoMatchingInstanceFailsTheDialAndTheNextCallDialsAgain) {
  StartSim({"spm", "core"}, "sim-a", {{"zone", "a"}});
  Config settings = TenantSettings();
  settings.Metadata = {{"zone", "z"}};
  Client& client = Connect(settings);
  for (int i = 1; i <= 2; ++i) {
    auto stub = client.CoreClient->GetTableSchemaServiceClient();
    ASSERT_FALSE(stub.ok());
    EXPECT_TRUE(stub.error().Text().starts_with("grpc.Dial error: ")) << stub.error().Text();
    EXPECT_NE(json::AsResponseError(stub.error()), nullptr);
    // Failed dials count too. A count equal to the round shows that the failure was not kept: the
    // second request for a stub dialled again.
    EXPECT_EQ(client.CoreClient->DialCount(), i);
  }
}

// Eight threads need both backends at once, core for the query and spm for the token, so the
// single dial is checked on each of them.
TEST_F(ApiClientTest, RacingFirstCallsDialOnce) {
  StartSim({"spm", "core"}, "sim-1");
  Client& client = Connect(TenantSettings());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!QueryModels().ok()) ++failures;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(client.CoreClient->DialCount(), 1);
  EXPECT_EQ(client.SpmClient->DialCount(), 1);
}

TEST_F(ApiClientTest, TokenIsReusedUntilTheClientsClockReachesItsExpiry) {
  PlatformSim& sim = StartSim({"spm", "core"}, "sim-1");
  // The simulator issues tokens by the wall clock; the client tells expiry
  // by its own clock, which the test moves.
  const int64_t before = SystemUnixSeconds();
  // Starts at the wall clock's time, so the simulator's expiry times make sense to the client
  // until the test moves it.
  std::atomic<int64_t> now = before;
  Connect(TenantSettings(), [&now] { return now.load(); });
  ASSERT_TRUE(QueryModels().ok());
  const int64_t after = SystemUnixSeconds();
  EXPECT_EQ(CallsOf(sim, "/spm.UserService/GetToken").size(), 1u);
  // Issued between `before` and `after`, for an hour.
  now = before + 3599;
  ASSERT_TRUE(QueryModels().ok());
  EXPECT_EQ(CallsOf(sim, "/spm.UserService/GetToken").size(), 1u);
  // Must come before the next fetch. A token of one hour issued now would expire at about the time
  // the client's clock is moved to, and the later calls could fetch again.
  sim.Configure(R"({"tokenTtlSeconds":7200})");
  // At or past T + 3600 for any T up to `after`, so the first token has surely expired.
  now = after + 3600;
  ASSERT_TRUE(QueryModels().ok());
  EXPECT_EQ(CallsOf(sim, "/spm.UserService/GetToken").size(), 2u);
  // The new token lasts two hours from the wall clock's present.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(QueryModels().ok());
  EXPECT_EQ(CallsOf(sim, "/spm.UserService/GetToken").size(), 2u);
  // Every call carried the token the client held at the time.
  auto queries = CallsOf(sim, "/core.TableSchemaService/Query");
  // One query with the fresh token, one just before expiry, one after it and three more: entries 0
  // and 1 carry the first token, 2 to 5 the second.
  ASSERT_EQ(queries.size(), 6u);
  EXPECT_EQ(MetadataOf(queries[0], "authorization"), MetadataOf(queries[1], "authorization"));
  EXPECT_NE(MetadataOf(queries[1], "authorization"), MetadataOf(queries[2], "authorization"));
  EXPECT_EQ(MetadataOf(queries[2], "authorization"), MetadataOf(queries[5], "authorization"));
}

TEST_F(ApiClientTest, BackendFollowsItsRegistryKeyToANewAddress) {
  // With a lifetime of one second, a token from the first instance soon expires and does not hold
  // up the move to the second, which issues its own.
  PlatformSim& first = StartSim({"spm", "core"}, "sim-1", {}, /*token_ttl=*/1);
  Connect(TenantSettings());
  ASSERT_TRUE(QueryModels().ok());
  first.Stop();  // removes its keys

  // A second instance, not registered by itself: the keys are rewritten to it.
  sims_.push_back(std::make_unique<PlatformSim>(PlatformSimOptions{.fixtures = PLATFORM_FIXTURES, .token_ttl = 1}));
  PlatformSim& second = *sims_.back();
  for (std::string name : {"spm", "core"}) {
    // The same key as the first instance's, now with the second one's address, so the client sees
    // an instance that moved.
    Put(Registry::Prefix(name) + "sim-1", R"({"id":"sim-1","name":")" + name +
                                              R"(","version":"1","metadata":{},"endpoints":["grpc://)" +
                                              second.GrpcAddress() + R"("]})");
  }
  // Starts as an error, so the test cannot pass without a call that succeeded.
  util::Status status = util::Error("not tried");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The change reaches the client through the registry's watch, some time after the write;
  // failures until then are expected.
  while (std::chrono::steady_clock::now() < deadline) {
    status = QueryModels();
    if (status.ok()) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_FALSE(CallsOf(second, "/core.TableSchemaService/Query").empty());
}

TEST_F(ApiClientTest, FailingCallsBecomeErrors) {
  PlatformSim& sim = StartSim({"spm", "core"}, "sim-1");
  Config settings = TenantSettings();
  settings.Timeout = 1;
  Connect(settings);
  // Sets up the connection and the token first, so the cases below time and fail the query alone.
  ASSERT_TRUE(QueryModels().ok());

  struct Case {
    const char* name;
    const char* fault;
    std::chrono::milliseconds context_timeout;  // 0: none
    const char* text;
  };
  // In the last case the delay of 800 ms is within the Timeout of one second, so only the
  // context's 200 ms can end the call; in the second, the Timeout ends a delay of 3000 ms.
  const Case cases[] = {
      {"server error", R"({"method":"/core.TableSchemaService/Query","grpcCode":13,"grpcMessage":"boom","times":1})",
       0ms, "rpc error: code = Internal desc = boom"},
      {"slower than Timeout", R"({"method":"/core.TableSchemaService/Query","delayMs":3000,"times":1})", 0ms,
       "rpc error: code = DeadlineExceeded"},
      {"slower than the context", R"({"method":"/core.TableSchemaService/Query","delayMs":800,"times":1})", 200ms,
       "rpc error: code = DeadlineExceeded"},
  };
  for (const auto& c : cases) {
    sim.SetFault(c.fault);
    util::Context ctx = util::Context::Background();
    // Does nothing by default, so it can be called below whether or not the case set a deadline.
    std::function<void()> cancel = [] {};
    if (c.context_timeout > 0ms) std::tie(ctx, cancel) = ctx.WithTimeout(c.context_timeout);
    auto started = std::chrono::steady_clock::now();
    auto status = QueryModels(ctx);
    auto took = std::chrono::steady_clock::now() - started;
    cancel();
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_TRUE(status.error().Text().starts_with(c.text)) << c.name << ": " << status.error().Text();
    EXPECT_LT(took, 2500ms) << c.name;  // bounded by the deadline, not the delay
    sim.ClearFaults();
  }
  // None of the failures may leave the connection unusable.
  EXPECT_TRUE(QueryModels().ok());
}

TEST_F(ApiClientTest, FailingTokenMethodFailsTheCallsUntilAFetchSucceeds) {
  PlatformSim& sim = StartSim({"spm", "core"}, "sim-1");
  Config settings = TenantSettings();
  settings.Timeout = 1;
  std::atomic<int64_t> now = SystemUnixSeconds();
  Connect(settings, [&now] { return now.load(); });
  ASSERT_TRUE(QueryModels().ok());

  struct Case {
    const char* name;
    const char* fault;
    const char* error;
  };
  // A refusal is reported with its info and detail joined, a failed call with the gRPC error text;
  // the two have different prefixes.
  const Case cases[] = {
      {"refused", R"({"refuse":{"code":401,"info":"ak或sk错误","detail":"bad pair"}})", "响应不成功, ak或sk错误 bad pair"},
      {"unavailable", R"({"grpcCode":14,"grpcMessage":"down"})", "请求错误, rpc error: code = Unavailable desc = down"},
      {"slower than Timeout", R"({"delayMs":3000})",
       "请求错误, rpc error: code = DeadlineExceeded desc = Deadline Exceeded"},
  };
  // The fetch made by the query above. Each case adds a failed and a successful one, so the count
  // goes 1, 3, 5, 7.
  size_t fetches = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now += 7200;  // the held token has expired
    std::string fault = c.fault;
    // Splices the case into one JSON object: substr(1) drops its opening brace, so
    // {"delayMs":3000} becomes {"method":...,"times":1,"delayMs":3000}. With "times" at 1, the
    // fetch after the failed one gets a normal answer.
    sim.SetFault(R"({"method":"/spm.UserService/GetToken","times":1,)" + fault.substr(1));
    auto failed = QueryModels();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Text(), c.error);
    // Nothing was kept: the next call fetches again, and succeeds.
    ASSERT_TRUE(QueryModels().ok());
    fetches += 2;
    EXPECT_EQ(CallsOf(sim, "/spm.UserService/GetToken").size(), fetches);
  }
}

TEST_F(ApiClientTest, SlowTokenMethodHoldsNoCallerPastItsDeadline) {
  PlatformSim& sim = StartSim({"spm", "core"}, "sim-1");
  Connect(TenantSettings());  // Timeout 5 s: the slow fetch succeeds
  sim.SetFault(R"({"method":"/spm.UserService/GetToken","delayMs":3000,"times":1})");
  // Needs std::launch::async: a deferred task would not start until get(), and the loop below
  // would wait for a fetch nobody had begun.
  auto fetcher = std::async(std::launch::async, [this] { return QueryModels(); });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The simulator logs the call on arrival, before the delay ends, so an entry means the fetch is
  // under way.
  while (CallsOf(sim, "/spm.UserService/GetToken").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(CallsOf(sim, "/spm.UserService/GetToken").size(), 1u);

  // While the fetch is under way, callers give up at their own deadline.
  std::vector<std::future<util::Status>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [this] {
      auto [ctx, cancel] = util::Context::Background().WithTimeout(300ms);
      auto status = QueryModels(ctx);
      cancel();
      return status;
    }));
  }
  for (auto& waiter : waiters) {
    util::Status status = waiter.get();
    ASSERT_FALSE(status.ok());
    // The context's own text, not an "rpc error": the waiters gave up waiting for the token and
    // sent no query.
    EXPECT_EQ(status.error().Text(), "context deadline exceeded");
  }
  // The waiters end after about 300 ms of the 3000 ms delay. If the fetch were already over, they
  // would not have been waiting for it.
  EXPECT_EQ(fetcher.wait_for(0s), std::future_status::timeout) << "the fetch outlasts the waiters";

  util::Status fetched = fetcher.get();
  ASSERT_TRUE(fetched.ok()) << fetched.error().Text();
  ASSERT_TRUE(QueryModels().ok());
  // Still one: the waiters started no fetch of their own, and their giving up did not cancel the
  // one under way, whose token serves the last call.
  EXPECT_EQ(CallsOf(sim, "/spm.UserService/GetToken").size(), 1u);
}

TEST_F(ApiClientTest, HttpClientSendsTheTokenAndTurnsFailuresIntoResponseErrors) {
  PlatformSim& sim = StartSim({"spm", "core"}, "sim-1");
  Connect(TenantSettings());
  auto rest = client_->CoreClient->GetRestClient();
  ASSERT_TRUE(rest.ok()) << rest.error().Text();

  auto answer = (*rest)->Get(util::Context::Background(), "/core/t/schema", {{"query", "{}"}},
                             {{"x-request-project", "p1"}});
  ASSERT_TRUE(answer.ok()) << answer.error().Text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(json::Parse(answer->body).ok());
  auto calls = CallsOf(sim, "GET /core/t/schema");
  ASSERT_EQ(calls.size(), 1u);

  // The injected gRPC code 14, Unavailable, reaches an HTTP caller as status 503.
  sim.SetFault(R"({"method":"GET /core/t/schema","grpcCode":14,"grpcMessage":"down","times":1})");
  auto failed = (*rest)->Get(util::Context::Background(), "/core/t/schema", {{"query", "{}"}}, {});
  ASSERT_FALSE(failed.ok());
  const json::ResponseError* response = json::AsResponseError(failed.error());
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->StatusCode, 503);
}


// Calls until one succeeds, for at most 20 s; the last outcome and, in
// `took`, how long it took.
util::Status QueryUntilAnswered(const std::function<util::Status()>& query, std::chrono::milliseconds* took) {
  // One call is always made, so the returned status is a real outcome. The limit is tested between
  // calls, which lets a call under way finish.
  const auto start = std::chrono::steady_clock::now();
  util::Status status = query();
  while (!status.ok() && std::chrono::steady_clock::now() - start < 20s) {
    std::this_thread::sleep_for(50ms);
    status = query();
  }
  *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return status;
}

// The platform stops (cleanly, or killed so that its registry key stays
// behind) and comes back on other ports: calls fail meanwhile as calls that
// reached no service, and reach the new address once it is registered,
// without a new client.
TEST_F(ApiClientTest, PlatformBackOnOtherPortsIsFoundAgain) {
  struct Case {
    std::string name;
    void (PlatformSim::*leave)();
  };
  const Case cases[] = {{"stopped", &PlatformSim::Stop}, {"killed", &PlatformSim::Kill}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The instance id differs by case, so a registry key left by one case is not taken for the
    // other's.
    PlatformSim& sim = StartSim({"spm", "core"}, "sim-" + c.name);
    Connect(TenantSettings());
    ASSERT_TRUE(QueryModels().ok());
    const std::string old_address = sim.GrpcAddress();

    (sim.*c.leave)();
    util::Status away = QueryModels();
    ASSERT_FALSE(away.ok());
    EXPECT_TRUE(away.error().Text().starts_with("rpc error: code = Unavailable desc = ")) << away.error().Text();

    sim.StartOnNewPorts();
    // Without a different address, an answer would not show that the client had followed the
    // registry.
    ASSERT_NE(sim.GrpcAddress(), old_address);
    std::chrono::milliseconds took{};
    // The same client is used throughout; only its view of the registry may change.
    util::Status back = QueryUntilAnswered([&] { return QueryModels(); }, &took);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_FALSE(CallsOf(sim, "/core.TableSchemaService/Query").empty());
    std::cout << "[ recovery ] platform " << c.name << " and back on other ports: answered " << took.count()
              << " ms after its return\n";
    // The next case starts afresh.
    cleanup_();
    cleanup_ = nullptr;
    client_.reset();
    sims_.clear();
  }
}

// While etcd restarts, calls go on over the connections the client has; a
// backend first needed then fails and is found once etcd is back; and the
// registry is followed again afterwards: a platform that moves after etcd's
// return is reached at its new address.
TEST_F(ApiClientTest, EtcdRestartKeepsTheConnectionsAndTheRegistryIsFollowedAfterIt) {
  // "warning" is registered but left unused until etcd is away, so that its first lookup falls
  // into the outage.
  PlatformSim& sim = StartSim({"spm", "core", "warning"}, "sim-1");
  Connect(TenantSettings());
  ASSERT_TRUE(QueryModels().ok());

  etcd_server_->Stop();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(QueryModels().ok()) << "call " << i << " with etcd away";
  auto warnings = client_->WarningClient->GetRuleServiceClient();
  EXPECT_FALSE(warnings.ok()) << "a backend never looked up cannot be found while etcd is away";

  etcd_server_->Start();
  auto etcd_back = std::chrono::steady_clock::now();
  std::chrono::milliseconds took{};
  // Getting the stub is enough here, as it takes both the lookup and the dial.
  util::Status found = QueryUntilAnswered(
      [&]() -> util::Status {
        auto stub = client_->WarningClient->GetRuleServiceClient();
        if (!stub) return stub.error();
        return util::Ok();
      },
      &took);
  ASSERT_TRUE(found.ok()) << found.error().Text();
  std::cout << "[ recovery ] etcd restarted: a new backend found " << took.count() << " ms after its return\n";

  // Moving only now, after etcd's return, means the new address can arrive only if the client
  // resumed following the registry; its earlier connection is of no use.
  sim.Stop();
  sim.StartOnNewPorts();
  util::Status moved = QueryUntilAnswered([&] { return QueryModels(); }, &took);
  ASSERT_TRUE(moved.ok()) << moved.error().Text();
  EXPECT_FALSE(CallsOf(sim, "/core.TableSchemaService/Query").empty());
  // Gives two times: from etcd's return, which includes the wait for the warning backend, and from
  // the platform's restart alone, as the second wait overwrote `took`.
  std::cout << "[ recovery ] etcd restarted: the moved platform reached "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - etcd_back).count()
            << " ms after etcd's return (" << took.count() << " ms after the move)\n";
}

}  // namespace
}  // namespace computed::api
