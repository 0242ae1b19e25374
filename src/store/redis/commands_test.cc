/*
 * Checks the parts of the Redis client that need no server: the words built for commands, the
 * conversion of replies, address parsing and the release script's digest. Replies are put together
 * by hand with Make and given straight to the converters.
 */
#include <gtest/gtest.h>

#include "store/redis/cmd.h"
#include "store/redis/connection.h"
#include "store/redis/pipeline.h"
#include "store/redis/release_script.h"

namespace computed::store::redis {
namespace {

using std::chrono::milliseconds;

TEST(CommandWordsTest, ExpirationsAndConditionalSets) {
  struct Case {
    Args got;
    Args want;
  };
  // A zero expiration adds no option, whole seconds use EX, and anything finer uses PX so that
  // 1500 ms is not rounded. SetNX with an expiration becomes SET with NX, which sets value and
  // expiry in one command.
  const Case cases[] = {
      {command::Set("k", "v", milliseconds(0)), {"SET", "k", "v"}},
      {command::Set("k", "v", milliseconds(3000)), {"SET", "k", "v", "EX", "3"}},
      {command::Set("k", "v", milliseconds(1500)), {"SET", "k", "v", "PX", "1500"}},
      {command::SetNX("k", "v", milliseconds(0)), {"SETNX", "k", "v"}},
      {command::SetNX("k", "v", milliseconds(60000)), {"SET", "k", "v", "NX", "EX", "60"}},
      {command::SetNX("k", "v", milliseconds(5)), {"SET", "k", "v", "NX", "PX", "5"}},
      {command::HashWrite("HMSET", "h", {{"a", "1"}, {"b", "2"}}), {"HMSET", "h", "a", "1", "b", "2"}},
      {command::HMGet("h", {"a", "b"}), {"HMGET", "h", "a", "b"}},
      {command::Del({"a", "b"}), {"DEL", "a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

Reply Make(Reply::Type type, std::string text = "", int64_t integer = 0) {
  Reply reply;
  reply.type = type;
  reply.text = std::move(text);
  reply.integer = integer;
  return reply;
}

// Covers the distinctions callers depend on: nil against a server error, false against a failure,
// and a missing element against an empty one.
TEST(ReplyConversionTest, NilErrorsAndTypes) {
  using T = Reply::Type;
  EXPECT_TRUE(IsNil(ToText(Make(T::kNil)).error()));
  EXPECT_EQ(*ToText(Make(T::kString, "x")), "x");
  EXPECT_EQ(ToText(Make(T::kError, "WRONGTYPE Operation")).error().Text(), "WRONGTYPE Operation");
  EXPECT_FALSE(IsNil(ToText(Make(T::kError, "ERR")).error()));
  EXPECT_EQ(*ToInt(Make(T::kInteger, "", 7)), 7);
  EXPECT_FALSE(ToInt(Make(T::kString, "7")).ok());
  EXPECT_EQ(*ToBool(Make(T::kInteger, "", 1)), true);
  EXPECT_EQ(*ToBool(Make(T::kInteger, "", 0)), false);
  EXPECT_EQ(*ToBool(Make(T::kStatus, "OK")), true);
  EXPECT_EQ(*ToBool(Make(T::kNil)), false);  // SET NX that did not set
  // An I/O error must come through a converter with its text unchanged.
  EXPECT_EQ(ToInt(util::Error("io")).error().Text(), "io");

  Reply array = Make(T::kArray);
  array.elements = {Make(T::kString, "a"), Make(T::kNil), Make(T::kString, "")};
  // The converter takes its argument by value, so it empties a copy and the same array can be used
  // again for ToMap below.
  auto values = ToValues(array);
  ASSERT_TRUE(values.ok());
  ASSERT_EQ(values->size(), 3u);
  EXPECT_EQ((*values)[0], "a");
  EXPECT_EQ((*values)[1], std::nullopt);
  EXPECT_EQ((*values)[2], "");
  EXPECT_FALSE(ToMap(array).ok());  // odd number of elements
}

TEST(AddressTest, Parse) {
  auto v4 = ParseAddress("127.0.0.1:6379");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->host, "127.0.0.1");
  EXPECT_EQ(v4->port, 6379);
  // The brackets only separate the IPv6 address from the port and are not part of the host.
  auto v6 = ParseAddress("[::1]:7000");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 7000);
  // In order: no colon twice, an empty host, an empty port, ports below and above the valid range,
  // and trailing characters after the digits.
  for (const char* bad : {"", "localhost", ":6379", "host:", "host:0", "host:70000", "host:12a"}) {
    EXPECT_FALSE(ParseAddress(bad).ok()) << bad;
  }
}

TEST(ReleaseScriptTest, DigestIsTheSha1OfTheSource) {
  // A published SHA-1 test vector, which checks the hash function independently before the
  // script's digest is compared with it.
  EXPECT_EQ(Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  const auto& script = ReleaseScript::Get();
  EXPECT_EQ(script.digest(), Sha1Hex(script.source()));
  EXPECT_EQ(script.digest().size(), 40u);
}

}  // namespace
}  // namespace computed::store::redis
