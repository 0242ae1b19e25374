#pragma once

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

}  // namespace computed::api
