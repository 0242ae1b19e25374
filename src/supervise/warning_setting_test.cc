/*
 * Runs a table of warning types, from texts and lists to a number and an absent value, against one
 * set of kinds and compares both flags of each result.
 */
#include "supervise/warning_setting.h"

#include <gtest/gtest.h>

namespace computed::supervise {
namespace {

TEST(MergeWarnTypeAndSettingTest, FlagsOfTheWarningType) {
  const std::vector<WarningKind> kinds{
      {.ID = "a", .Alert = true, .Handle = false},
      {.ID = "b", .Alert = false, .Handle = true},
      {.ID = "a", .Alert = false, .Handle = true},  // a later kind with a known id is never reached
  };
  struct Case {
    const char* name;
    json::Value warn_type;
    bool handle, alert;
  };
  // The two flags of a row are handle, then alert. For [b, x], b sets handle and x finds no kind,
  // so true, false remains.
  const Case cases[] = {
      {"a text names the first kind with its id", json::Value("a"), false, true},
      {"an unknown text gives neither", json::Value("x"), false, false},
      {"in a list the last known element decides", json::Array{"a", "b"}, true, false},
      {"an unknown last element keeps the flags before it", json::Array{"b", "x"}, true, false},
      {"list elements of any kind are made texts", json::Array{json::Value(1.0), "a"}, false, true},
      {"an empty list gives neither", json::Array{}, false, false},
      {"a number gives neither", json::Value(3.0), false, false},
      {"absent gives neither", json::Value(), false, false},
  };
  for (const Case& c : cases) {
    // All rows share the same two checks, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    DeliveryFlags flags = MergeWarnTypeAndSetting(c.warn_type, kinds);
    EXPECT_EQ(flags.handle, c.handle);
    EXPECT_EQ(flags.alert, c.alert);
  }
}

}  // namespace
}  // namespace computed::supervise
