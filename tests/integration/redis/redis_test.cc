// The Redis handle against real servers: one standalone server and a cluster
// of three masters, both started once for this binary.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/redis/cluster_client.h"
#include "store/redis/new_redis_db.h"
#include "store/redis/single_client.h"
#include "store/redis/slots.h"
#include "support/servers.h"
#include "support/silent_listener.h"

namespace computed::store::redis {
namespace {

using std::chrono::milliseconds;
using testing::RedisCluster;
using testing::RedisServer;

// Tests that need a cancelled or time-limited call derive it from this context with WithCancel or
// WithTimeout and leave this one as it is.
const util::Context kCtx = util::Context::Background();

// Shared by many tests, so keys written by one test are still there for the next. Use key names
// that no other test uses, or start a RedisServer of your own when the test stops, pauses or
// reconfigures it.
struct Servers {
  RedisServer single;
  RedisCluster cluster;
};

// Started on first use, stopped when the test binary exits.
Servers& Shared() {
  // A function-local static is built by the first call, so a run filtered down to tests with their
  // own server starts neither of these.
  static Servers servers;
  return servers;
}

// Ties the cleanup returned by NewRedisDB to a scope. A copy would run the same cleanup a second
// time, so handles are passed around as unique_ptr.
struct Handle {
  std::shared_ptr<Client> client;
  std::function<void()> cleanup;
  // The body runs before the members are destroyed, so client still holds its reference during
  // cleanup. A test that has already run cleanup must reset it to null.
  ~Handle() {
    if (cleanup) cleanup();
  }
};

// A failure is recorded here without ending the test, because the ASSERT macros cannot be used in
// a function that returns a value. Callers therefore check for null with ASSERT_NE before they
// touch the handle.
std::unique_ptr<Handle> Open(const std::string& type, const std::vector<std::string>& addrs, int64_t pool_size = 0,
                             const std::string& password = "") {
  auto opened = NewRedisDB(type, addrs, password, pool_size);
  EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().Text());
  if (!opened.ok()) return nullptr;
  auto handle = std::make_unique<Handle>();
  handle->client = opened->first;
  handle->cleanup = opened->second;
  return handle;
}

// Strips line ends at the back only, so that output such as "0\n" compares equal to "0".
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// For every slot, the cluster node (index) that owns it, read from each
// node's own line ("myself") of CLUSTER NODES; -1 when none does.
std::vector<int> SlotOwners(RedisCluster& cluster) {
  std::vector<int> owners(kSlotCount, -1);
  // Each node is asked only about itself. If two nodes claimed one slot, the higher index would
  // win because it is written last.
  for (int i = 0; i < 3; ++i) {
    std::string nodes = cluster.node(i).Cli({"cluster", "nodes"});
    size_t self = nodes.find("myself");
    if (self == std::string::npos) continue;
    // Searches backwards from "myself" for the end of the previous line. There is none when the
    // node is listed first, and the line then starts at 0.
    size_t begin = nodes.rfind('\n', self);
    std::string line = nodes.substr(begin == std::string::npos ? 0 : begin + 1);
    line = line.substr(0, line.find('\n'));
    // Fields: id addr flags master ping pong epoch link-state slot...
    std::istringstream fields(line);
    std::string field;
    // Drops the eight fixed fields, so the stream stands at the first slot entry. A node without
    // slots has no further fields and the loop below does not run.
    for (int skip = 0; skip < 8 && fields >> field; ++skip) {
    }
    while (fields >> field) {
      // std::stoi would throw on the leading bracket.
      if (field.front() == '[') continue;  // a slot being migrated
      // "0-5460" gives first 0 and last 5460. A lone "7000" has no dash, so substr takes the whole
      // field and last equals first.
      size_t dash = field.find('-');
      int first = std::stoi(field.substr(0, dash));
      int last = dash == std::string::npos ? first : std::stoi(field.substr(dash + 1));
      for (int slot = first; slot <= last; ++slot) owners[slot] = i;
    }
  }
  return owners;
}

// Reads the whole map again from all three nodes, so the answer is current after a migration. For
// many keys, keep one SlotOwners result instead. The result can be -1.
int OwnerOf(RedisCluster& cluster, int slot) { return SlotOwners(cluster)[slot]; }

// Runs each test twice: parameter false opens a single-server handle, true a cluster handle. gtest
// builds a new fixture for every run, so a test may close its handle without disturbing the
// others.
class RedisHandleTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto& servers = Shared();
    handle_ = GetParam() ? Open("cluster", servers.cluster.addresses(), 2) : Open("", {servers.single.address()}, 2);
    // A fatal failure in SetUp makes gtest skip the test body, so tests can use client_ without a
    // null check.
    ASSERT_NE(handle_, nullptr);
    client_ = handle_->client.get();
  }
  // Keys with one hash tag share a slot, so multi-key commands work on both
  // kinds of handle.
  std::string Key(const std::string& name) const {
    // For example "{TextKeys/Single}a". Redis hashes only the text between the braces, and the
    // test name in it also keeps tests from meeting each other's keys.
    return "{" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "}" + name;
  }

  std::unique_ptr<Handle> handle_;
  // Borrowed from handle_, and valid only as long as that exists.
  Client* client_ = nullptr;
};

TEST_P(RedisHandleTest, TextKeys) {
  const std::string a = Key("a"), b = Key("b"), missing = Key("missing");
  ASSERT_EQ(client_->Set(kCtx, a, "1", milliseconds(0)).value_or("?"), "OK");
  ASSERT_EQ(client_->Set(kCtx, b, "two", milliseconds(60000)).value_or("?"), "OK");
  EXPECT_EQ(client_->Get(kCtx, a).value_or("?"), "1");
  EXPECT_EQ(client_->Get(kCtx, b).value_or("?"), "two");

  auto absent = client_->Get(kCtx, missing);
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(IsNil(absent.error()));

  // The expiration reaches the server; zero leaves the key without one.
  auto ttl_b = ToInt(client_->Do(kCtx, {"PTTL", b}));
  ASSERT_TRUE(ttl_b.ok());
  // PTTL counts down from 60000, so the lower bound leaves ten seconds for a slow run.
  EXPECT_GT(*ttl_b, 50000);
  EXPECT_LE(*ttl_b, 60000);
  // PTTL answers -1 for a key without expiration and -2 for a missing key, so this also proves
  // that the key exists. The fallback 0 matches neither.
  EXPECT_EQ(ToInt(client_->Do(kCtx, {"PTTL", a})).value_or(0), -1);

  // The reply counts the keys that exist: a and b, but not missing.
  EXPECT_EQ(client_->Exists(kCtx, {a, b, missing}).value_or(-1), 2);
  // Only keys really removed are counted, so a gives 1 and missing adds nothing.
  EXPECT_EQ(client_->Del(kCtx, {a, missing}).value_or(-1), 1);
  EXPECT_EQ(client_->Exists(kCtx, {a}).value_or(-1), 0);
}

TEST_P(RedisHandleTest, SetNXWithAndWithoutExpiration) {
  struct Case {
    std::string key;
    milliseconds expiration;
    // Two bounds of -1 leave -1 as the only TTL that passes.
    int64_t min_ttl, max_ttl;  // PTTL after the first set; -1 for none
  };
  // 30000 is a whole number of seconds and 45500 is not. An expiration rounded up to 46 seconds
  // would show as a TTL above the 45500 maximum.
  const Case cases[] = {
      {Key("plain"), milliseconds(0), -1, -1},
      {Key("seconds"), milliseconds(30000), 20000, 30000},
      {Key("millis"), milliseconds(45500), 40000, 45500},
  };
  for (const auto& c : cases) {
    // Here and on the next line the fallback is the opposite of the expected value, so a failed
    // call cannot pass for the right answer.
    EXPECT_EQ(client_->SetNX(kCtx, c.key, "first", c.expiration).value_or(false), true) << c.key;
    EXPECT_EQ(client_->SetNX(kCtx, c.key, "second", c.expiration).value_or(true), false) << c.key;
    EXPECT_EQ(client_->Get(kCtx, c.key).value_or("?"), "first");
    // The fallback -100 lies below every min_ttl, so an error fails the range check.
    int64_t ttl = ToInt(client_->Do(kCtx, {"PTTL", c.key})).value_or(-100);
    EXPECT_GE(ttl, c.min_ttl) << c.key;
    EXPECT_LE(ttl, c.max_ttl) << c.key;
  }
}

TEST_P(RedisHandleTest, Hashes) {
  const std::string h = Key("hash");
  // HSET answers with the number of new fields, not of fields written: 2 here, then 1 below, where
  // "b" is overwritten and only "c" is new.
  EXPECT_EQ(client_->HSet(kCtx, h, std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}).value_or(-1), 2);
  EXPECT_EQ(client_->HSet(kCtx, h, FieldValues{{"b", "20"}, {"c", "3"}}).value_or(-1), 1);
  EXPECT_EQ(client_->HMSet(kCtx, h, FieldValues{{"d", "4"}}).value_or(false), true);
  // An empty value is a stored value. The HGETALL and HMGET checks below rely on "e" to tell it
  // from a missing field.
  EXPECT_EQ(client_->HMSet(kCtx, h, std::map<std::string, std::string>{{"e", ""}}).value_or(false), true);
  EXPECT_EQ(client_->HSetNX(kCtx, h, "a", "x").value_or(true), false);
  EXPECT_EQ(client_->HSetNX(kCtx, h, "f", "6").value_or(false), true);

  EXPECT_EQ(client_->HGet(kCtx, h, "b").value_or("?"), "20");
  auto missing_field = client_->HGet(kCtx, h, "zz");
  ASSERT_FALSE(missing_field.ok());
  EXPECT_TRUE(IsNil(missing_field.error()));

  auto all = client_->HGetAll(kCtx, h);
  ASSERT_TRUE(all.ok()) << all.error().Text();
  EXPECT_EQ(*all, (std::map<std::string, std::string>{
                      {"a", "1"}, {"b", "20"}, {"c", "3"}, {"d", "4"}, {"e", ""}, {"f", "6"}}));
  // A missing hash reads as an empty map with success, unlike HGet on a missing field, which fails
  // with nil.
  auto none = client_->HGetAll(kCtx, Key("no-hash"));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto some = client_->HMGet(kCtx, h, {"c", "zz", "e"});
  ASSERT_TRUE(some.ok());
  // Answers keep the order of the request, and a missing field holds its place as nullopt, so
  // positions can be matched to names.
  EXPECT_EQ(*some, (std::vector<std::optional<std::string>>{"3", std::nullopt, ""}));

  // "a" and "b" are removed and "zz" did not exist, hence 2.
  EXPECT_EQ(client_->HDel(kCtx, h, {"a", "b", "zz"}).value_or(-1), 2);
  EXPECT_FALSE(client_->HGet(kCtx, h, "a").ok());

  // A server error is returned as the command's error, not as a nil read.
  ASSERT_TRUE(client_->Set(kCtx, Key("text"), "t", milliseconds(0)).ok());
  auto wrong = client_->HGet(kCtx, Key("text"), "a");
  ASSERT_FALSE(wrong.ok());
  EXPECT_FALSE(IsNil(wrong.error()));
  // rfind with start position 0 can only match at the very beginning, so comparing it with 0 is a
  // starts-with test. The other error prefix checks do the same.
  EXPECT_EQ(wrong.error().Text().rfind("WRONGTYPE", 0), 0u) << wrong.error().Text();
}

TEST_P(RedisHandleTest, UnlockReleasesOnlyForTheHolder) {
  const std::string lock = Key("lock");
  // The lock lives for a minute, far longer than the steps below need, so the key disappears
  // through Unlock and not by expiring.
  ASSERT_TRUE(client_->SetNX(kCtx, lock, "holder-1", milliseconds(60000)).value_or(false));
  // A server that does not know the script yet gets its text.
  auto& servers = Shared();
  if (GetParam()) {
    // Each node keeps its own script cache, and the lock's slot may belong to any of the three, so
    // all are flushed.
    for (int i = 0; i < 3; ++i) servers.cluster.node(i).Cli({"script", "flush"});
  } else {
    servers.single.Cli({"script", "flush"});
  }
  struct Step {
    std::string value;
    bool key_left;
  };
  // In order: another holder, an empty value, the real holder, and the real holder again after the
  // key is gone.
  const Step steps[] = {{"holder-2", true}, {"", true}, {"holder-1", false}, {"holder-1", false}};
  for (const auto& step : steps) {
    auto unlocked = client_->Unlock(kCtx, lock, step.value);
    // Unlock succeeds even when it removes nothing, so ok() does not tell a caller that the lock
    // was released. The Exists check below does.
    EXPECT_TRUE(unlocked.ok()) << (unlocked.ok() ? "" : unlocked.error().Text());
    EXPECT_EQ(client_->Exists(kCtx, {lock}).value_or(-1), step.key_left ? 1 : 0) << step.value;
  }
}

TEST_P(RedisHandleTest, PipelineResultsInOrderAndFirstFailure) {
  const std::string h = Key("data");
  ASSERT_TRUE(client_->HSet(kCtx, h, FieldValues{{"x", "10"}, {"y", "20"}}).ok());
  ASSERT_TRUE(client_->Set(kCtx, Key("s"), "text", milliseconds(0)).ok());

  auto pipe = client_->Pipeline();
  // Queueing returns a command object whose Result is read after Exec. It stays readable although
  // Exec empties the pipeline.
  auto x = pipe.HGet(kCtx, h, "x");
  auto all = pipe.HGetAll(kCtx, h);
  auto s = pipe.Get(kCtx, Key("s"));
  auto both = pipe.HMGet(kCtx, h, {"y", "none"});
  EXPECT_EQ(pipe.Len(), 4u);
  ASSERT_TRUE(pipe.Exec(kCtx).ok());
  EXPECT_EQ(pipe.Len(), 0u);
  EXPECT_EQ(x->Result().value_or("?"), "10");
  EXPECT_EQ(all->Result()->size(), 2u);
  EXPECT_EQ(s->Result().value_or("?"), "text");
  EXPECT_EQ(both->Result().value(), (std::vector<std::optional<std::string>>{"20", std::nullopt}));
  EXPECT_EQ(x->args(), (Args{"HGET", h, "x"}));

  // A read that finds nothing fails the batch; the others still have results.
  auto pipe2 = client_->Pipeline();
  auto found = pipe2.HGet(kCtx, h, "y");
  auto absent = pipe2.HGet(kCtx, h, "nothing");
  auto wrong = pipe2.HGet(kCtx, Key("s"), "f");
  auto failed = pipe2.Exec(kCtx);
  ASSERT_FALSE(failed.ok());
  // Two commands fail, and Exec reports the one queued first: the nil of absent, not the WRONGTYPE
  // of wrong.
  EXPECT_TRUE(IsNil(failed.error()));
  EXPECT_EQ(found->Result().value_or("?"), "20");
  EXPECT_TRUE(IsNil(absent->Result().error()));
  EXPECT_EQ(wrong->Result().error().Text().rfind("WRONGTYPE", 0), 0u);

  // An empty pipeline succeeds at once.
  auto empty = client_->Pipeline();
  EXPECT_TRUE(empty.Exec(kCtx).ok());

  // A read queued with a done context fails without being sent.
  auto [cancelled, cancel] = kCtx.WithCancel();
  cancel();
  auto pipe3 = client_->Pipeline();
  auto skipped = pipe3.Set(cancelled, Key("never"), "v", milliseconds(0));
  auto sent = pipe3.Set(kCtx, Key("sent"), "v", milliseconds(0));
  // The skipped command fails the batch as a whole, yet the one queued after it is still sent and
  // succeeds.
  EXPECT_FALSE(pipe3.Exec(kCtx).ok());
  EXPECT_EQ(skipped->Result().error().Text(), "context canceled");
  EXPECT_TRUE(sent->Result().ok());
  // Asks the server itself, which shows that the skipped write was not carried out.
  EXPECT_EQ(client_->Exists(kCtx, {Key("never")}).value_or(-1), 0);
}

TEST_P(RedisHandleTest, TxPipelineRunsInsideMultiExec) {
  const std::string counter = Key("counter");
  auto tx = client_->TxPipeline();
  auto set = tx.Set(kCtx, counter, "5", milliseconds(0));
  auto incr = tx.Do(kCtx, {"INCRBY", counter, "3"});
  auto get = tx.Get(kCtx, counter);
  ASSERT_TRUE(tx.Exec(kCtx).ok());
  EXPECT_EQ(set->Result().value_or("?"), "OK");
  // The three commands run in order: 5 is stored, INCRBY 3 makes it 8, and the GET after it reads
  // 8.
  EXPECT_EQ(incr->Result()->integer, 8);
  EXPECT_EQ(get->Result().value_or("?"), "8");

  // A command refused while queueing aborts the whole transaction.
  auto bad = client_->TxPipeline();
  auto first = bad.Set(kCtx, counter, "100", milliseconds(0));
  auto unknown = bad.Do(kCtx, {"NOSUCHCOMMAND", counter});
  auto status = bad.Exec(kCtx);
  ASSERT_FALSE(status.ok());
  EXPECT_NE(unknown->Result().error().Text().find("unknown command"), std::string::npos);
  // The refused command carries its own error, while the valid one queued before it reports the
  // abort. Status alone would not show which command was at fault.
  EXPECT_EQ(first->Result().error().Text().rfind("EXECABORT", 0), 0u) << first->Result().error().Text();
  // Still 8 from the first transaction, so the 100 was not written.
  EXPECT_EQ(client_->Get(kCtx, counter).value_or("?"), "8");
}

TEST_P(RedisHandleTest, KilledConnectionIsReplacedOnNextUse) {
  auto& servers = Shared();
  ASSERT_TRUE(client_->Set(kCtx, Key("k"), "v", milliseconds(0)).ok());
  // The second round kills the connections that replaced those of the first, so replacement has to
  // work repeatedly and not just once.
  for (int round = 0; round < 2; ++round) {
    if (GetParam()) {
      // This closes the ordinary connections of every handle on that node, not just this test's.
      // All nodes are hit because the key may live on any of them.
      for (int i = 0; i < 3; ++i) servers.cluster.node(i).Cli({"client", "kill", "type", "normal"});
    } else {
      servers.single.Cli({"client", "kill", "type", "normal"});
    }
    std::this_thread::sleep_for(milliseconds(50));  // let the close reach our socket
    // The test makes one attempt only: the first call after the kill must already succeed.
    EXPECT_EQ(client_->Get(kCtx, Key("k")).value_or("?"), "v") << "round " << round;
    auto pipe = client_->Pipeline();
    auto got = pipe.Get(kCtx, Key("k"));
    EXPECT_TRUE(pipe.Exec(kCtx).ok());
    EXPECT_EQ(got->Result().value_or("?"), "v");
  }
}

TEST_P(RedisHandleTest, ManyThreadsShareASmallPool) {
  // Eight threads over a pool of two (per node): every reply reaches the
  // thread that asked, whether sent alone or in a pipeline.
  std::vector<std::thread> threads;
  // Threads only count mismatches here, and the total is asserted once after they have all joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // The thread number keeps threads off each other's keys. Each thread goes round its ten
        // keys ten times.
        std::string key = "thread:" + std::to_string(t) + ":" + std::to_string(i % 10);
        // Values are unique over all threads because i stays below 100. Thread 3 at i = 42 writes
        // "3042" to "thread:3:2", so a reply meant for another caller cannot match.
        std::string value = std::to_string(t * 1000 + i);
        if (!client_->Set(kCtx, key, value, milliseconds(0)).ok()) ++wrong;
        auto pipe = client_->Pipeline();
        auto again = pipe.Get(kCtx, key);
        // The next key has not been written yet during a thread's first round and may read as nil,
        // which fails the batch. That is why the status of Exec and this result are ignored.
        // Without a hash tag the two keys may also sit on different nodes.
        auto other = pipe.Get(kCtx, "thread:" + std::to_string(t) + ":" + std::to_string((i + 1) % 10));
        (void)pipe.Exec(kCtx);
        if (again->Result().value_or("") != value) ++wrong;
        if (client_->Get(kCtx, key).value_or("") != value) ++wrong;
        (void)other;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_P(RedisHandleTest, ClosedHandleRefusesCommands) {
  handle_->cleanup();
  // Otherwise the Handle destructor would run the cleanup a second time.
  handle_->cleanup = nullptr;
  auto after = client_->Get(kCtx, Key("k"));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().Text(), "redis: client is closed");
  // The client is closed by now, and closing it again is reported as an error.
  EXPECT_FALSE(client_->Close().ok());
}

// The returned names become part of the test name, and through it part of every key built by
// Key().
INSTANTIATE_TEST_SUITE_P(Handles, RedisHandleTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Cluster" : "Single"; });

// ---- cluster specifics ----

TEST(RedisClusterTest, PipelineSpanningAllMastersKeepsOrder) {
  auto& cluster = Shared().cluster;
  auto handle = Open("CLUSTER", cluster.addresses(), 2);
  ASSERT_NE(handle, nullptr);
  std::vector<std::string> keys;
  std::set<int> owners;
  // Read once before the loop, since each call queries all three nodes.
  const std::vector<int> slot_owners = SlotOwners(cluster);
  for (int i = 0; i < 60; ++i) {
    keys.push_back("span:" + std::to_string(i));
    owners.insert(slot_owners[KeySlot(keys.back())]);
  }
  // Guards the point of the test: if the keys fell on fewer masters, the pipeline would not have
  // to be split and merged over all of them.
  ASSERT_EQ(owners, (std::set<int>{0, 1, 2})) << "the keys must land on all three masters";

  auto writes = handle->client->Pipeline();
  for (size_t i = 0; i < keys.size(); ++i) writes.Set(kCtx, keys[i], "value-" + std::to_string(i), milliseconds(0));
  ASSERT_TRUE(writes.Exec(kCtx).ok());

  // Reads interleaved with a miss: every result belongs to its own command.
  auto reads = handle->client->Pipeline();
  std::vector<CmdPtr<std::string>> results;
  for (size_t i = 0; i < keys.size(); ++i) {
    results.push_back(reads.Get(kCtx, keys[i]));
    // The miss follows key 30 and so takes index 31. From there on results run one ahead of keys:
    // results[32] must hold "value-31".
    if (i == 30) results.push_back(reads.Get(kCtx, "span:absent"));
  }
  auto status = reads.Exec(kCtx);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(IsNil(status.error()));
  // i walks the 61 results and k the 60 keys. Only k stands still at the miss.
  for (size_t i = 0, k = 0; i < results.size(); ++i) {
    if (i == 31) {
      EXPECT_TRUE(IsNil(results[i]->Result().error()));
      continue;
    }
    EXPECT_EQ(results[i]->Result().value_or("?"), "value-" + std::to_string(k)) << i;
    ++k;
  }
  // Each master really holds some of them.
  for (int node = 0; node < 3; ++node) EXPECT_NE(Trim(cluster.node(node).Cli({"dbsize"})), "0");
}

// Moves `slot` (and `key` in it) from node `from` to node `to`. With
// `finish` false the migration stays half done, so the old owner answers ASK.
void MigrateSlot(RedisCluster& cluster, int slot, int from, int to, const std::string& key, bool finish) {
  std::string from_id = Trim(cluster.node(from).Cli({"cluster", "myid"}));
  std::string to_id = Trim(cluster.node(to).Cli({"cluster", "myid"}));
  std::string s = std::to_string(slot);
  // The target is set to importing before the source is set to migrating. In the other order the
  // source could send clients to a node that does not yet accept the slot.
  cluster.node(to).Cli({"cluster", "setslot", s, "importing", from_id});
  cluster.node(from).Cli({"cluster", "setslot", s, "migrating", to_id});
  // Copies the one key to database 0 of the target with a time-out of 5000 ms and deletes it at
  // the source. Other keys in the slot would stay behind, so the slot should hold no others.
  cluster.node(from).Cli({"migrate", "127.0.0.1", std::to_string(cluster.node(to).port()), key, "0", "5000"});
  if (!finish) return;
  // Told to every node directly, so the third one does not have to learn of the new owner from the
  // others.
  for (int i = 0; i < 3; ++i) cluster.node(i).Cli({"cluster", "setslot", s, "node", to_id});
}

TEST(RedisClusterTest, FollowsMovedAndAskRedirections) {
  auto& cluster = Shared().cluster;
  auto handle = Open("cluster", cluster.addresses(), 2);
  ASSERT_NE(handle, nullptr);
  Client& client = *handle->client;

  struct Case {
    std::string key;
    bool finish;  // true: MOVED (slot handed over); false: ASK (mid-migration)
  };
  const Case cases[] = {{"moved-key", true}, {"ask-key", false}};
  // A key outside the migrated slots, read later in the same pipeline as the moved key to show
  // that a redirected command leaves its neighbour's result alone.
  ASSERT_TRUE(client.Set(kCtx, "stays", "here", milliseconds(0)).ok());
  for (const auto& c : cases) {
    ASSERT_TRUE(client.Set(kCtx, c.key, "before", milliseconds(0)).ok());  // slot map loaded
    int slot = KeySlot(c.key);
    int from = OwnerOf(cluster, slot);
    // SlotOwners gives -1 for an unowned slot, which must not be used as a node index.
    ASSERT_GE(from, 0);
    // The next node, with 2 wrapping round to 0, so source and target always differ.
    int to = (from + 1) % 3;
    MigrateSlot(cluster, slot, from, to, c.key, c.finish);
    // The old owner no longer has the key.
    EXPECT_EQ(Trim(cluster.node(from).Cli({"cluster", "countkeysinslot", std::to_string(slot)})), "0") << c.key;
    // Together with the count of 0 on the old owner, this proves that the reads below can only
    // succeed by following the redirection.
    EXPECT_EQ(Trim(cluster.node(to).Cli({"cluster", "countkeysinslot", std::to_string(slot)})), "1") << c.key;

    EXPECT_EQ(client.Get(kCtx, c.key).value_or("?"), "before") << c.key;
    auto pipe = client.Pipeline();
    auto got = pipe.Get(kCtx, c.key);
    auto other = pipe.Get(kCtx, "stays");
    ASSERT_TRUE(pipe.Exec(kCtx).ok()) << c.key;
    EXPECT_EQ(got->Result().value_or("?"), "before");
    EXPECT_EQ(other->Result().value_or("?"), "here");
    if (c.finish) {
      // Writes land on the new owner.
      ASSERT_TRUE(client.Set(kCtx, c.key, "after", milliseconds(0)).ok());
      // Read with redis-cli on the new owner itself, so the handle's own routing plays no part in
      // the check.
      EXPECT_EQ(Trim(cluster.node(to).Cli({"get", c.key})), "after");
    } else {
      // End the migration so later tests see a stable cluster.
      std::string to_id = Trim(cluster.node(to).Cli({"cluster", "myid"}));
      // The key has already been moved, so only the slot's owner is left to settle, on all three
      // nodes.
      for (int i = 0; i < 3; ++i) cluster.node(i).Cli({"cluster", "setslot", std::to_string(slot), "node", to_id});
    }
  }
}

// ---- construction ----

TEST(NewRedisDBTest, AddressesTypesAndPing) {
  auto& servers = Shared();
  const std::string good = servers.single.address();
  // A port picked as free, so connecting to it should be refused at once rather than time out.
  const std::string closed = "127.0.0.1:" + std::to_string(testing::FreePort());

  struct Case {
    std::string name, type;
    std::vector<std::string> addrs;
    bool ok;
  };
  const Case cases[] = {
      {"single uses only the first address", "single", {good, closed, closed}, true},
      {"first address unreachable", "", {closed, good}, false},
      {"cluster in lower case over every node", "cluster", servers.cluster.addresses(), true},
      {"cluster with one reachable seed", "Cluster", {closed, servers.cluster.addresses()[1]}, true},
  };
  for (const auto& c : cases) {
    auto opened = NewRedisDB(c.type, c.addrs, "", 0);
    // Fatal, because the rest of the loop reads either the error or the value depending on this
    // answer.
    ASSERT_EQ(opened.ok(), c.ok) << c.name;
    if (!opened.ok()) {
      EXPECT_EQ(opened.error().Text().rfind("Redis客户端Ping错误: ", 0), 0u) << opened.error().Text();
      continue;
    }
    // Releases each handle at once, as these are not wrapped in a Handle.
    opened->second();
  }

  auto empty = NewRedisDB("", {}, "", 0);
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().Text().find("Addrs"), std::string::npos);

  // Lower-case "cluster" really routes by slot: a key owned by another master
  // than the first address is still read.
  auto cluster = Open("cluster", {servers.cluster.addresses()[0]});
  ASSERT_NE(cluster, nullptr);
  // The same node seen through a single-server handle, as the counterpart: it has to meet the
  // redirection that the cluster handle follows.
  auto single_view = Open("", {servers.cluster.addresses()[0]});
  ASSERT_NE(single_view, nullptr);
  std::string remote_key;
  const std::vector<int> slot_owners = SlotOwners(servers.cluster);
  // Ends at the first key whose slot is not on node 0. It relies on node 0 not owning every slot,
  // otherwise it would not stop.
  for (int i = 0; remote_key.empty(); ++i) {
    std::string key = "remote:" + std::to_string(i);
    if (slot_owners[KeySlot(key)] != 0) remote_key = key;
  }
  ASSERT_TRUE(cluster->client->Set(kCtx, remote_key, "r", milliseconds(0)).ok());
  EXPECT_EQ(cluster->client->Get(kCtx, remote_key).value_or("?"), "r");
  auto moved = single_view->client->Get(kCtx, remote_key);
  ASSERT_FALSE(moved.ok());
  // The single-server handle passes the redirection on as an ordinary error and does not follow
  // it.
  EXPECT_EQ(moved.error().Text().rfind("MOVED", 0), 0u);
}

TEST(NewRedisDBTest, PasswordIsUsedAndNeverShown) {
  // A server of its own, because a password set on the shared one would lock out the other tests.
  RedisServer server;
  const std::string secret = "s3cret-Pa55";
  server.Cli({"config", "set", "requirepass", secret});
  {
    auto opened = NewRedisDB("", {server.address()}, secret, 2);
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    EXPECT_TRUE(opened->first->Set(kCtx, "k", "v", milliseconds(0)).ok());
    opened->second();
  }
  for (const std::string& password : {std::string(), std::string("wrong-secret")}) {
    auto opened = NewRedisDB("", {server.address()}, password, 2);
    ASSERT_FALSE(opened.ok()) << password;
    EXPECT_EQ(opened.error().Verbose().find(secret), std::string::npos);
    // Searching for an empty text matches at position 0 in any string, so this check makes sense
    // only for a real password.
    if (!password.empty()) {
      EXPECT_EQ(opened.error().Verbose().find(password), std::string::npos);
    }
  }
}

// A server that takes the connection and never answers: the cause names the
// address and the time-out that ran out, the handle's own or the caller's
// shorter deadline.
TEST(NewRedisDBTest, SilentServerTimesOutNamingAddressAndTimeout) {
  testing::SilentListener silent;
  // NewRedisDB pings before it returns, so the silence already shows here, and this call takes
  // about ten seconds.
  auto opened = NewRedisDB("", {silent.address()}, "", 1);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().Text(),
            "Redis客户端Ping错误: redis " + silent.address() + ": no answer within 10 seconds");

  // Built directly because NewRedisDB would fail at its ping and the Get below would not be
  // reached.
  SingleClient client(silent.address(), "", 1);
  auto [ctx, cancel] = kCtx.WithTimeout(milliseconds(250));
  auto got = client.Get(ctx, "k");
  cancel();
  ASSERT_FALSE(got.ok());
  const std::string& text = got.error().Text();
  // Only the start and the end are compared; the number of milliseconds in between is left open.
  EXPECT_TRUE(text.starts_with("redis " + silent.address() + ": no answer within ") && text.ends_with(" ms")) << text;
}

// ---- a server that goes away, a pool that is full ----

// A field of INFO's answer, such as "connected_clients".
int64_t InfoField(const RedisServer& server, const std::string& section, const std::string& field) {
  std::string info = server.Cli({"info", section});
  // The colon keeps a longer name that merely begins with field from matching.
  size_t at = info.find(field + ":");
  // Skips the name and its colon, and std::stoll stops at the line end. "connected_clients:3"
  // gives 3, and a missing field gives -1.
  return at == std::string::npos ? -1 : std::stoll(info.substr(at + field.size() + 1));
}

TEST(RedisServerLossTest, CommandsFailWhileTheServerIsDownAndRecoverOnceItIsBack) {
  RedisServer server;
  auto handle = Open("", {server.address()}, 2);
  ASSERT_NE(handle, nullptr);
  Client& client = *handle->client;
  ASSERT_TRUE(client.Set(kCtx, "k", "before", milliseconds(0)).ok());

  server.Stop();
  // Every kind of call fails, each on its own (the handle does not retry and
  // does not hang), and names the server it could not reach.
  auto get = client.Get(kCtx, "k");
  ASSERT_FALSE(get.ok());
  EXPECT_NE(get.error().Text().find(server.address()), std::string::npos) << get.error().Text();
  auto set = client.Set(kCtx, "k", "during", milliseconds(0));
  ASSERT_FALSE(set.ok());
  EXPECT_NE(set.error().Text().find(server.address()), std::string::npos) << set.error().Text();
  auto pipe = client.Pipeline();
  auto queued = pipe.Get(kCtx, "k");
  EXPECT_FALSE(pipe.Exec(kCtx).ok());
  EXPECT_FALSE(queued->Result().ok());

  server.Start();  // the same port, empty
  auto gone = client.Get(kCtx, "k");
  ASSERT_FALSE(gone.ok());
  // A nil reply, unlike a connection error, can only come from a server that answered: the same
  // handle has reached the restarted, empty one.
  EXPECT_EQ(gone.error().Text(), "redis: nil reply");
  ASSERT_TRUE(client.Set(kCtx, "k", "after", milliseconds(0)).ok());
  EXPECT_EQ(client.Get(kCtx, "k").value_or("?"), "after");
}

TEST(RedisPoolTest, PoolSizeBoundsTheConnectionsAndCallersWaitForAFreeOne) {
  RedisServer server;
  // Taken before the handle is opened, and it already includes the connection of this very query.
  // Only later redis-cli calls have to be subtracted at the end.
  const int64_t connections_before = InfoField(server, "stats", "total_connections_received");
  auto handle = Open("", {server.address()}, 2);
  ASSERT_NE(handle, nullptr);
  Client& client = *handle->client;
  int cli_calls = 0;  // each redis-cli call is a connection too
  auto connected = [&] {
    cli_calls += 1;
    // Leaves out the asking redis-cli itself, so the result is the number of connections held by
    // the pool.
    return InfoField(server, "clients", "connected_clients") - 1;  // the redis-cli asking
  };

  // Writes wait in the server while it is paused: the two connections of the
  // pool are held by two writers, the other four writers wait for them.
  server.Cli({"client", "pause", "30000", "write"});
  ++cli_calls;
  // Counted just before Set, so 6 means that all writers have started, not that they are already
  // waiting. The loop below therefore also waits for two connections.
  std::atomic<int> entered{0};
  std::vector<std::future<bool>> writers;
  for (int i = 0; i < 6; ++i) {
    // std::launch::async gives each writer a thread of its own. A deferred one would not start
    // before get() and would break the wait_for check below.
    writers.push_back(std::async(std::launch::async, [&client, &entered, i] {
      ++entered;
      return client.Set(kCtx, "w" + std::to_string(i), "v", milliseconds(0)).ok();
    }));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // While entered is below 6 the right side is not evaluated, so no redis-cli call is made or
  // counted. The ten-second limit ends well within the 30-second pause.
  while ((entered < 6 || connected() < 2) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(connected(), 2);
  // A wait of zero only polls: timeout means that the writer is still blocked.
  for (auto& writer : writers) EXPECT_EQ(writer.wait_for(milliseconds(0)), std::future_status::timeout);

  // A reader finds no free connection either, and gives up at its deadline.
  auto [ctx, cancel] = kCtx.WithTimeout(milliseconds(200));
  // Only writes are paused, so a read that got a connection would be answered. Failing at the
  // deadline shows that it was waiting for the pool.
  auto read = client.Get(ctx, "w0");
  cancel();
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Text(), "context deadline exceeded");

  server.Cli({"client", "unpause"});
  ++cli_calls;
  // get() waits for each writer, so all six writes have finished before connections are counted
  // again.
  for (auto& writer : writers) EXPECT_TRUE(writer.get());
  EXPECT_EQ(connected(), 2);
  const int64_t connections_after = InfoField(server, "stats", "total_connections_received");
  // The last query counts its own connection too. With 5 redis-cli calls since the start and a
  // total that rose by 7, 2 are left for the pool.
  ++cli_calls;
  EXPECT_EQ(connections_after - connections_before - cli_calls, 2) << "the pool never opened more than two";
}

TEST(RedisContextTest, DoneContextFailsWithoutSending) {
  auto handle = Open("", {Shared().single.address()});
  ASSERT_NE(handle, nullptr);
  auto [cancelled, cancel] = kCtx.WithCancel();
  cancel();
  auto set = handle->client->Set(cancelled, "ctx-key", "v", milliseconds(0));
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error().Text(), "context canceled");
  // Asks through a live context whether the write reached the server. This holds only as long as
  // no other test on the shared server sets "ctx-key".
  EXPECT_EQ(handle->client->Exists(kCtx, {"ctx-key"}).value_or(-1), 0);
}

}  // namespace
}  // namespace computed::store::redis
