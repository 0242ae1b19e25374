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
  StoreWithProjectInterface("q", "m|d|t", 9, values);
  EXPECT_EQ(LoadWithProjectInterface("p", "m|d|t", values), 2.5) << "the later store wins";
  EXPECT_EQ(LoadWithProjectInterface("q", "m|d|t", values), 9.0);
  EXPECT_EQ(LoadWithProjectInterface("p", "m|d|other", values), std::nullopt);
}

TEST(TagValCacheTest, HoldsManyKeysOfAnyLength) {
  TagValCache values;
  const std::string long_key(70'000, 'k');  // longer than a key block
  StoreWithProjectInterface("p", long_key, -1, values);
  StoreWithProjectInterface("p", "", 0.25, values);
  for (int i = 0; i < 100'000; ++i) StoreWithProjectInterface("p", "model|" + std::to_string(i) + "|t", i, values);
  for (int i = 0; i < 100'000; i += 997) {
    ASSERT_EQ(LoadWithProjectInterface("p", "model|" + std::to_string(i) + "|t", values), static_cast<double>(i));
  }
  EXPECT_EQ(LoadWithProjectInterface("p", long_key, values), -1.0);
  EXPECT_EQ(LoadWithProjectInterface("p", long_key.substr(1), values), std::nullopt);
  EXPECT_EQ(LoadWithProjectInterface("p", "", values), 0.25);
}

TEST(TagValCacheTest, ConcurrentFirstStoresForANewProjectAllLand) {
  for (int round = 0; round < 20; ++round) {
    TagValCache values;
    const std::string project = "new" + std::to_string(round);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) StoreWithProjectInterface(project, std::to_string(t) + "|" + std::to_string(i), t, values);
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

TEST(TagCacheTest, SharedEntriesHoldTheDefinitionItself) {
  TagCache tags;
  EXPECT_EQ(tags.LoadShared("p", "m/d/t"), std::nullopt);
  auto definition = std::make_shared<const entity::Tag>(entity::Tag{.ID = "t"});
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

  definition.reset();
  loaded.reset();
  tags.StoreShared("p", "m/d/t", {std::make_shared<const entity::Tag>(entity::Tag{.ID = "t"}), 200});
  EXPECT_TRUE(first.expired()) << "a replaced entry keeps nothing alive";
  EXPECT_EQ(tags.LoadShared("p", "m/d/t")->ExpireAt, 200);
}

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
