#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/fields.h"
#include "json/value.h"
#include "util/error.h"

namespace computed::json {

// The error value of every platform call: a code, a message, an HTTP status
// where one applies, an optional wrapped error, the field concerned and any
// data. It travels inside a util::Error (see ToError / AsResponseError); its
// text is the wrapped error's text when there is one, else Message.
struct ResponseError {
  int64_t Code = 0;
  std::string Message;
  int64_t StatusCode = 0;
  std::optional<util::Error> ERR;
  std::string Field;
  Value Data;

  std::string Text() const { return ERR ? ERR->Text() : Message; }
};

// The JSON form of a response error, with the field names as keys (the
// wrapped error has no JSON form).
const FieldTable<ResponseError>& JsonFields(const ResponseError*);

// A util::Error carrying `response` (its text is response.Text()).
util::Error ToError(ResponseError response);

// The response error carried by `error` or by one of its causes, if any.
const ResponseError* AsResponseError(const util::Error& error);

}  // namespace computed::json
