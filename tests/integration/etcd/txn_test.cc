// Conditional writes and deletes (etcd transactions), the leases and
// revisions a listing gives, and what a keep-alive answers, against a real
// etcd.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

#include "etcd_config.h"
#include "store/etcd/client.h"
#include "support/servers.h"

namespace computed::store::etcd {
namespace {

using computed::testing::EtcdServer;
using computed::testing::HasProgram;

const util::Context kBackground = util::Context::Background();

class EtcdTxnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HasProgram("etcd")) GTEST_SKIP() << "etcd is not installed";
  }
};

// Returns nullopt for a missing key and also for a failed call, but a failure is recorded as a
// test failure first, so it cannot pass for a missing key. EXPECT is used because ASSERT needs a
// function that returns void.
std::optional<std::string> ValueOf(Client& client, const std::string& key) {
  auto value = client.Get(kBackground, key);
  EXPECT_TRUE(value.ok()) << value.error().Text();
  return value.ok() ? *value : std::nullopt;
}

TEST_F(EtcdTxnTest, PutIfAbsentWritesOnlyAMissingKey) {
  EtcdServer server;
  auto client = NewConn(EtcdConfigFor({server.endpoint()}));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  // The first star opens the result and the second the pointer in it; client keeps ownership and
  // must outlive this reference.
  Client& etcd = **client;
  ASSERT_TRUE(etcd.Put(kBackground, "/t/present", "old").ok());
  // Written and then deleted, so that the key has a history but no current value.
  ASSERT_TRUE(etcd.Put(kBackground, "/t/deleted", "old").ok());
  ASSERT_TRUE(etcd.Delete(kBackground, "/t/deleted").ok());
  ASSERT_TRUE(etcd.Put(kBackground, "/t/empty", "").ok());

  struct Case {
    const char* key;
    bool written;
    const char* after;
  } cases[] = {
      {"/t/missing", true, "new"},
      {"/t/present", false, "old"},
      {"/t/deleted", true, "new"},  // a deleted key is absent again
      {"/t/empty", false, ""},      // an empty value is still a key
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The call succeeds whether or not it writes; the bool tells which, so a key that is already
    // there is not an error.
    auto written = etcd.PutIfAbsent(kBackground, c.key, "new");
    ASSERT_TRUE(written.ok()) << written.error().Text();
    EXPECT_EQ(*written, c.written);
    EXPECT_EQ(ValueOf(etcd, c.key), std::optional<std::string>(c.after));
    // A second try never writes.
    auto again = etcd.PutIfAbsent(kBackground, c.key, "newer");
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_FALSE(*again);
    EXPECT_EQ(ValueOf(etcd, c.key), std::optional<std::string>(c.after));
  }
}

TEST_F(EtcdTxnTest, PutIfAbsentWithALeaseIsGoneWithTheLease) {
  EtcdServer server;
  auto client = NewConn(EtcdConfigFor({server.endpoint()}));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  Client& etcd = **client;
  // Thirty seconds is far longer than the test should take, so the key goes away through Revoke
  // and not by running out.
  auto lease = etcd.Grant(kBackground, 30);
  ASSERT_TRUE(lease.ok()) << lease.error().Text();
  auto written = etcd.PutIfAbsent(kBackground, "/t/leased", "a", *lease);
  ASSERT_TRUE(written.ok() && *written);

  auto records = etcd.ListRecords(kBackground, "/t/");
  ASSERT_TRUE(records.ok()) << records.error().Text();
  // Asserted before the index below, which would be invalid on an empty list.
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].lease, *lease);

  // Revoking a lease deletes the keys attached to it at once, without waiting for its time to run
  // out.
  ASSERT_TRUE(etcd.Revoke(kBackground, *lease).ok());
  EXPECT_EQ(ValueOf(etcd, "/t/leased"), std::nullopt);
  // The key is absent again, so the write goes through, this time without a lease.
  written = etcd.PutIfAbsent(kBackground, "/t/leased", "b");
  ASSERT_TRUE(written.ok() && *written);
  EXPECT_EQ(ValueOf(etcd, "/t/leased"), std::optional<std::string>("b"));
}

TEST_F(EtcdTxnTest, DeleteIfValueDeletesOnlyTheGivenValue) {
  EtcdServer server;
  auto client = NewConn(EtcdConfigFor({server.endpoint()}));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  Client& etcd = **client;
  ASSERT_TRUE(etcd.Put(kBackground, "/t/mine", "me").ok());
  ASSERT_TRUE(etcd.Put(kBackground, "/t/theirs", "them").ok());
  ASSERT_TRUE(etcd.Put(kBackground, "/t/empty", "").ok());

  struct Case {
    const char* key;
    const char* value;
    bool deleted;
    // The value left after the call, with nullopt for no key. "/t/theirs" keeps "them" because the
    // given value "me" does not match.
    std::optional<std::string> after;
  } cases[] = {
      {"/t/mine", "me", true, std::nullopt},
      {"/t/theirs", "me", false, "them"},
      {"/t/missing", "me", false, std::nullopt},
      {"/t/missing", "", false, std::nullopt},  // no key is not an empty value
      {"/t/empty", "", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    // A value that differs and a key that is missing both give a successful false, not an error.
    auto deleted = etcd.DeleteIfValue(kBackground, c.key, c.value);
    ASSERT_TRUE(deleted.ok()) << deleted.error().Text();
    EXPECT_EQ(*deleted, c.deleted);
    EXPECT_EQ(ValueOf(etcd, c.key), c.after);
  }
}

TEST_F(EtcdTxnTest, ListRecordsGivesLeasesAndRevisions) {
  EtcdServer server;
  auto client = NewConn(EtcdConfigFor({server.endpoint()}));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  Client& etcd = **client;
  auto lease = etcd.Grant(kBackground, 30);
  ASSERT_TRUE(lease.ok()) << lease.error().Text();
  // "/r/b" is written before "/r/a", so creation order and key order differ and the checks below
  // can tell them apart.
  ASSERT_TRUE(etcd.Put(kBackground, "/r/b", "1", *lease).ok());
  ASSERT_TRUE(etcd.Put(kBackground, "/r/a", "1").ok());
  // Sorts directly after the keys under "/r/", so a range that reached one key too far would give
  // three records.
  ASSERT_TRUE(etcd.Put(kBackground, "/r0", "outside").ok());
  auto first = etcd.ListRecords(kBackground, "/r/");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_TRUE(etcd.Put(kBackground, "/r/a", "2").ok());
  auto second = etcd.ListRecords(kBackground, "/r/");
  ASSERT_TRUE(second.ok()) << second.error().Text();

  ASSERT_EQ(first->size(), 2u);
  ASSERT_EQ(second->size(), 2u);
  // Records come in key order, so "/r/a" is at 0 although it was written second. The references
  // point into the two lists, which must stay unchanged while they are used.
  const Record& a1 = (*first)[0];
  const Record& b1 = (*first)[1];
  const Record& a2 = (*second)[0];
  EXPECT_EQ(a1.key, "/r/a");
  EXPECT_EQ(b1.key, "/r/b");
  EXPECT_EQ(b1.lease, *lease);
  // 0 stands for a key without a lease.
  EXPECT_EQ(a1.lease, 0);
  // /r/b was created first; overwriting /r/a keeps its creation.
  EXPECT_LT(b1.create_revision, a1.create_revision);
  // Each put raises the store's revision by one. If "/r/b" is written at revision n, "/r/a" is
  // created at n+1, "/r0" at n+2, and the overwrite happens at n+3. So the creation revision of
  // "/r/a" stays n+1 while its modification revision moves from n+1 to n+3.
  EXPECT_EQ(a2.value, "2");
  EXPECT_EQ(a2.create_revision, a1.create_revision);
  EXPECT_GT(a2.mod_revision, a1.mod_revision);
}

TEST_F(EtcdTxnTest, KeepAliveTellsAnEndedLeaseFromAnUnreachableEtcd) {
  EtcdServer server;
  auto client = NewConn(EtcdConfigFor({server.endpoint()}));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  Client& etcd = **client;
  auto live = etcd.Grant(kBackground, 30);
  auto revoked = etcd.Grant(kBackground, 30);
  ASSERT_TRUE(live.ok() && revoked.ok());
  ASSERT_TRUE(etcd.Revoke(kBackground, *revoked).ok());

  // The answer is the lease's time to live in seconds, which must be above 0 and at most the 30
  // granted.
  auto ttl = etcd.KeepAliveOnce(kBackground, *live);
  ASSERT_TRUE(ttl.ok()) << ttl.error().Text();
  EXPECT_GT(*ttl, 0);
  EXPECT_LE(*ttl, 30);
  // An ended lease gives a successful 0, so a caller can give the lease up on 0 and treat an error
  // as an unknown state.
  ttl = etcd.KeepAliveOnce(kBackground, *revoked);
  ASSERT_TRUE(ttl.ok()) << ttl.error().Text();
  EXPECT_EQ(*ttl, 0);
  ttl = etcd.KeepAliveOnce(kBackground, 0x7e57);  // never granted
  ASSERT_TRUE(ttl.ok()) << ttl.error().Text();
  EXPECT_EQ(*ttl, 0);

  // A hung etcd keeps its connections open and answers nothing.
  server.Signal(SIGSTOP);
  // The stopped server will not answer, so this deadline is what ends the call.
  auto [ctx, cancel] = kBackground.WithTimeout(std::chrono::milliseconds(500));
  // Uses the live lease, so the failure cannot come from a lease that has ended.
  ttl = etcd.KeepAliveOnce(ctx, *live);
  // A stopped process cannot shut itself down, so it is resumed before Stop.
  server.Signal(SIGCONT);
  cancel();
  EXPECT_FALSE(ttl.ok());
  // Now the process is gone instead of hung; this too must be an error and not 0.
  server.Stop();
  // A new context is needed, as the first one has been cancelled and would fail the call by
  // itself.
  auto [ctx2, cancel2] = kBackground.WithTimeout(std::chrono::milliseconds(500));
  ttl = etcd.KeepAliveOnce(ctx2, *live);
  cancel2();
  EXPECT_FALSE(ttl.ok());
}

}  // namespace
}  // namespace computed::store::etcd
