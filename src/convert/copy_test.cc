/*
 * Checks copying between a typed record, a plain map and a dynamic value, with Pump as the record.
 * The round trip goes record to map and back, and the failure cases cover null arguments, a source
 * that cannot be encoded and a destination of the wrong type.
 */
#include "convert/copy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace computed::convert {
namespace {

struct Pump {
  std::string Name;
  double Rate = 0;
  int64_t Count = 0;
  std::optional<json::Object> Extra;
  std::string Note;
};

// The table gives each member its JSON key. Note is left out when empty, which is why the map
// expected below has no "note".
const json::FieldTable<Pump>& JsonFields(const Pump*) {
  static const json::FieldTable<Pump> table("Pump", {
      json::Field<&Pump::Name>("name"),
      json::Field<&Pump::Rate>("rate"),
      json::Field<&Pump::Count>("count"),
      json::Field<&Pump::Extra>("extra"),
      json::Field<&Pump::Note>("note", json::kOmitEmpty),
  });
  return table;
}

TEST(CopyByJsonTest, RecordToMapAndBack) {
  const Pump pump{"泵1", 2.5, 3, json::MakeObject({{"k", "v"}}), ""};
  // Filled beforehand to show that decoding adds to a map: "kept" survives, while "name" is
  // overwritten.
  json::Object map{{"kept", "old"}, {"name", "replaced"}};
  ASSERT_TRUE(CopyByJson(&map, &pump).ok());
  const json::Object want = json::MakeObject(
      {{"kept", "old"}, {"name", "泵1"}, {"rate", 2.5}, {"count", 3.0}, {"extra", json::MakeObject({{"k", "v"}})}});
  EXPECT_EQ(json::Value(map), json::Value(want));

  Pump back;
  ASSERT_TRUE(CopyByJson(&back, &map).ok());
  EXPECT_EQ(back.Name, pump.Name);
  EXPECT_EQ(back.Rate, pump.Rate);
  EXPECT_EQ(back.Count, pump.Count);
  EXPECT_EQ(back.Extra, pump.Extra);

  // A dynamic value as source and as destination.
  const json::Value source = json::MakeObject({{"name", "p"}, {"count", 4.0}});
  json::Value copy;
  ASSERT_TRUE(CopyByJson(&copy, &source).ok());
  EXPECT_EQ(copy, source);
}

TEST(CopyByJsonTest, Errors) {
  Pump pump;
  json::Object map;
  // A pointer to this value is not null, but the value it points to is, and that is refused with
  // the same message.
  const json::Value null_value;
  Pump* no_pump = nullptr;
  const json::Object* no_map = nullptr;
  EXPECT_EQ(CopyByJson(no_pump, &map).error().Text(), "dst cannot be nil");
  EXPECT_EQ(CopyByJson(&pump, no_map).error().Text(), "src cannot be nil");
  EXPECT_EQ(CopyByJson(&pump, &null_value).error().Text(), "src cannot be nil");

  // NaN has no JSON form, so encoding fails. The expected text is built from Marshal's own error,
  // and the wrapped error must still offer that error as its cause.
  const Pump bad{"p", std::nan(""), 0, std::nullopt, ""};
  auto marshal = json::Marshal(bad);
  ASSERT_FALSE(marshal.ok());
  auto status = CopyByJson(&map, &bad);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Text(), "unable to marshal src: " + marshal.error().Text());
  ASSERT_NE(status.error().Cause(), nullptr);
  EXPECT_EQ(status.error().Cause()->Text(), marshal.error().Text());

  const json::Value wrong = json::MakeObject({{"name", 5.0}});
  Pump probe;
  // Decoding the same JSON directly gives the message that the copy must repeat after its own
  // prefix: a number cannot go into the text field Name.
  auto direct = json::Unmarshal(R"({"name":5})", probe);
  ASSERT_FALSE(direct.ok());
  status = CopyByJson(&pump, &wrong);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Text(), "unable to unmarshal into dst: " + direct.error().Text());
}

}  // namespace
}  // namespace computed::convert
