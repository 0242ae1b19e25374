// platform-sim as its users see it: registration in a real etcd, tokens,
// queries, projects, injected faults and the call log.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

#include "json/reader.h"
#include "json/writer.h"
#include "platform/messages.pb.h"
#include "support/platform_sim.h"
#include "support/servers.h"

namespace computed::testing {
namespace {

using namespace std::chrono_literals;
using Metadata = std::map<std::string, std::string>;

// The outcome of one call: the gRPC status and the decoded Response.
struct Reply {
  // A refusal by a method still arrives with an OK status here; its failure shows in
  // response.status() and response.code().
  grpc::Status status;
  // Filled only when the gRPC status is OK; otherwise it stays a default message whose status() is
  // false.
  platform::Response response;
  // Keeps its default value when the call failed, the result text was empty or it did not parse,
  // so check is_object() or is_array() before relying on it.
  json::Value result;  // the result JSON, parsed
};

// Calls methods by their full path through a generic stub, so one Call serves every service,
// including paths that no service implements. Calls block, and the tests see them as synchronous.
class Client {
 public:
  explicit Client(const std::string& address)
      : channel_(grpc::CreateChannel(address, grpc::InsecureChannelCredentials())), stub_(channel_) {}

  // Serializes the request, sends it as raw bytes, waits for the completion callback and decodes
  // the answer. Problems with the payload are recorded as test failures, while gRPC errors are
  // handed back in the Reply for the caller to judge.
  Reply Call(const std::string& method, const google::protobuf::Message& request, const Metadata& metadata = {},
             std::chrono::milliseconds timeout = 10s) {
    grpc::ClientContext context;
    // The deadline also bounds the wait on the future below: when it passes, the call completes
    // with DEADLINE_EXCEEDED instead of hanging the test.
    context.set_deadline(std::chrono::system_clock::now() + timeout);
    // gRPC requires lower-case metadata keys, so the keys in the tests are written that way. The
    // map allows one value per key.
    for (const auto& [key, value] : metadata) context.AddMetadata(key, value);
    std::string bytes = request.SerializeAsString();
    grpc::Slice slice(bytes);
    grpc::ByteBuffer request_buffer(&slice, 1);
    grpc::ByteBuffer response_buffer;
    // The callback runs on a gRPC thread and uses this promise by reference, and the stub uses the
    // context and both buffers by pointer. Waiting for the future before returning keeps all of
    // these locals alive until the call is over.
    std::promise<grpc::Status> done;
    stub_.UnaryCall(&context, method, grpc::StubOptions(), &request_buffer, &response_buffer,
                    [&done](grpc::Status status) { done.set_value(std::move(status)); });
    Reply reply;
    reply.status = done.get_future().get();
    if (reply.status.ok()) {
      std::vector<grpc::Slice> slices;
      std::string answer;
      (void)response_buffer.Dump(&slices);
      // A ByteBuffer may hold the message in several slices, and the protobuf parser needs them
      // joined in order.
      for (const auto& s : slices) answer.append(reinterpret_cast<const char*>(s.begin()), s.size());
      // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
      // returns void.
      EXPECT_TRUE(reply.response.ParseFromString(answer));
      if (!reply.response.result().empty()) {
        // The result field carries JSON as text, so it needs a second decoding step after the
        // protobuf one.
        auto parsed = json::Parse(reply.response.result());
        EXPECT_TRUE(parsed.ok()) << reply.response.result();
        if (parsed.ok()) reply.result = *parsed;
      }
    }
    return reply;
  }

  // A token from the tenant token method, or "" (with a failure).
  std::string Token(const std::string& ak = "test-ak", const std::string& sk = "test-sk") {
    platform::TokenRequest request;
    request.set_ak(ak);
    request.set_sk(sk);
    // Sent without metadata: the tenant method needs neither a token nor a project.
    Reply reply = Call("/spm.UserService/GetToken", request);
    EXPECT_TRUE(reply.status.ok()) << reply.status.error_message();
    EXPECT_TRUE(reply.response.status()) << reply.response.info();
    // Find is reached only for an object; a refused call leaves the result without one, and the
    // method then returns "" after the failures above.
    const json::Value* token = reply.result.is_object() ? reply.result.Find("accessToken") : nullptr;
    return token != nullptr && token->is_string() ? token->as_string() : "";
  }

 private:
  // Must stay declared before stub_, which the constructor builds from this member; members are
  // initialized in declaration order.
  std::shared_ptr<grpc::Channel> channel_;
  grpc::GenericStub stub_;
};

// The query is passed on as it stands, so tests can also send an empty or malformed one.
platform::QueryRequest QueryOf(const std::string& json) {
  platform::QueryRequest request;
  request.set_query(json);
  return request;
}

// Lists the ids in record order, so comparisons check sorting as well as content. A record without
// a string id yields "?", which keeps the length right and makes the mismatch visible. Anything
// but an array gives an empty list.
std::vector<std::string> Ids(const json::Value& records) {
  std::vector<std::string> ids;
  if (!records.is_array()) return ids;
  for (const auto& record : records.as_array()) {
    const json::Value* id = record.Find("id");
    ids.push_back(id != nullptr && id->is_string() ? id->as_string() : "?");
  }
  return ids;
}

// Gives the JSON text of a value, so a string comes back with its quotes: Boiler 1 is compared as
// "\"Boiler 1\"". A value that cannot be marshalled becomes a marker that is not valid JSON.
std::string Compact(const json::Value& value) { return json::Marshal(value).value_or("<invalid>"); }

// Gives each test its own simulator process state, a connected client and a tenant token, so
// writes, faults and recorded calls do not carry over between tests.
class PlatformSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<PlatformSim>(PlatformSimOptions{.fixtures = PLATFORM_FIXTURES});
    // A fatal failure here ends SetUp and skips the test body, so the tests can use sim_, client_
    // and token_ without checking them.
    ASSERT_TRUE(sim_->Running());
    client_ = std::make_unique<Client>(sim_->GrpcAddress());
    token_ = client_->Token();
    ASSERT_FALSE(token_.empty());
  }

  // A clean exit after every test (under the sanitizers: no error in the
  // simulator either).
  void TearDown() override {
    // TearDown also runs after a failed SetUp, hence the null check.
    if (sim_ != nullptr) sim_->Stop();
  }

  // Metadata for an authorized call in one project. The token is sent bare, without "Bearer ", a
  // form the gRPC side accepts.
  Metadata Auth(const std::string& project = "p1") const {
    return {{"authorization", token_}, {"x-request-project", project}};
  }

  // Declared first and therefore destroyed last, after the client that is connected to it.
  std::unique_ptr<PlatformSim> sim_;
  std::unique_ptr<Client> client_;
  std::string token_;
};

TEST(PlatformSimRegistryTest, RegistersEveryNameAndRemovesTheKeysOnStop) {
  if (!HasProgram("etcd")) GTEST_SKIP() << "etcd is not installed";
  // Declared before the simulator so that it is destroyed after it and the simulator can still
  // reach the registry while shutting down.
  EtcdServer etcd;
  PlatformSim sim({.fixtures = PLATFORM_FIXTURES,
                   .etcd_endpoint = etcd.endpoint(),
                   .register_names = {"core", "spm"},
                   .instance_id = "sim-1",
                   .metadata = {{"zone", "a"}}});
  ASSERT_TRUE(sim.Running());

  for (const std::string name : {"core", "spm"}) {
    std::string out;
    // The key is made of the registered name and the instance id, for example
    // /microservices/core/sim-1.
    ASSERT_EQ(etcd.Ctl({"get", "--print-value-only", "/microservices/" + name + "/sim-1"}, &out), 0) << out;
    auto value = json::Parse(out);
    ASSERT_TRUE(value.ok()) << out;
    // Both names share one process, so their records differ only in "name" and list the same gRPC
    // and HTTP endpoints.
    json::Value expected = json::MakeObject({
        {"id", "sim-1"},
        {"name", name},
        {"version", "sim"},
        {"metadata", json::MakeObject({{"zone", "a"}})},
        {"endpoints", json::Array{"grpc://" + sim.GrpcAddress(), "http://" + sim.HttpAddress()}},
    });
    EXPECT_EQ(Compact(*value), Compact(expected));
  }
  std::string keys;
  ASSERT_EQ(etcd.Ctl({"get", "--prefix", "--keys-only", "/microservices/"}, &keys), 0);
  EXPECT_EQ(keys.find("/microservices/flow/"), std::string::npos) << "only the names asked for: " << keys;

  sim.Stop();
  EXPECT_EQ(sim.ExitStatus(), std::optional<int>(0));
  ASSERT_EQ(etcd.Ctl({"get", "--prefix", "--keys-only", "/microservices/"}, &keys), 0);
  // With no keys left, etcdctl may still print line breaks, so those are ignored and any other
  // character counts as a leftover key.
  EXPECT_EQ(keys.find_first_not_of("\n"), std::string::npos) << "keys left behind: " << keys;
}

// The registry keys live under a lease the simulator keeps alive, so a
// simulator killed without deregistering leaves the registry by itself.
TEST(PlatformSimRegistryTest, KeysOutliveTheirLeaseWhileAliveAndGoWhenKilled) {
  if (!HasProgram("etcd")) GTEST_SKIP() << "etcd is not installed";
  EtcdServer etcd;
  // Seconds. Short, so that the test can outlast the lease twice without taking long.
  constexpr int kLeaseTtl = 3;
  PlatformSim sim({.fixtures = PLATFORM_FIXTURES,
                   .etcd_endpoint = etcd.endpoint(),
                   .register_names = {"core"},
                   .instance_id = "sim-lease",
                   .lease_ttl = kLeaseTtl});
  ASSERT_TRUE(sim.Running());
  // Asks etcd afresh on each use. A failing etcdctl is recorded as a test failure but does not end
  // the polling loops by itself.
  auto registered = [&] {
    std::string keys;
    EXPECT_EQ(etcd.Ctl({"get", "--prefix", "--keys-only", "/microservices/"}, &keys), 0);
    return keys.find("/microservices/core/sim-lease") != std::string::npos;
  };
  // Renewed: still there after more than twice the lease's time to live.
  const auto alive_until = std::chrono::steady_clock::now() + std::chrono::seconds(2 * kLeaseTtl + 1);
  while (std::chrono::steady_clock::now() < alive_until) {
    ASSERT_TRUE(registered());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  sim.Kill();
  // The 30 seconds are only an upper limit; the loop ends as soon as etcd drops the key. The
  // margin over the 3 second lease allows for etcd expiring it late.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (registered() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_FALSE(registered()) << "the key outlived its lease";
}

TEST_F(PlatformSimTest, TokenMethodsCheckTheKeyPair) {
  // issued is the expected Response status and code the expected Response code. Refusals are
  // answers with an OK gRPC status, not gRPC errors.
  struct Case {
    std::string name, method, ak, sk;
    Metadata metadata;
    bool issued;
    int code;
  };
  const Case cases[] = {
      {"tenant pair", "/spm.UserService/GetToken", "test-ak", "test-sk", {}, true, 0},
      {"tenant wrong sk", "/spm.UserService/GetToken", "test-ak", "nope", {}, false, 401},
      {"tenant wrong ak", "/spm.UserService/GetToken", "other", "test-sk", {}, false, 401},
      {"project pair", "/core.AppService/GetToken", "test-ak", "test-sk", {{"x-request-project", "p1"}}, true, 0},
      {"project pair without project", "/core.AppService/GetToken", "test-ak", "test-sk", {}, false, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TokenRequest request;
    request.set_ak(c.ak);
    request.set_sk(c.sk);
    // Taken before the call, so the token cannot have been issued earlier than this moment.
    auto before = std::chrono::system_clock::now();
    Reply reply = client_->Call(c.method, request, c.metadata);
    ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
    EXPECT_EQ(reply.response.status(), c.issued);
    EXPECT_EQ(reply.response.code(), c.code);
    if (!c.issued) {
      EXPECT_FALSE(reply.response.info().empty());
      continue;
    }
    ASSERT_TRUE(reply.result.is_object());
    EXPECT_EQ(Compact(*reply.result.Find("tokenType")), "\"Bearer\"");
    // Truncated to whole seconds. If the call starts at 1000.8, now is 1000 and expiresAt must lie
    // between 4600 and 4605: an hour's lifetime plus up to 5 seconds for a slow call.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    double expires = reply.result.Find("expiresAt")->as_double();
    EXPECT_GE(expires, static_cast<double>(now + 3600));
    EXPECT_LE(expires, static_cast<double>(now + 3600 + 5));
    // The token it gave opens the other methods.
    std::string token = reply.result.Find("accessToken")->as_string();
    platform::GetOrDeleteRequest get;
    get.set_id("m1");
    // Only the gRPC status is checked, since no project is named here and whether m1 is found is
    // beside the point.
    EXPECT_TRUE(client_->Call("/core.TableSchemaService/Get", get, {{"authorization", token}}).status.ok());
  }
}

TEST_F(PlatformSimTest, OtherMethodsNeedAnIssuedUnexpiredToken) {
  platform::GetOrDeleteRequest get;
  get.set_id("m1");
  struct Case {
    std::string name;
    Metadata metadata;
    grpc::StatusCode code;
  };
  // A missing or unknown token fails the call itself with a gRPC status, unlike a wrong key pair,
  // which is refused inside the Response.
  const Case cases[] = {
      {"no authorization", {{"x-request-project", "p1"}}, grpc::StatusCode::UNAUTHENTICATED},
      {"unknown token", {{"authorization", "0123abcd"}, {"x-request-project", "p1"}}, grpc::StatusCode::UNAUTHENTICATED},
      {"bare token", {{"authorization", token_}, {"x-request-project", "p1"}}, grpc::StatusCode::OK},
      {"bearer token", {{"authorization", "Bearer " + token_}, {"x-request-project", "p1"}}, grpc::StatusCode::OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = client_->Call("/core.TableSchemaService/Get", get, c.metadata);
    EXPECT_EQ(reply.status.error_code(), c.code) << reply.status.error_message();
  }

  // Tokens issued after Configure live for the new time: 0 is expired at once.
  sim_->Configure(R"({"tokenTtlSeconds": 0})");
  // Issuing still succeeds with a lifetime of 0; it is the later use of the token that fails.
  std::string expired = client_->Token();
  Reply reply = client_->Call("/core.TableSchemaService/Get", get, {{"authorization", expired}});
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(client_->Call("/core.TableSchemaService/Get", get, Auth()).status.ok()) << "earlier tokens stay valid";
}

TEST(PlatformSimKeysTest, WithoutAKeyPairNoTokenIsIssued) {
  // Starts its own simulator instead of using the fixture, whose SetUp fails when it gets no
  // token.
  PlatformSim sim({.fixtures = PLATFORM_FIXTURES, .ak = "", .sk = ""});
  ASSERT_TRUE(sim.Running());
  Client client(sim.GrpcAddress());
  platform::TokenRequest request;
  request.set_ak("sim-ak");
  request.set_sk("sim-sk");
  Reply reply = client.Call("/spm.UserService/GetToken", request);
  ASSERT_TRUE(reply.status.ok());
  EXPECT_FALSE(reply.response.status());
  EXPECT_EQ(reply.response.code(), 401);
  // The secret sent in the refused request must not turn up in the simulator's output.
  EXPECT_EQ(sim.Output().find("sim-sk"), std::string::npos);
}

TEST_F(PlatformSimTest, QueriesFilterProjectSortAndPage) {
  struct Case {
    // An empty table sends a QueryRequest; otherwise a QueryDataRequest goes out with the table
    // set to the model id.
    std::string name, method, table, query;
    std::vector<std::string> ids;
    // Counts the matches before skip and limit, so it can be larger than the number of ids
    // returned.
    int64_t count;
    std::string first;  // the first record, when the case checks its shape
  };
  // In the paging case the titles are Boiler (m1) and Meter (m2). Sorting by title descending
  // gives m2, m1; skip 1 and limit 1 leave m1, while the count stays 2. The projection cases show
  // that id is returned without being asked for and that a dotted path keeps its nesting.
  const Case cases[] = {
      {"everything", "/core.TableSchemaService/Query", "", "", {"m1", "m2"}, 2, ""},
      {"equality", "/core.TableSchemaService/Query", "", R"({"filter":{"title":"Meter"}})", {"m2"}, 1, ""},
      {"$in", "/core.TableSchemaService/Query", "", R"({"filter":{"id":{"$in":["m2","nope"]}}})", {"m2"}, 1, ""},
      {"dotted path", "/core.TableSchemaService/Query", "", R"({"filter":{"device.driver":"modbus"}})", {"m1"}, 1, ""},
      {"projection", "/core.TableSchemaService/Query", "", R"({"filter":{"id":"m1"},"project":{"title":1,"device.driver":1}})",
       {"m1"}, 1, R"({"device":{"driver":"modbus"},"id":"m1","title":"Boiler"})"},
      {"sort, skip and limit", "/core.TableSchemaService/Query", "", R"({"sort":{"title":-1},"skip":1,"limit":1})",
       {"m1"}, 2, ""},
      {"devices of one model", "/core.TableDataService/Query", "m1", "{}", {"d1", "d2"}, 2, ""},
      {"devices, nested array field", "/core.TableDataService/Query", "m1",
       R"({"filter":{"_settings.userIds":"u1"},"project":{"name":1}})", {"d1"}, 1, R"({"id":"d1","name":"Boiler 1"})"},
      {"rules by type", "/warning.RuleService/Query", "", R"({"filter":{"type":"长时间不上数报警"},"project":{"range":1}})",
       {"r1"}, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply;
    if (c.table.empty()) {
      reply = client_->Call(c.method, QueryOf(c.query), Auth());
    } else {
      platform::QueryDataRequest request;
      request.set_table(c.table);
      request.set_query(c.query);
      reply = client_->Call(c.method, request, Auth());
    }
    ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
    ASSERT_TRUE(reply.response.status()) << reply.response.info() << " " << reply.response.detail();
    EXPECT_EQ(Ids(reply.result), c.ids);
    EXPECT_EQ(reply.response.count(), c.count);
    if (!c.first.empty() && reply.result.is_array() && !reply.result.as_array().empty()) {
      EXPECT_EQ(Compact(reply.result.as_array()[0]), c.first);
    }
  }

  // A query that is not JSON is refused in the Response; the gRPC call itself succeeds.
  Reply bad = client_->Call("/core.TableSchemaService/Query", QueryOf("{not json"), Auth());
  ASSERT_TRUE(bad.status.ok());
  EXPECT_FALSE(bad.response.status());
}

TEST_F(PlatformSimTest, GetAndWritesWorkOnTheProjectsRecords) {
  platform::GetOrDeleteDataRequest get;
  get.set_table("m1");
  get.set_id("d1");
  Reply found = client_->Call("/core.TableDataService/Get", get, Auth());
  ASSERT_TRUE(found.response.status());
  EXPECT_EQ(Compact(*found.result.Find("name")), "\"Boiler 1\"");

  // Only the table changes and the id stays d1, so the miss shows that a lookup needs both to
  // match.
  get.set_table("m2");  // d1 is not a device of m2
  Reply other_model = client_->Call("/core.TableDataService/Get", get, Auth());
  EXPECT_FALSE(other_model.response.status());
  EXPECT_EQ(other_model.response.info(), "记录不存在");

  platform::CreateDataRequest create;
  create.set_table("m2");
  // One call creates two records: the first has no id and must be given one, the second brings its
  // own.
  create.set_data(R"([{"name":"Meter 2"},{"id":"e3","name":"Meter 3"}])");
  Reply created = client_->Call("/core.TableDataService/Create", create, Auth());
  ASSERT_TRUE(created.response.status()) << created.response.detail();
  ASSERT_EQ(created.result.as_array().size(), 2u);
  const json::Value& assigned = *created.result.as_array()[0].Find("id");
  EXPECT_TRUE(assigned.is_string() && !assigned.as_string().empty());
  // The table of the request is stored in the record itself as _table.
  EXPECT_EQ(Compact(*created.result.as_array()[1].Find("_table")), "\"m2\"");

  platform::UpdateDataRequest update;
  update.set_table("m2");
  update.set_id("e3");
  update.set_data(R"({"name":"Meter three"})");
  Reply updated = client_->Call("/core.TableDataService/Update", update, Auth());
  ASSERT_TRUE(updated.response.status());
  // An update answers with the whole record after the change, not just the changed field.
  EXPECT_EQ(Compact(updated.result), R"({"_table":"m2","id":"e3","name":"Meter three"})");

  platform::GetOrDeleteDataRequest remove;
  remove.set_table("m2");
  remove.set_id("e3");
  EXPECT_TRUE(client_->Call("/core.TableDataService/Delete", remove, Auth()).response.status());
  // The same request that deleted the record now looks it up, so the refusal shows that the delete
  // took effect.
  EXPECT_FALSE(client_->Call("/core.TableDataService/Get", remove, Auth()).response.status());
}

TEST_F(PlatformSimTest, TheProjectHeaderSelectsTheRecords) {
  struct Case {
    std::string name;
    Metadata metadata;
    std::vector<std::string> ids;
  };
  // The record ids differ between projects, so a call that reached the wrong project would show in
  // the list.
  const Case cases[] = {
      {"p1", Auth("p1"), {"m1", "m2"}},
      {"default", Auth("default"), {"m-default"}},
      {"no header means default", {{"authorization", token_}}, {"m-default"}},
      {"unknown project is empty", Auth("elsewhere"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = client_->Call("/core.TableSchemaService/Query", QueryOf("{}"), c.metadata);
    ASSERT_TRUE(reply.response.status());
    EXPECT_EQ(Ids(reply.result), c.ids);
  }
  // Projects are global: the header does not matter.
  Reply projects = client_->Call("/spm.ProjectService/Query", QueryOf("{}"), Auth("elsewhere"));
  EXPECT_EQ(Ids(projects.result), (std::vector<std::string>{"p1", "default"}));
}

TEST_F(PlatformSimTest, FaultsRefuseFailDelayAndRunOut) {
  platform::GetOrDeleteRequest get;
  get.set_id("m1");
  const std::string kGet = "/core.TableSchemaService/Get";

  // A refusal for one call, then normal answers.
  sim_->SetFault(R"({"method":"/core.TableSchemaService/Get","refuse":{"code":7,"info":"拒绝","detail":"why"},"times":1})");
  // Uses up the fault's single use; the identical call below must then get the normal answer.
  Reply refused = client_->Call(kGet, get, Auth());
  ASSERT_TRUE(refused.status.ok());
  EXPECT_FALSE(refused.response.status());
  EXPECT_EQ(refused.response.code(), 7);
  EXPECT_EQ(refused.response.info(), "拒绝");
  EXPECT_EQ(refused.response.detail(), "why");
  EXPECT_TRUE(client_->Call(kGet, get, Auth()).response.status()) << "the fault was for one call";

  // A gRPC status for every call until cleared; other methods are spared by
  // a method-specific fault.
  sim_->SetFault(R"({"method":"/core.TableSchemaService/Get","grpcCode":14,"grpcMessage":"gone"})");
  // Two rounds, because a fault without "times" must not be used up by the first call.
  for (int i = 0; i < 2; ++i) {
    Reply failed = client_->Call(kGet, get, Auth());
    EXPECT_EQ(failed.status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(failed.status.error_message(), "gone");
  }
  EXPECT_TRUE(client_->Call("/core.TableSchemaService/Query", QueryOf("{}"), Auth()).status.ok());
  // Needed before the next step: this fault has no limit and would go on failing kGet.
  sim_->ClearFaults();
  EXPECT_TRUE(client_->Call(kGet, get, Auth()).status.ok());

  // "*" delays every call: a client that waits less times out, one that
  // waits long enough gets the answer.
  sim_->SetFault(R"({"method":"*","delayMs":1500})");
  // The delay of 1500 ms lies between the two timeouts: 200 ms runs out first, 10 s leaves ample
  // room.
  EXPECT_EQ(client_->Call(kGet, get, Auth(), 200ms).status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(client_->Call(kGet, get, Auth(), 10s).response.status());
  sim_->ClearFaults();

  // Faults reach the token methods too.
  sim_->SetFault(R"({"method":"/spm.UserService/GetToken","grpcCode":14,"times":1})");
  // The key pair is valid, so the UNAVAILABLE status can only come from the fault.
  platform::TokenRequest token;
  token.set_ak("test-ak");
  token.set_sk("test-sk");
  EXPECT_EQ(client_->Call("/spm.UserService/GetToken", token).status.error_code(), grpc::StatusCode::UNAVAILABLE);
}

TEST_F(PlatformSimTest, CallsAreRecordedInOrderWithoutControlCalls) {
  // Drops the token call made by SetUp, which would otherwise be the first entry and shift the
  // indexes below.
  sim_->ResetCalls();
  platform::GetOrDeleteDataRequest get;
  get.set_table("m1");
  get.set_id("d2");
  client_->Call("/core.TableDataService/Get", get, Auth());
  client_->Call("/core.TableSchemaService/Query", QueryOf(R"({"limit":1})"), Auth("default"));
  // No such method exists, yet the call must still be logged.
  client_->Call("/core.Nowhere/Nothing", platform::EmptyRequest(), Auth());
  // A control call placed after the three real ones; the expected size of 3 shows that it is not
  // recorded.
  sim_->ClearFaults();

  json::Value calls = sim_->Calls();
  ASSERT_TRUE(calls.is_array());
  ASSERT_EQ(calls.as_array().size(), 3u) << Compact(calls);
  const json::Value& first = calls.as_array()[0];
  EXPECT_EQ(Compact(*first.Find("method")), "\"/core.TableDataService/Get\"");
  EXPECT_EQ(Compact(*first.Find("request")), R"({"id":"d2","table":"m1"})");
  const json::Value& metadata = *first.Find("metadata");
  EXPECT_EQ(Compact(*metadata.Find("authorization")), "\"" + token_ + "\"");
  EXPECT_EQ(Compact(*metadata.Find("x-request-project")), "\"p1\"");
  // Keys belonging to the transport, those starting with "grpc-" or ":", must be left out of the
  // recorded metadata.
  for (const auto& [key, _] : metadata.as_object()) {
    EXPECT_FALSE(key.starts_with("grpc-") || key.starts_with(":")) << key;
  }
  const json::Value& second = calls.as_array()[1];
  // The request carries its query as JSON text; decoded holds the same query as a parsed object,
  // so tests need not parse it again.
  EXPECT_EQ(Compact(*second.Find("decoded")), R"({"query":{"limit":1}})");
  EXPECT_EQ(Compact(*calls.as_array()[2].Find("method")), "\"/core.Nowhere/Nothing\"");

  sim_->ResetCalls();
  EXPECT_EQ(Compact(sim_->Calls()), "[]");
}

TEST_F(PlatformSimTest, UnknownMethodsAreUnimplemented) {
  EXPECT_EQ(client_->Call("/core.Nowhere/Nothing", platform::EmptyRequest(), Auth()).status.error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  // The control service also rejects a method it does not know, here even without a token.
  EXPECT_EQ(client_->Call("/sim.ControlService/Explode", platform::EmptyRequest()).status.error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(PlatformSimTest, HttpRoutesNeedABearerToken) {
  httplib::Client http("http://" + sim_->HttpAddress());
  struct Case {
    std::string name, path;
    httplib::Headers headers;
    int status;
    std::vector<std::string> ids;
  };
  // The first path carries the percent-encoded query {"filter":{"id":"m2"}}. Without a project
  // header the default project answers, as over gRPC. A bare token gives 401 here, although gRPC
  // accepts it.
  const Case cases[] = {
      {"models of p1", "/core/t/schema?query=%7B%22filter%22%3A%7B%22id%22%3A%22m2%22%7D%7D",
       {{"Authorization", "Bearer " + token_}, {"x-request-project", "p1"}}, 200, {"m2"}},
      {"models of default", "/core/t/schema", {{"Authorization", "Bearer " + token_}}, 200, {"m-default"}},
      {"projects", "/spm/project?query=%7B%7D", {{"Authorization", "Bearer " + token_}}, 200, {"p1", "default"}},
      {"no token", "/core/t/schema", {}, 401, {}},
      {"bare token", "/spm/project", {{"Authorization", token_}}, 401, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = http.Get(c.path, c.headers);
    // False when no HTTP answer arrived at all, in which case the response must not be
    // dereferenced.
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    auto body = json::Parse(response->body);
    ASSERT_TRUE(body.ok()) << response->body;
    if (c.status == 200) {
      // On success the body is the bare array of records, without the Response envelope used over
      // gRPC; errors are an object with code and message.
      EXPECT_EQ(Ids(*body), c.ids);
    } else {
      EXPECT_EQ(Compact(*body->Find("code")), std::to_string(c.status));
      EXPECT_TRUE(body->Find("message") != nullptr);
    }
  }
}

TEST_F(PlatformSimTest, RestartKeepsThePortsAndForgetsTheWrites) {
  platform::CreateRequest create;
  create.set_data(R"({"id":"u9","name":"temp"})");
  // Must succeed, or the lookup after the restart would miss the record for the wrong reason.
  ASSERT_TRUE(client_->Call("/core.UserService/Create", create, Auth()).response.status());
  std::string grpc_address = sim_->GrpcAddress();

  sim_->Stop();
  sim_->Start();
  ASSERT_TRUE(sim_->Running());
  // The unchanged address is what lets client_, created before the restart, go on being used
  // below.
  EXPECT_EQ(sim_->GrpcAddress(), grpc_address);
  std::string token = client_->Token();  // tokens do not survive a restart
  platform::GetOrDeleteRequest get;
  get.set_id("u9");
  // Built by hand because Auth() would send the old token_. The project must be p1, where the
  // record was written, for the miss to mean anything.
  Reply reply = client_->Call("/core.UserService/Get", get, {{"authorization", token}, {"x-request-project", "p1"}});
  // Rules out a rejected token or a failed connection, so the false status below is the answer to
  // the lookup itself.
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_FALSE(reply.response.status());
}

}  // namespace
}  // namespace computed::testing
