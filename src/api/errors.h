#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/response_error.h"
#include "util/error.h"
#include "util/format.h"

namespace computed::api {

// A failure of the platform client: a ResponseError whose Message is the
// formatted text.
template <class... Args>
util::Error ResponseErrorf(std::string_view format, const Args&... args) {
  json::ResponseError response;
  response.Message = util::Format(format, args...);
  return json::ToError(std::move(response));
}

// As ResponseErrorf, the placeholder taking the text of `cause`, which stays
// reachable as the error's cause.
template <class... Args>
util::Error WrapResponseError(const util::Error& cause, std::string_view format, const Args&... args) {
  json::ResponseError response;
  response.Message = util::Format(format, args...);
  std::string text = response.Message;
  return util::Error::Wrap(cause, std::move(text)).WithDetail(std::move(response));
}

// The code of a platform answer that refuses a call for a record that does
// not exist.
inline constexpr int64_t kNotFoundCode = 404;

// Whether `error` is the platform's answer that the record does not exist:
// a refusal with code kNotFoundCode on it or on one of its causes. A
// transport failure, a time-out or any other refusal is not.
inline bool IsNotFound(const util::Error& error) {
  for (const util::Error* e = &error; e != nullptr; e = e->Cause()) {
    const json::ResponseError* answer = json::AsResponseError(*e);
    if (answer == nullptr) return false;
    if (answer->Code == kNotFoundCode) return true;
  }
  return false;
}

}  // namespace computed::api
