// Evaluation of templates without scripts: references, indirect references,
// the current time, system variables and ConvertVariable.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "expr/template/convert_variable.h"
#include "expr/template/memory_record_source.h"
#include "expr/template/parser.h"
#include "expr/template/path.h"
#include "json/reader.h"

namespace computed::expr::tmpl {
namespace {

// Records a failure for a bad literal and returns a default Value, so the calling test keeps
// running.
json::Value ParseJson(std::string_view text) {
  auto parsed = json::Parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed ? *parsed : json::Value();
}

// Evaluates one template; the error text or the value.
util::Result<json::Value> Evaluate(Context& ctx, std::string_view tmpl, std::string variables) {
  // Replaces the document of the previous case, which lets a table of cases share one Context.
  ctx.SetVariables(std::move(variables));
  auto parsed = Parse(tmpl);
  // Parse errors and evaluation errors come back the same way, so a case can expect either in its
  // error text.
  if (!parsed) return parsed.error();
  return (*parsed)->Call(ctx);
}

// An empty error means that the evaluation must succeed and give want; with an error text, want is
// not looked at.
struct Case {
  std::string tmpl;
  std::string variables;
  json::Value want;  // a text is compared exactly, other kinds by value
  std::string error;
};

void RunCases(Context& ctx, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto got = Evaluate(ctx, c.tmpl, c.variables);
    if (!c.error.empty()) {
      // A failed ASSERT returns from RunCases before the error is read, so the remaining cases are
      // not run.
      ASSERT_FALSE(got.ok()) << c.tmpl;
      EXPECT_EQ(got.error().Text(), c.error) << c.tmpl;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.tmpl << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.tmpl << " gave " << util::Format("%v", *got);
  }
}

// The wanted results are addresses inside doc, so the test proves that the lookup returns the node
// itself and not an equal copy. A backslash makes the next character literal: d\.e finds the key
// "d.e", while plain d.e looks for "e" under "d" and finds nothing. The empty path gives null
// although doc has an empty key.
TEST(PathTest, KeysIndexesAndEscapes) {
  json::Value doc = ParseJson(R"({"a":{"b":[10,{"c":"x"}]},"d.e":1,"f\\g":2,"":3})");
  struct PathCase {
    std::string path;
    const json::Value* want;
  };
  // Refers into doc, which must stay unmodified while the pointers in the table are in use.
  const json::Value& b = doc.as_object().at("a").as_object().at("b");
  const PathCase cases[] = {
      {"a.b.0", &b.as_array()[0]},
      {"a.b.1.c", &b.as_array()[1].as_object().at("c")},
      {R"(d\.e)", &doc.as_object().at("d.e")},
      {R"(f\\g)", &doc.as_object().at("f\\g")},
      {"a.b.2", nullptr},
      {"a.b.-1", nullptr},
      {"a.b.x", nullptr},
      {"d.e", nullptr},
      {"a.b.0.z", nullptr},
      {"", nullptr},
  };
  for (const PathCase& c : cases) EXPECT_EQ(LookupPath(doc, c.path), c.want) << c.path;
}

// A template that is one reference keeps the type of the value, so {{a}} gives the number 3, while
// x{{a}}y gives the text x3y. Objects and lists inside text depend on their surroundings: at the
// start or end of the template they print as JSON, between two quotes as JSON with its quotes
// escaped, and otherwise in the bracketed form, such as [1 2]. Spaces between the braces belong to
// the key, and a variables document that is not JSON reads as a missing variable.
TEST(EvaluateTest, References) {
  Context ctx;
  RunCases(ctx, {
      {"{{a}}", R"({"a":3})", 3.0, ""},
      {"x{{a}}y", R"({"a":3})", "x3y", ""},
      {"{{a}} kW", R"({"a":1000000})", "1e+06 kW", ""},
      {"{{a}}{{b}}", R"({"a":0.0001,"b":1.5e-05})", "0.00011.5e-05", ""},
      {"{{s}}", R"({"s":"text"})", "text", ""},
      {"{{n}}", R"({"n":null})", nullptr, ""},
      {"[{{n}} {{t}}]", R"({"n":null,"t":true})", "[<nil> true]", ""},
      {"{{o}}", R"({"o":{"k":1}})", json::MakeObject({{"k", 1.0}}), ""},
      {"{{l}}", R"({"l":[1,"a"]})", json::Array{1.0, "a"}, ""},
      {"p {{o}}", R"({"o":{"k":1,"a":"v"}})", R"(p {"a":"v","k":1})", ""},
      {"{{l}} end", R"({"l":[1,2]})", "[1,2] end", ""},
      {R"(a"{{o}}"b)", R"({"o":{"k":"v"}})", R"(a"{\"k\":\"v\"}"b)", ""},
      {R"(a {{l}} b)", R"({"l":[1,2],"o":{}})", "a [1 2] b", ""},
      {R"(a "{{o}} b)", R"({"o":{"k":1}})", "a \"map[k:1] b", ""},
      {"{{l.1}}", R"({"l":[1,"second"]})", "second", ""},
      {R"({{a\.b}})", R"({"a.b":7,"a":{"b":8}})", 7.0, ""},
      {"{{ a }}", R"({" a ":5,"a":6})", 5.0, ""},
      {"{{ a }}", R"({"a":6})", nullptr, "模版[ a ]变量未找到"},
      {"{{missing}}", R"({"a":1})", nullptr, "模版[missing]变量未找到"},
      {"{{a}}", "not json", nullptr, "模版[a]变量未找到"},
      {"", "{}", "", ""},
  });
}

// A key starting with #$ holds an id and a _tableName, and the path after it is looked up in the
// record they name. The table names "table", "department" and "user" select a model, a department
// and a user; another name, such as m1, is taken as the model of a device. Without a further path,
// {{#$dev}} gives the stored object itself and needs no record.
TEST(EvaluateTest, IndirectReferences) {
  MemoryRecordSource records;
  records.PutDevice("p1", "m1", "d1", ParseJson(R"({"name":"pump","spec":{"power":5}})"));
  records.PutModel("p1", "t1", ParseJson(R"({"title":"Pumps"})"));
  records.PutDepartment("p1", "dp1", ParseJson(R"({"name":"Ops"})"));
  records.PutUser("p1", "u1", ParseJson(R"({"name":"Ann"})"));
  Context ctx;
  // The Context holds a plain pointer, so records has to outlive the evaluations.
  ctx.Records = &records;
  const std::string doc = R"({"#project":"p1",
      "#$dev":{"id":"d1","_tableName":"m1"},
      "#$model":{"id":"t1","_tableName":"table"},
      "#$dept":{"id":"dp1","_tableName":"department"},
      "#$user":{"id":"u1","_tableName":"user"},
      "#$gone":{"id":"zz","_tableName":"m1"},
      "#$goneDept":{"id":"zz","_tableName":"department"},
      "#$goneModel":{"id":"zz","_tableName":"table"},
      "#$goneUser":{"id":"zz","_tableName":"user"},
      "#$noId":{"_tableName":"m1"},
      "#$noTable":{"id":"d1"},
      "outer":{"#$dev":{"id":"d1","_tableName":"m1"}}})";
  RunCases(ctx, {
      {"{{#$dev.name}}", doc, "pump", ""},
      {"{{#$dev.spec.power}}", doc, 5.0, ""},
      {"{{#$dev.spec}}", doc, json::MakeObject({{"power", 5.0}}), ""},
      {"{{outer.#$dev.name}}", doc, "pump", ""},
      {"{{#$model.title}}", doc, "Pumps", ""},
      {"{{#$dept.name}}", doc, "Ops", ""},
      {"{{#$user.name}}", doc, "Ann", ""},
      {"{{#$dev}}", doc, ParseJson(R"({"id":"d1","_tableName":"m1"})"), ""},
      {"{{#$other}}", doc, nullptr, "变量[#$other]配置格式不正确"},
      {"{{#$dev.nope}}", doc, nullptr, "项目[p1]变量[#$dev.nope]变量不存在"},
      {"{{#$noId.name}}", doc, nullptr, "项目[p1]变量[#$noId.name]ID变量为空"},
      {"{{#$noTable.name}}", doc, nullptr, "项目[p1]变量[#$noTable.name]表名变量为空"},
      {"{{#$gone.name}}", doc, nullptr, "查询项目[p1] 表[m1] id[zz]错误: device p1/m1/zz not found"},
      {"{{#$goneDept.name}}", doc, nullptr, "查询部门错误: department p1/zz not found"},
      {"{{#$goneModel.title}}", doc, nullptr, "查询工作表错误: model p1/zz not found"},
      {"{{#$goneUser.name}}", doc, nullptr, "查询用户错误: user p1/zz not found"},
      {"{{#$dev.name}}", R"({"#$dev":{"id":"d1","_tableName":"m1"}})", nullptr, "项目id变量为空"},
  });
}

TEST(EvaluateTest, IndirectRecordWithoutJsonForm) {
  MemoryRecordSource records;
  // NaN has no JSON form, so the record is found but turning it into JSON fails.
  records.PutDevice("p1", "m1", "d1", json::MakeObject({{"v", std::numeric_limits<double>::quiet_NaN()}}));
  Context ctx;
  ctx.Records = &records;
  auto got = Evaluate(ctx, "{{#$dev.v}}", R"({"#project":"p1","#$dev":{"id":"d1","_tableName":"m1"}})");
  ASSERT_FALSE(got.ok());
  // Just the start is compared, because the rest of the text is the detail of the conversion
  // error.
  EXPECT_TRUE(got.error().Text().starts_with("项目[p1]变量[#$dev.v]查询数据转字节错误,")) << got.error().Text();
}

// Fixes the process-wide time zone for one test and restores it afterwards, so that local times do
// not depend on the machine and later tests see the old zone.
class LocalTimeZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (tz != nullptr) saved_ = tz;
    had_ = tz != nullptr;
    setenv("TZ", "Asia/Shanghai", 1);
    // Makes the C library take up the changed TZ.
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  // Tells an unset TZ from one set to an empty text; saved_ is empty in both cases.
  bool had_ = false;
};

// Shanghai is eight hours ahead of UTC, so 23:08:09 becomes 07:08:09 on the following day; a date
// taken in UTC would give 2024-03-05 and fail. The path ".date" gives the date alone, and ".hour"
// is an error.
TEST_F(LocalTimeZone, CurrentTime) {
  Context ctx;
  // 2024-03-05 23:08:09 UTC, the next day in the zone of the test.
  ctx.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1709680089)); };
  RunCases(ctx, {
      {"{{#$time.date}}", "{}", "2024-03-06", ""},
      {"{{#$time}}", "{}", "2024-03-06 07:08:09", ""},
      {"at {{#$time }}!", "{}", "at 2024-03-06 07:08:09!", ""},
      {"{{#$timeStamp}}", "{}", "2024-03-06 07:08:09", ""},
      {"{{#$time.hour}}", "{}", nullptr, "变量[.hour]不存在"},
  });
}

// The value keeps its type when the reference stands alone, and spaces around the id are dropped.
// An empty project id is an error, just like a missing one.
TEST(EvaluateTest, SystemVariables) {
  MemoryRecordSource records;
  SystemVariable rate;
  rate.ID = "v1";
  rate.Value = 2.5;
  SystemVariable map;
  map.ID = "v2";
  map.Value = json::MakeObject({{"k", "x"}});
  records.PutSystemVariable("p1", rate);
  records.PutSystemVariable("p1", map);
  Context ctx;
  ctx.Records = &records;
  RunCases(ctx, {
      {"{{#$systemVariable.v1}}", R"({"#project":"p1"})", 2.5, ""},
      {"r={{#$systemVariable. v1 }}", R"({"#project":"p1"})", "r=2.5", ""},
      {"{{#$systemVariable.v2}}", R"({"#project":"p1"})", json::MakeObject({{"k", "x"}}), ""},
      {"{{#$systemVariable.v9}}", R"({"#project":"p1"})", nullptr,
       "项目[p1]变量[v9]查询系统变量错误,systemVariable p1/v9 not found"},
      {"{{#$systemVariable.v1}}", R"({"#project":""})", nullptr, "项目id变量为空"},
  });
}

// Templates are evaluated throughout nested lists and objects, while numbers, booleans and null
// pass through. The sequence @#$ becomes $ in keys and in text results, so {{a}}@#$ with a = "1"
// gives 1$. An object that a reference yields is left as it is, with its own @#$ intact.
TEST(ConvertVariableTest, ConvertsEveryTextOfAConfigurationValue) {
  struct ConvertCase {
    std::string value;
    std::string variables;
    std::string want;
    std::string error;
  };
  const ConvertCase cases[] = {
      {R"({"k@#$":"{{a}}@#$"})", R"({"a":"1"})", R"({"k$":"1$"})", ""},
      {R"("{{a}}")", R"({"a":"x@#$y@#$"})", R"("x$y$")", ""},
      {R"(["{{b}}",5,{"x":"{{a}}","y":[true,null]}])", R"({"a":"1","b":2})",
       R"([2,5,{"x":"1","y":[true,null]}])", ""},
      {R"({"o":"{{o}}"})", R"({"o":{"k@#$":"@#$"}})", R"({"o":{"k@#$":"@#$"}})", ""},
      {"7", "{}", "7", ""},
      {R"("{{a")", "{}", "", "解析模版[{{a]错误,syntax: not found the suffix '}}' of previous node variable expression in 'a'"},
      {R"(["ok",{"k":"{{zz}}"}])", "{}", "", "处理模版[{{zz}}]变量错误,模版[zz]变量未找到"},
  };
  for (const ConvertCase& c : cases) {
    // A fresh Context for each case, so the check of Variables below cannot pass on a leftover
    // document.
    Context ctx;
    auto got = ConvertVariable(ctx, c.variables, ParseJson(c.value));
    // Checked before the error branch: the document must be stored unchanged even when the
    // conversion fails.
    EXPECT_EQ(ctx.Variables, c.variables);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.value;
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.value << ": " << got.error().Text();
    EXPECT_EQ(*got, ParseJson(c.want)) << c.value;
  }
}

}  // namespace
}  // namespace computed::expr::tmpl
