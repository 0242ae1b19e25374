/*
 * Exercises Collection through its public methods, on records written as JSON text and compared as
 * compact JSON text. The cases cover loading, creating, changing and removing records, and check
 * that scopes keep records with equal ids apart. Several look up a record after another was
 * removed, which fails if the index is not brought up to date.
 */
#include "platform-sim/collection.h"

#include <gtest/gtest.h>

#include <set>

#include "json/reader.h"
#include "json/writer.h"

namespace computed::platform_sim {
namespace {

// Text that does not parse becomes a default value instead of an error, so a typo in a test's JSON
// shows up as a failure further on.
json::Value Json(std::string_view text) { return json::Parse(text).value_or(json::Value()); }
std::string Compact(const json::Value& value) { return json::Marshal(value).value_or("<invalid>"); }

// The scope used as "model a" in the tests below.
const json::Object kModelA = json::MakeObject({{"_table", "a"}});

TEST(CollectionTest, RecordsLoadWithIdsAndAreFoundById) {
  Collection devices(Json(R"([{"id": "d1", "_table": "a"}, {"id": 7, "_table": "b"}, {"name": "no id"}])").as_array());
  EXPECT_TRUE(devices.Get("d1"));
  EXPECT_TRUE(devices.Get("7")) << "numeric ids are found by their text";
  EXPECT_TRUE(devices.Get("d1", kModelA));
  EXPECT_FALSE(devices.Get("7", kModelA)) << "outside the scope";
  // The third record has no id in the input but is still loaded, which makes the count 3.
  EXPECT_EQ(devices.Find({}).count, 3);
  EXPECT_EQ(devices.Find({}, kModelA).count, 1);
}

TEST(CollectionTest, CreateAssignsIdsTakesTheScopeAndRefusesDuplicates) {
  Collection devices;
  auto created = devices.Create(Json(R"({"name": "x"})"), kModelA);
  ASSERT_TRUE(created.ok());
  std::string id = created->Find("id")->as_string();
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(Compact(*created->Find("_table")), "\"a\"");
  EXPECT_TRUE(devices.Get(id, kModelA));

  EXPECT_TRUE(devices.Create(Json(R"({"id": "fixed"})")).ok());
  // Same id and same empty scope as the line before, so the second creation is refused.
  EXPECT_FALSE(devices.Create(Json(R"({"id": "fixed"})")).ok());
  EXPECT_FALSE(devices.Create(Json("[1]")).ok()) << "not an object";
}

TEST(CollectionTest, UpdateMergesReplaceSwapsAndDeleteRemoves) {
  Collection users(Json(R"([{"id": "u1", "name": "a", "mail": "m"}, {"id": "u2", "name": "b"}])").as_array());
  // The "id" among the fields must be ignored: the record stays "u1" while its name changes.
  auto updated = users.Update("u1", json::MakeObject({{"name", "A"}, {"id", "other"}}));
  ASSERT_TRUE(updated);
  // The expected text lists keys in sorted order, not in the order of the input.
  EXPECT_EQ(Compact(*updated), R"({"id":"u1","mail":"m","name":"A"})");

  auto replaced = users.Replace("u1", json::MakeObject({{"name", "new"}}));
  ASSERT_TRUE(replaced);
  // "mail" is gone, since a replacement keeps only the id from the old record.
  EXPECT_EQ(Compact(*replaced), R"({"id":"u1","name":"new"})");

  EXPECT_FALSE(users.Update("nobody", {}));
  auto removed = users.Delete("u1");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(users.Get("u1"));
  // Removing "u1" moves "u2" from position 1 to 0.
  EXPECT_TRUE(users.Get("u2")) << "the index follows the removal";
}

TEST(CollectionTest, DottedUpdateKeysSetNestedFields) {
  Collection devices(Json(R"([{"id": "d1", "_settings": {"online": true, "device": {"driver": "x"}}}])").as_array());
  // The first key reaches two levels down and must leave "online" untouched; the second has to
  // create the object "a" before setting "b" in it.
  auto updated = devices.Update("d1", json::MakeObject({{"_settings.device.driver", "modbus"}, {"a.b", 1}}));
  ASSERT_TRUE(updated);
  EXPECT_EQ(Compact(*updated), R"({"_settings":{"device":{"driver":"modbus"},"online":true},"a":{"b":1},"id":"d1"})");
}

TEST(CollectionTest, DevicesOfDifferentModelsMayShareAnId) {
  const json::Object model_b = json::MakeObject({{"_table", "b"}});
  Collection devices(Json(R"([{"id": "d1", "_table": "a", "name": "A"}, {"id": "d1", "_table": "b", "name": "B"}])")
                         .as_array());
  EXPECT_EQ(Compact(*devices.Get("d1", kModelA)->Find("name")), R"("A")");
  EXPECT_EQ(Compact(*devices.Get("d1", model_b)->Find("name")), R"("B")");
  EXPECT_FALSE(devices.Create(Json(R"({"id": "d1"})"), kModelA).ok()) << "unique within its model";
  EXPECT_TRUE(devices.Create(Json(R"({"id": "d1"})"), json::MakeObject({{"_table", "c"}})).ok());
  // Both models hold a "d1", so the scope alone decides which one gets the new name.
  ASSERT_TRUE(devices.Update("d1", json::MakeObject({{"name", "B2"}}), model_b));
  EXPECT_EQ(Compact(*devices.Get("d1", kModelA)->Find("name")), R"("A")");
  // Deleting the record of model a shifts that of model b from position 1 to 0, and it must still
  // be found with its updated name.
  ASSERT_TRUE(devices.Delete("d1", kModelA));
  EXPECT_EQ(Compact(*devices.Get("d1", model_b)->Find("name")), R"("B2")");
}

TEST(CollectionTest, ManyOperationsCountWhatTheyTouch) {
  Collection devices(Json(R"([{"id": "1", "_table": "a", "on": true}, {"id": "2", "_table": "a"},
                               {"id": "3", "_table": "b", "on": true}])").as_array());
  // Only record "1" counts: "2" has no "on", and "3" is on but belongs to model b.
  EXPECT_EQ(devices.UpdateMany(json::MakeObject({{"on", true}}), json::MakeObject({{"seen", 1}}), kModelA), 1);
  EXPECT_EQ(Compact(*devices.Get("1")->Find("seen")), "1");
  EXPECT_EQ(devices.Get("3")->Find("seen"), nullptr);
  // An empty filter matches everything within the scope, here records "1" and "2".
  EXPECT_EQ(devices.DeleteMany({}, kModelA), 2);
  EXPECT_FALSE(devices.Get("2"));
  EXPECT_TRUE(devices.Get("3"));
}

TEST(CollectionTest, NewIdsAreUniqueHex) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.insert(NewRecordId());
  EXPECT_EQ(ids.size(), 1000u);
  // Checks the characters of one id, the smallest in the set.
  EXPECT_EQ(ids.begin()->find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace computed::platform_sim
