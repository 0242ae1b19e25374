/*
 * Pins the exact text of the keys built by the Redis key helpers, ValueKey and Key. One table
 * compares each built key with its literal spelling, and a second test checks that a key of one
 * part points at the caller's own characters.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "cache/key.h"
#include "cache/redis_keys.h"
#include "cache/value_key.h"

namespace computed::cache {
namespace {

// The keys other services read and write: a changed spelling loses their data.
TEST(KeyLayoutsTest, KeysAreSpelledAsTheOtherServicesSpellThem) {
  // With "p1:" in front this makes 203 characters, more than the 160 Key holds inline, so the heap
  // path is covered too.
  const std::string long_id(200, 'x');
  // Both fields own their text, because a Key cannot be copied and the temporaries in the table
  // are gone before the loop runs.
  struct Case {
    std::string key;
    std::string expected;
  };
  // Empty parts keep their separators, as in "m1||t1", so the position of each part stays
  // readable.
  const Case cases[] = {
      {RecordHashKey("p1", kModelHash), "p1:table"},
      {RecordHashKey("p1", "m1"), "p1:m1"},
      {RecordHashKey("p1", kDepartmentHash), "p1:dept"},
      {RecordHashKey("p1", kUserHash), "p1:user"},
      {RecordHashKey("p1", kSystemVariableHash), "p1:system_variable"},
      {RecordHashKey("p1", kSettingsHash), "p1:setting"},
      {std::string(kSettingsField), "setting"},
      {GroupUsersKey("p1", "g1", kDepartmentGroup), "p1:g1:dept"},
      {GroupUsersKey("p1", "g1", kRoleGroup), "p1:g1:role"},
      {LockKey("p1:user"), "p1:user:lock"},
      {DeviceValuesKey("p1", "m1", "d1"), "p1:m1:d1:data"},
      {ModelValuesKey("p1", "m1"), "p1:m1:data"},
      {ModelValuesField("d1", "t1"), "d1|t1"},
      {ModelValuesField("", ""), "|"},
      {HandoverKey("computed", 7), "computed:cluster:handover:7"},
      {SupervisionStateField("noData", "p1:m1:d1:t1"), "noData:p1:m1:d1:t1"},
      {WarnedKey("computed", "sameValue", "p1:m1:d1:t1"), "computed:cluster:warned:sameValue:p1:m1:d1:t1"},
      {ValueKey("m1", "d1", "t1"), "m1|d1|t1"},
      {ValueKey("m1", "", "t1"), "m1||t1"},
      {std::string(Key({"p1", "m1", "d1"}, ':')), "p1:m1:d1"},
      {std::string(Key({"p1"}, ':')), "p1"},
      {std::string(Key({"p1", long_id}, ':')), "p1:" + long_id},  // beyond the inline room
  };
  for (const Case& c : cases) EXPECT_EQ(c.key, c.expected);
}

TEST(KeyLayoutsTest, KeyOfOnePartIsThatPart) {
  const std::string project = "p1";
  const Key key({project}, ':');
  // Compares addresses, not characters: equal text in another buffer would fail.
  EXPECT_EQ(key.view().data(), project.data()) << "looked up without a copy";
}

}  // namespace
}  // namespace computed::cache
