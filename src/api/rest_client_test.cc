/*
 * Runs ParseBody over a table of failed answers and checks through json::AsResponseError that the
 * error carries the expected ResponseError fields, and that its text is the message.
 */
#include "api/rest_client.h"

#include <gtest/gtest.h>

#include "json/response_error.h"

namespace computed::api {
namespace {

TEST(ParseBodyTest, FailedAnswerBecomesAResponseError) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    int64_t code;
    std::string message;
    std::string field;
    // What error.Text() must return. In these rows it equals the message, so neither the status
    // nor the code may leak into it.
    std::string text;
  };
  const Case cases[] = {
      {"JSON response error", 400, R"({"Code":7,"Message":"bad id","Field":"id"})", 7, "bad id", "id", "bad id"},
      {"keys matched regardless of case", 403, R"({"code":3,"message":"denied"})", 3, "denied", "", "denied"},
      {"plain text becomes the message", 502, "Bad Gateway", 0, "Bad Gateway", "", "Bad Gateway"},
      {"JSON of another shape is raw text", 500, R"(["x"])", 0, R"(["x"])", "", R"(["x"])"},
      {"a wrong field type is raw text", 500, R"({"Code":"x"})", 0, R"({"Code":"x"})", "", R"({"Code":"x"})"},
      {"empty body", 404, "", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    util::Error error = ParseBody(c.status, c.body);
    const json::ResponseError* response = json::AsResponseError(error);
    // ASSERT, not EXPECT: the checks below dereference the pointer. A null one ends the test, so
    // later rows do not run.
    ASSERT_NE(response, nullptr) << c.name;
    EXPECT_EQ(response->StatusCode, c.status) << c.name;
    EXPECT_EQ(response->Code, c.code) << c.name;
    EXPECT_EQ(response->Message, c.message) << c.name;
    EXPECT_EQ(response->Field, c.field) << c.name;
    EXPECT_EQ(error.Text(), c.text) << c.name;
  }
}

}  // namespace
}  // namespace computed::api
