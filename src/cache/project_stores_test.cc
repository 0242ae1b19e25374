/*
 * Checks both per-project stores, partly through the handler's free functions and partly through
 * the members. The value tests cover which kinds are kept, how a key changes kind and how values
 * compare; the definition tests cover the difference between a copied and a shared entry. Dropping
 * projects is tested on both stores together, and each store has a test in which threads race to
 * make the first store of a new project. Every test builds its own stores, so none depends on
 * another's order.
 */
#include "cache/project_stores.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace computed::cache {
namespace {

TEST(TagValCacheTest, StoresLatestValuePerProjectAndKey) {
  TagValCache values;
  EXPECT_EQ(LoadWithProjectInterface("p", "m|d|t", values), std::nullopt) << "project never stored";
  StoreWithProjectInterface("p", "m|d|t", 1.5, values);
  StoreWithProjectInterface("p", "m|d|t", 2.5, values);
  // The same key under another project; the checks below fail if keys were not kept apart by
  // project. The integer 9 comes back as 9.0.
  StoreWithProjectInterface("q", "m|d|t", 9, values);
  EXPECT_EQ(LoadWithProjectInterface("p", "m|d|t", values), 2.5) << "the later store wins";
  EXPECT_EQ(LoadWithProjectInterface("q", "m|d|t", values), 9.0);
  EXPECT_EQ(LoadWithProjectInterface("p", "m|d|other", values), std::nullopt);
}

TEST(TagValCacheTest, HoldsManyKeysOfAnyLength) {
  TagValCache values;
  // Stored before the 100,000 other keys and read after them, so the long key and the empty key
  // must survive the growth of the map.
  const std::string long_key(70'000, 'k');  // longer than a key block
  StoreWithProjectInterface("p", long_key, -1, values);
  StoreWithProjectInterface("p", "", 0.25, values);
  for (int i = 0; i < 100'000; ++i) StoreWithProjectInterface("p", "model|" + std::to_string(i) + "|t", i, values);
  // Samples 101 of the keys, from 0 to 99,700.
  for (int i = 0; i < 100'000; i += 997) {
    ASSERT_EQ(LoadWithProjectInterface("p", "model|" + std::to_string(i) + "|t", values), static_cast<double>(i));
  }
  EXPECT_EQ(LoadWithProjectInterface("p", long_key, values), -1.0);
  // The same letters, one fewer: a match on content without the full length would wrongly find the
  // long key.
  EXPECT_EQ(LoadWithProjectInterface("p", long_key.substr(1), values), std::nullopt);
  EXPECT_EQ(LoadWithProjectInterface("p", "", values), 0.25);
}

// Runs each kind of value through store, load and LoadNumber. A refused value must leave nothing
// behind, and a text such as "12" must load as a text but give no number.
TEST(TagValCacheTest, KeepsNumbersBoolsAndTextsAndGivesComputedTagsOnlyNumbers) {
  struct Case {
    const char* name;
    json::Value stored;
    bool kept;
    std::optional<json::Value> loaded;
    std::optional<double> number;
  };
  const Case cases[] = {
      {"a float", json::Value(1.5), true, json::Value(1.5), 1.5},
      {"an integer is kept as a float", json::Value(int64_t{7}), true, json::Value(7.0), 7.0},
      {"a bool", json::Value(true), true, json::Value(true), std::nullopt},
      {"a text", json::Value("on"), true, json::Value("on"), std::nullopt},
      {"a numeric text stays a text", json::Value("12"), true, json::Value("12"), std::nullopt},
      {"an empty text", json::Value(""), true, json::Value(""), std::nullopt},
      {"a long text", json::Value(std::string(100, 'x')), true, json::Value(std::string(100, 'x')), std::nullopt},
      {"a null is not kept", json::Value(), false, std::nullopt, std::nullopt},
      {"a list is not kept", json::Value(json::Array{json::Value(1.0)}), false, std::nullopt, std::nullopt},
      {"an object is not kept", json::Value(json::Object{}), false, std::nullopt, std::nullopt},
  };
  TagValCache values;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh key for each case, t1 to t10, so that a refused value cannot appear kept because an
    // earlier case stored something.
    const std::string key = "m|d|t" + std::to_string(++n);
    EXPECT_EQ(StoreWithProjectInterface("p", key, c.stored, values), c.kept);
    EXPECT_EQ(LoadWithProjectInterface("p", key, values), c.loaded);
    EXPECT_EQ(values.LoadNumber("p", key), c.number);
  }
}

TEST(TagValCacheTest, AKeyChangesKindAndKeepsOnlyItsLatestValue) {
  TagValCache values;
  // Texts of two keys that change kind, so that their texts are released and
  // reused; each key must keep its own.
  const json::Value sequence[] = {json::Value("first"), json::Value(1.0),   json::Value("second"),
                                  json::Value(false),   json::Value("third"), json::Value("third, again")};
  for (const json::Value& value : sequence) {
    ASSERT_TRUE(values.Store("p", "a", value));
    // The suffix makes the texts of the two keys differ, so a mix-up of their storage shows. In
    // the first step a gets "first" and b gets "first of b"; numbers and bools are the same for
    // both.
    ASSERT_TRUE(values.Store("p", "b", value.is_string() ? json::Value(value.as_string() + " of b") : value));
    EXPECT_EQ(values.Load("p", "a"), value);
  }
  EXPECT_FALSE(values.Store("p", "a", json::Value())) << "a null keeps the value before";
  EXPECT_EQ(values.Load("p", "a"), json::Value("third, again"));
  // b is checked only here, after a has changed for the last time, so its text must have survived
  // the reuse of a's.
  EXPECT_EQ(values.Load("p", "b"), json::Value("third, again of b"));
  // Six stores to each key still count as one key each.
  EXPECT_EQ(values.Size("p"), 2u);
}

// Mixed kinds are tried in both orders for number and text, since either side may be the one that
// differs. 1.0 and the integer 1 are the same, as numbers are compared as doubles.
TEST(TagValCacheTest, ComparesLatestValuesByKindAndContent) {
  struct Case {
    json::Value latest, received;
    bool same;
  };
  const Case cases[] = {
      {json::Value(1.0), json::Value(int64_t{1}), true},
      {json::Value(1.0), json::Value(2.0), false},
      {json::Value(1.0), json::Value("1"), false},
      {json::Value("1"), json::Value(1.0), false},
      {json::Value("on"), json::Value("on"), true},
      {json::Value("on"), json::Value("off"), false},
      {json::Value(true), json::Value(true), true},
      {json::Value(true), json::Value(false), false},
      {json::Value(true), json::Value(1.0), false},
      {json::Value("true"), json::Value(true), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameLatestValue(c.latest, c.received), c.same)
        << util::Format("%v after %v", c.received, c.latest);
  }
}

TEST(ProjectStoresTest, DroppingProjectsForgetsTheirValuesAndDefinitions) {
  TagValCache values;
  TagCache tags;
  entity::TagEx tag;
  tag.Data.ID = "t";
  for (const char* project : {"kept", "gone", "also gone"}) {
    values.Store(project, "m|d|t", json::Value(1.0));
    values.Store(project, "m|d|u", json::Value("on"));
    StoreTagWithProject(project, "m/d/t", tags, tag);
  }
  // "never stored" is in the keep list but has no map; dropping must neither fail on it nor make
  // it appear, which the loop below checks.
  values.DropProjectsExcept({"kept", "never stored"});
  tags.DropProjectsExcept({"kept", "never stored"});
  EXPECT_EQ(values.Size("kept"), 2u);
  EXPECT_TRUE(LoadTagWithProject("kept", "m/d/t", tags));
  for (const char* project : {"gone", "also gone", "never stored"}) {
    SCOPED_TRACE(project);
    // A project without a map gives size 0, because Read returns an empty result instead of
    // calling the function.
    EXPECT_EQ(values.Size(project), 0u);
    EXPECT_EQ(values.Load(project, "m|d|t"), std::nullopt);
    EXPECT_EQ(LoadTagWithProject(project, "m/d/t", tags), std::nullopt);
  }
  values.Store("gone", "m|d|t", json::Value(2.0));
  EXPECT_EQ(values.Load("gone", "m|d|t"), json::Value(2.0)) << "a project that comes back starts afresh";
  // One key, not two: the "m|d|u" stored before the drop must not come back with the project.
  EXPECT_EQ(values.Size("gone"), 1u);
}

// Only the first stores of a project race to install its map, so each of the 20 rounds starts with
// a new cache. If two threads each installed a map, the values in the replaced one would be lost,
// and one of the 400 loads would fail.
TEST(TagValCacheTest, ConcurrentFirstStoresForANewProjectAllLand) {
  for (int round = 0; round < 20; ++round) {
    TagValCache values;
    const std::string project = "new" + std::to_string(round);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // `t` is captured by value because the loop changes it while the thread runs; the rest is
      // captured by reference and stays alive until the joins.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) {
          StoreWithProjectInterface(project, std::to_string(t) + "|" + std::to_string(i), json::Value(t), values);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) {
      for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(LoadWithProjectInterface(project, std::to_string(t) + "|" + std::to_string(i), values),
                  static_cast<double>(t));
      }
    }
  }
}

TEST(TagCacheTest, LoadGivesACopyTheCallerMayChange) {
  TagCache tags;
  EXPECT_EQ(LoadTagWithProject("p", "m/d/t", tags), std::nullopt);
  entity::TagEx stored;
  stored.Data.ID = "t";
  stored.Data.Fixed = 2.0;
  stored.ExpireAt = 100;
  StoreTagWithProject("p", "m/d/t", tags, stored);

  auto loaded = LoadTagWithProject("p", "m/d/t", tags);
  ASSERT_TRUE(loaded);
  // Changes both the definition and the expiry of the loaded copy; the second load must still give
  // 2.0 and 100.
  loaded->Data.Fixed = 4.0;
  loaded->ExpireAt = 200;
  auto again = LoadTagWithProject("p", "m/d/t", tags);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Data.Fixed, json::Value(2.0));
  EXPECT_EQ(again->ExpireAt, 100);

  stored.ExpireAt = 300;
  StoreTagWithProject("p", "m/d/t", tags, stored);
  EXPECT_EQ(LoadTagWithProject("p", "m/d/t", tags)->ExpireAt, 300) << "the later store wins";
  EXPECT_EQ(LoadTagWithProject("other", "m/d/t", tags), std::nullopt);
}

// Follows one definition by address and by lifetime: StoreShared must keep the very object, Load
// must copy it, and replacing the entry must release it.
TEST(TagCacheTest, SharedEntriesHoldTheDefinitionItself) {
  TagCache tags;
  EXPECT_EQ(tags.LoadShared("p", "m/d/t"), std::nullopt);
  auto definition = std::make_shared<const entity::Tag>(entity::Tag{.ID = "t"});
  // Watches the definition without keeping it alive, so that its end can be seen below.
  std::weak_ptr<const entity::Tag> first = definition;
  tags.StoreShared("p", "m/d/t", {definition, 100});
  auto loaded = tags.LoadShared("p", "m/d/t");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Data.get(), definition.get()) << "not a copy";
  EXPECT_EQ(loaded->ExpireAt, 100);

  auto copy = tags.Load("p", "m/d/t");
  ASSERT_TRUE(copy);
  copy->Data.ID = "changed";
  EXPECT_EQ(tags.LoadShared("p", "m/d/t")->Data->ID, "t") << "Load still gives a copy";

  // Drops the test's own two references, leaving the store's as the last. `copy` holds a separate
  // Tag and does not count, so the next store to the key must free the first definition.
  definition.reset();
  loaded.reset();
  tags.StoreShared("p", "m/d/t", {std::make_shared<const entity::Tag>(entity::Tag{.ID = "t"}), 200});
  EXPECT_TRUE(first.expired()) << "a replaced entry keeps nothing alive";
  EXPECT_EQ(tags.LoadShared("p", "m/d/t")->ExpireAt, 200);
}

// The same race for definitions: four threads store different keys of one new project, and each
// key must be found with its own thread's ID.
TEST(TagCacheTest, ConcurrentFirstStoresForANewProjectAllLand) {
  TagCache tags;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      entity::TagEx tag;
      tag.Data.ID = std::to_string(t);
      StoreTagWithProject("p", "m/d/" + std::to_string(t), tags, tag);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) {
    auto tag = LoadTagWithProject("p", "m/d/" + std::to_string(t), tags);
    ASSERT_TRUE(tag) << t;
    EXPECT_EQ(tag->Data.ID, std::to_string(t));
  }
}

}  // namespace
}  // namespace computed::cache
