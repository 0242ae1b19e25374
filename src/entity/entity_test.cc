/*
 * Pins down the JSON form of the entity records and the small predicates on them. Five of the
 * tests are tables of cases, looped over with a fresh record for each row. Written JSON is
 * compared as exact text, so key order, omitted keys and escaping all count; only the device
 * properties test compares parsed values, where order does not matter. Changing a key table's
 * entries, their order or their omit options therefore means changing the expected texts here too.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "entity/data_message.h"
#include "entity/device.h"
#include "entity/model.h"
#include "entity/tag.h"
#include "entity/user.h"
#include "entity/warning.h"
#include "json/reader.h"

namespace computed::entity {
namespace {

// Reads `text` into an R and writes it again.
template <class R>
util::Result<std::string> RoundTrip(std::string_view text) {
  R record;
  // A read error is passed on through the Result for the calling test to report, so a half-read
  // record is never written.
  if (auto status = json::Unmarshal(text, record); !status) return status.error();
  // The output follows the record, not the input: unknown keys are gone, keys stand in table
  // order, and unset ones appear or vanish by their omit option.
  return json::Marshal(record);
}

// The JSON of a tag with nothing set: the settings from "timeoutWarn" on are
// always there.
constexpr std::string_view kEmptyTagTail =
    R"("timeoutWarn":{"ruleid":"","level":"","warnType":null,"description":"","warnInterval":null,"isGlobal":null},)"
    R"("sameValueWarn":{"ruleid":"","level":"","warnType":null,"description":"","warnInterval":null,"isGlobal":null},)"
    R"("showSetting":{"unit":"","fixed":0,"policy":""},"Timeout":0,"time":0,"jsLogic":"","remark":"","itemid":null,)"
    R"("showInTableSetting":{"showInTable":false,"freshInterval":null,"fieldSchema":null},"valFormat":""})";
// Holds just the "rules" entry, with no comma after it. kEmptyTagTail ends with the tag's closing
// brace, so a case has to supply the opening brace and the comma between the two pieces.
constexpr std::string_view kEmptyRules =
    R"("rules":{"llow":null,"low":null,"hhigh":null,"high":null,"llowSetting":null,"lowSetting":null,)"
    R"("hhighSetting":null,"highSetting":null,"globalSetting":null})";
// A device section with nothing set: its settings are always written.
constexpr std::string_view kEmptyDevice = R"({"settings":{"network":{},"onlineSetting":{}}})";

// Joins up to four pieces of expected text, so that the shared constants can be set between
// literals; arguments left out add nothing.
std::string Str(std::string_view a, std::string_view b = "", std::string_view c = "", std::string_view d = "") {
  return std::string(a) + std::string(b) + std::string(c) + std::string(d);
}

// Each case gives a text to read and the exact text expected back. In the first, the fields arrive
// as b, a and leave as a, b; "<" leaves as an escape; and the key "unknown" is gone. Other cases
// separate absent from empty: a data message writes "fields":{} when an empty object was sent, but
// "fields":null when none was.
TEST(RecordsTest, RoundTrips) {
  // The function pointer has the same signature for every record type, so instances of RoundTrip
  // for different records fit in one array.
  struct Case {
    const char* name;
    util::Result<std::string> (*round_trip)(std::string_view);
    std::string in;
    std::string want;
  } cases[] = {
      {"data message with mapping", RoundTrip<DataMessage>,
       R"({"tableId":"m1","tableDataId":"d1","fields":{"b":2,"a":"x<y"},"time":1700000000123,"unknown":1,)"
       R"("mapping":{"a":{"tableId":"m0","tableDataId":7,"tagID":"t0"}},"source":"mapping",)"
       R"("fieldTypes":{"a":"string"}})",
       R"({"tableId":"m1","tableDataId":"d1","fields":{"a":"x\u003cy","b":2},"time":1700000000123,"inputMap":null,)"
       R"("custom":null,"mapping":{"a":{"tableId":"m0","tableDataId":7,"tagID":"t0"}},"source":"mapping",)"
       R"("onlineType":"","fieldTypes":{"a":"string"}})"},
      {"data message whose device ID is a number", RoundTrip<DataMessage>, R"({"tableDataId":12.5,"fields":{}})",
       R"({"tableId":"","tableDataId":12.5,"fields":{},"time":0,"inputMap":null,"custom":null,"mapping":null,)"
       R"("source":"","onlineType":"","fieldTypes":null})"},
      {"data message whose device ID is an object", RoundTrip<DataMessage>, R"({"tableDataId":{"id":"d"}})",
       R"({"tableId":"","tableDataId":{"id":"d"},"fields":null,"time":0,"inputMap":null,"custom":null,"mapping":null,)"
       R"("source":"","onlineType":"","fieldTypes":null})"},
      {"empty tag", RoundTrip<Tag>, "{}", Str("{", kEmptyRules, ",", kEmptyTagTail)},
      {"tag: empty values left out up to fixed, a zero of type any kept", RoundTrip<Tag>,
       R"({"id":"t","type":"compute","value":0,"logic":{},"formulaLogic":"a+b","notExtend":false,"fixed":2,)"
       R"("timeoutWarn":{"warnInterval":60,"isGlobal":false},"Timeout":5,"showInTableSetting":{"fieldSchema":{}}})",
       Str(R"({"id":"t","type":"compute","value":0,"formulaLogic":"a+b",)", kEmptyRules,
           R"(,"fixed":2,"timeoutWarn":{"ruleid":"","level":"","warnType":null,"description":"","warnInterval":60,)"
           R"("isGlobal":false},"sameValueWarn":{"ruleid":"","level":"","warnType":null,"description":"",)"
           R"("warnInterval":null,"isGlobal":null},"showSetting":{"unit":"","fixed":0,"policy":""},"Timeout":5,)"
           R"("time":0,"jsLogic":"","remark":"","itemid":null,"showInTableSetting":{"showInTable":false,)"
           R"("freshInterval":null,"fieldSchema":{}},"valFormat":""})")},
      {"computed section", RoundTrip<Computed>, R"({"auto":false,"tags":[],"extraTags":[{"key":"k"}],"notExtend":true})",
       R"({"extraTags":[{"key":"k"}],"notExtend":true})"},
      {"driver section", RoundTrip<Device>,
       R"({"driver":"modbus","commands":[{"id":"c1","name":""}],"settings":{"interval":0,"network":{"timeout":30}}})",
       R"({"driver":"modbus","commands":[{"id":"c1"}],"settings":{"network":{"timeout":30},"onlineSetting":{}}})"},
      {"empty device", RoundTrip<TableFunctionDataSchemaStruct>, "{}",
       Str(R"({"_settings":{"computed":{},"device":)", kEmptyDevice, R"(,"warning":{}}})")},
      {"device", RoundTrip<TableFunctionDataSchemaStruct>,
       R"({"id":5,"name":"pump","_settings":{"offlined":true,"tags":0,"network":{},"warning":{"restrainWarning":true}},)"
       R"("_parent":[],"_deptTableAndField":{"a":"b"},"_hasChild":false})",
       Str(R"({"id":5,"name":"pump","_settings":{"computed":{},"device":)", kEmptyDevice,
           R"(,"offlined":true,"warning":{"restrainWarning":true},"tags":0},"_deptTableAndField":{"a":"b"}})")},
      {"model", RoundTrip<TableFunctionSchemaStruct>,
       R"({"id":"m","creator":null,"order":0,"catalog":{"x":1},"errorNotice":[null,{}],"dashboard":[{"a":[]}]})",
       Str(R"({"id":"m","dashboard":[{"a":[]}],"errorNotice":[null,{}],"catalog":{"x":1},"order":0,"warning":{},)",
           R"("computed":{},"device":)", kEmptyDevice, "}")},
      {"model head with its creator", RoundTrip<TableSchema>, R"({"id":"m","order":1.5,"creator":{"id":"u"}})",
       R"({"id":"m","creator":{"id":"u","old_password":"","new_password":"","password2":"","sleepTimeouttime":"",)"
       R"("examineType":"","examineStatus":"","examineObj":null,"examineFinal":""},"order":1.5})"},
      {"user: present booleans and numbers kept, nested roles", RoundTrip<UserSchema>,
       R"({"isSuper":false,"disabled":null,"expires":0,"pwdExpireConfig":{"hasPwdExpire":true},)"
       R"("roles":[{"id":"r","isBlackList":true,"disabled":null,"users":[{"name":"u2"}]}],"mainmenu":[{"a":1}]})",
       R"({"old_password":"","new_password":"","password2":"","isSuper":false,"roles":[{"id":"r","users":[{"name":"u2",)"
       R"("old_password":"","new_password":"","password2":"","sleepTimeouttime":"","examineType":"",)"
       R"("examineStatus":"","examineObj":null,"examineFinal":""}],"isBlackList":true}],"expires":0,"mainmenu":[{"a":1}],)"
       R"("pwdExpireConfig":{"hasPwdExpire":true,"pwdExpire":0},"sleepTimeouttime":"","examineType":"",)"
       R"("examineStatus":"","examineObj":null,"examineFinal":""})"},
      {"department with data settings", RoundTrip<DeptSchema>,
       R"({"id":"d","parent":0,"dataSetting":[{"table":{"id":"t"}},{"selectRecord":[]},{"selectRecord":[{"id":0,"name":""}]}]})",
       R"({"id":"d","dataSetting":[{"table":{"id":"t","title":""},"selectType":"","selectRecord":null,"query":null},)"
       R"({"table":{"id":"","title":""},"selectType":"","selectRecord":[],"query":null},)"
       R"({"table":{"id":"","title":""},"selectType":"","selectRecord":[{"id":0}],"query":null}],"parent":0})"},
      {"empty warning record", RoundTrip<WarningSendMessage>, "{}",
       R"({"id":null,"mainType":"","type":null,"status":"","processed":"","parent":null,"desc":"","level":"",)"
       R"("department":null,"fields":null,"table":null,"tableData":null,"ruleid":"","time":null,"interval":0,"uid":"",)"
       R"("handle":false,"alert":false,"other":null,"driver":null,"warnTag":null,"audio":"","timesOfPlay":null})"},
      {"project settings keep only the warning part", RoundTrip<SettingSchema>,
       R"({"notice":{"a":1},"warning":{"warningkind":[{"id":"k","alert":true}]}})",
       R"({"warning":{"warningkind":[{"alert":true,"id":"k"}]}})"},
  };
  for (const auto& c : cases) {
    auto out = c.round_trip(c.in);
    // A failed read ends the whole test, because there is no text to compare; the name tells which
    // row it was.
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().Text();
    // A mismatch is only recorded, so the remaining rows still run.
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

TEST(RecordsTest, DefaultDataMessageCarriesAllTenKeys) {
  // Partition holds UINT32_MAX in this message and must not show up in the text. Unset optionals
  // and the unset device ID come out as null, not as missing keys.
  EXPECT_EQ(*json::Marshal(DataMessage{}),
            R"({"tableId":"","tableDataId":null,"fields":null,"time":0,"inputMap":null,"custom":null,"mapping":null,)"
            R"("source":"","onlineType":"","fieldTypes":null})");
}

TEST(RecordsTest, KeysMatchRegardlessOfCase) {
  DataMessage message;
  // Both levels are covered: "TABLEID" stands at the top and again within the mapping entry, where
  // "tagid" has to reach TagID.
  auto status = json::Unmarshal(R"({"TABLEID":"m","TableDataID":"d","Fields":{"A":1},"TIME":3,"SOURCE":"mapping",)"
                                R"("Mapping":{"A":{"TABLEID":"m0","tagid":"t0"}}})",
                                message);
  ASSERT_TRUE(status.ok()) << status.error().Text();
  EXPECT_EQ(message.TableID, "m");
  EXPECT_EQ(message.DataID, json::Value("d"));
  ASSERT_TRUE(message.Fields.has_value());
  // The untyped 1 must equal a value built from a double. Had the key been folded to "a", at()
  // would throw.
  EXPECT_EQ(message.Fields->at("A"), json::Value(1.0));  // map keys keep their case
  EXPECT_EQ(message.Time, 3);
  ASSERT_TRUE(message.Mapping.has_value());
  EXPECT_EQ(message.Mapping->at("A").TagID, "t0");
  // Folding applies to keys, not to values: "SOURCE" is accepted for "source", but its value still
  // has to be "mapping" in exact case.
  EXPECT_TRUE(IsMappingMessage(message));

  Tag tag;
  // The tag's own key is "Timeout" with a capital, so the lower-case spelling is the variant here;
  // for "timeoutWarn" it is the other way round.
  ASSERT_TRUE(json::Unmarshal(R"({"timeout":9,"TimeoutWarn":{"WARNINTERVAL":30}})", tag).ok());
  EXPECT_EQ(tag.Timeout, 9);
  EXPECT_EQ(tag.TimeoutWarn.WarnInterval, json::Value(30.0));
}

// A wrong type fails the read, and the message names the innermost record and its key, not the
// path: a bad id in the second tag of a model's device section is reported as Tag.id. When the
// whole text has the wrong shape there is no key to name, and the message says "value of type Tag"
// instead.
TEST(RecordsTest, WrongTypesAreErrorsNamingTheKey) {
  // Each lambda captures nothing, so it converts to a plain function pointer, and it makes its own
  // record of the type under test.
  struct Case {
    util::Status (*read)(std::string_view);
    const char* text;
    const char* error;
  } cases[] = {
      {[](std::string_view t) { DataMessage m; return json::Unmarshal(t, m); }, R"({"time":"now"})",
       "json: cannot unmarshal string into field DataMessage.time of type int64"},
      {[](std::string_view t) { DataMessage m; return json::Unmarshal(t, m); }, R"({"fields":[1]})",
       "json: cannot unmarshal array into field DataMessage.fields of type object"},
      {[](std::string_view t) { DataMessage m; return json::Unmarshal(t, m); }, R"({"mapping":{"a":{"tagID":1}}})",
       "json: cannot unmarshal number into field MappingSetting.tagID of type string"},
      {[](std::string_view t) { TableFunctionSchemaStruct m; return json::Unmarshal(t, m); },
       R"({"device":{"tags":[{"id":"a"},{"id":5}]}})", "json: cannot unmarshal number into field Tag.id of type string"},
      {[](std::string_view t) { TableFunctionDataSchemaStruct d; return json::Unmarshal(t, d); },
       R"({"_settings":{"device":{"settings":{"network":{"timeout":"30"}}}}})",
       "json: cannot unmarshal string into field Network.timeout of type float64"},
      {[](std::string_view t) { UserSchema u; return json::Unmarshal(t, u); }, R"({"isSuper":"yes"})",
       "json: cannot unmarshal string into field UserSchema.isSuper of type bool"},
      {[](std::string_view t) { Tag g; return json::Unmarshal(t, g); }, R"(["id"])",
       "json: cannot unmarshal array into value of type Tag"},
  };
  for (const auto& c : cases) {
    auto status = c.read(c.text);
    // The error is read next, so a read that succeeds has to stop the test here.
    ASSERT_FALSE(status.ok()) << c.text;
    // The full wording is compared, including the record name given to the key table; renaming
    // that table breaks these rows.
    EXPECT_EQ(status.error().Text(), c.error);
  }
}

// Both halves of the condition are tried apart: the right source with a missing, empty or null
// mapping, and a filled mapping with another source. "Mapping" with a capital counts as another
// source.
TEST(RecordsTest, MappingMessage) {
  struct Case {
    const char* text;
    bool mapping;
  } cases[] = {
      {R"({"source":"mapping","mapping":{"a":{"tagID":"t"}}})", true},
      {R"({"source":"mapping"})", false},
      {R"({"source":"mapping","mapping":{}})", false},
      {R"({"source":"mapping","mapping":null})", false},
      {R"({"source":"driver","mapping":{"a":{"tagID":"t"}}})", false},
      {R"({"source":"Mapping","mapping":{"a":{"tagID":"t"}}})", false},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that no mapping from an earlier row survives into one that
    // leaves the key out.
    DataMessage message;
    ASSERT_TRUE(json::Unmarshal(c.text, message).ok()) << c.text;
    EXPECT_EQ(IsMappingMessage(message), c.mapping) << c.text;
  }
}

// A setting counts as present when its warnInterval is not null. A level and isGlobal alone are
// not enough, while 0 and the text "5" are, so the expected results turn on null and not on a
// usable number.
TEST(RecordsTest, WarningSettingIsPresentOnlyWithAPeriod) {
  struct Case {
    const char* text;
    bool timeout_warn, same_value_warn;
  } cases[] = {
      {R"({"id":"t"})", false, false},
      {R"({"timeoutWarn":{"level":"1","isGlobal":true}})", false, false},
      {R"({"timeoutWarn":{"warnInterval":null}})", false, false},
      {R"({"timeoutWarn":{"warnInterval":60},"sameValueWarn":{"warnInterval":"5"}})", true, true},
      {R"({"timeoutWarn":null,"sameValueWarn":{"warnInterval":0}})", false, true},
  };
  for (const auto& c : cases) {
    Tag tag;
    // The last row also needs "timeoutWarn":null to be read without error, although the member is
    // a plain record; the setting then counts as absent.
    ASSERT_TRUE(json::Unmarshal(c.text, tag).ok()) << c.text;
    EXPECT_EQ(IsPresent(tag.TimeoutWarn), c.timeout_warn) << c.text;
    EXPECT_EQ(IsPresent(tag.SameValueWarn), c.same_value_warn) << c.text;
  }
}

// One limit among llow, low, hhigh and high is enough, whatever its value: 0, -1 and the text
// "100" all count. An explicit null is the same as a missing limit, and llowSetting and
// globalSetting do not make the rules set.
TEST(RecordsTest, RulesAreSetWithOneLimit) {
  struct Case {
    const char* text;
    bool set;
  } cases[] = {
      {R"({})", false},
      {R"({"llowSetting":{"a":1},"globalSetting":{"b":2}})", false},
      {R"({"llow":null,"low":null,"hhigh":null,"high":null})", false},
      {R"({"llow":0})", true},
      {R"({"low":-1})", true},
      {R"({"hhigh":"100"})", true},
      {R"({"high":50})", true},
  };
  for (const auto& c : cases) {
    Rules rules;
    ASSERT_TRUE(json::Unmarshal(c.text, rules).ok()) << c.text;
    EXPECT_EQ(IsSet(rules), c.set) << c.text;
  }
}

// The keys "secret", "color" and "extra" have no table entry and are dropped when the text is
// read. "_hasChild" is known but false, so it is dropped on the way out. In return the
// always-written records appear: "computed" and "warning" as {}, and "network" and "onlineSetting"
// inside the device settings.
TEST(RecordsTest, DeviceNodePropertiesAreItsKnownKeys) {
  TableFunctionDataSchemaStruct device;
  auto status = json::Unmarshal(R"({"id":"d1","name":"pump","secret":"x","_table":"m1","_hasChild":false,)"
                                R"("_settings":{"focus":true,"color":"red","device":{"driver":"modbus"}},"extra":{}})",
                                device);
  ASSERT_TRUE(status.ok()) << status.error().Text();
  // Turns the record into a JSON value under the same keys and omit rules as written text.
  auto properties = json::ToValue(device);
  ASSERT_TRUE(properties.ok()) << properties.error().Text();
  // The expected text puts "_table" before "_settings", the reverse of the table order; comparing
  // values instead of text makes that irrelevant.
  auto expected = json::Parse(R"({"id":"d1","name":"pump","_table":"m1","_settings":{"computed":{},)"
                              R"("device":{"driver":"modbus","settings":{"network":{},"onlineSetting":{}}},)"
                              R"("focus":true,"warning":{}}})");
  // Stops on a typo in the literal above, before expected is dereferenced.
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(*properties, *expected);
}

}  // namespace
}  // namespace computed::entity
