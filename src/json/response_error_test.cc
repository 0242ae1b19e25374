/*
 * Checks that a ResponseError can be put into a util::Error and found again, and that its JSON
 * form goes through the field table. The first test uses ToError and AsResponseError, the second
 * Unmarshal and Marshal.
 */
#include "json/response_error.h"

#include <gtest/gtest.h>

#include "util/format.h"

namespace computed::json {
namespace {

TEST(ResponseErrorTest, TextIsTheWrappedErrorsElseTheMessage) {
  util::Error plain = ToError({.Code = 100040004, .Message = "脚本函数handler未找到", .StatusCode = 400, .ERR = {}, .Field = {}, .Data = {}});
  EXPECT_EQ(plain.Text(), "脚本函数handler未找到");
  ASSERT_NE(AsResponseError(plain), nullptr);
  EXPECT_EQ(AsResponseError(plain)->Code, 100040004);

  // Text and Message differ here: the wrapped error supplies the text, while Message stays
  // readable on the carried struct.
  util::Error wrapped = ToError({.Code = 100040005, .Message = "script failed", .StatusCode = 400,
                                 .ERR = util::Error("ReferenceError: x is not defined"), .Field = {}, .Data = {}});
  EXPECT_EQ(wrapped.Text(), "ReferenceError: x is not defined");
  EXPECT_EQ(AsResponseError(wrapped)->Message, "script failed");

  // Still found when wrapped further up.
  util::Error outer = util::Wrapf(wrapped, "动态属性计算失败:%s", wrapped);
  ASSERT_NE(AsResponseError(outer), nullptr);
  EXPECT_EQ(AsResponseError(outer)->Code, 100040005);
  // An error with no response among its causes gives nullptr, so callers must test the pointer
  // first.
  EXPECT_EQ(AsResponseError(util::Error("other")), nullptr);
}

TEST(ResponseErrorTest, JsonUsesFieldNames) {
  ResponseError parsed;
  // Keys match field names whatever their case: "statusCode" fills StatusCode, yet is written back
  // as "StatusCode".
  ASSERT_TRUE(Unmarshal(R"({"code":7,"message":"no","statusCode":404,"field":"id","data":{"a":1}})", parsed).ok());
  EXPECT_EQ(parsed.Code, 7);
  EXPECT_EQ(parsed.Message, "no");
  EXPECT_EQ(parsed.StatusCode, 404);
  EXPECT_EQ(parsed.Field, "id");
  EXPECT_EQ(*Marshal(parsed), R"({"Code":7,"Message":"no","StatusCode":404,"Field":"id","Data":{"a":1}})");
}

}  // namespace
}  // namespace computed::json
