/*
 * Fills a json::ResponseError with status 400 and lets json::ToError make it a util::Error; one
 * variant carries its cause in ERR, the other only a fixed message.
 */
#include "expr/script/errors.h"

#include "json/response_error.h"

namespace computed::expr::script {

util::Error ScriptError(int64_t code, const util::Error& cause) {
  json::ResponseError response;
  response.Code = code;
  response.StatusCode = 400;
  response.ERR = cause;
  return json::ToError(std::move(response));
}

util::Error HandlerError() {
  json::ResponseError response;
  response.Code = kHandlerErrorCode;
  response.Message = "脚本函数handler未找到";
  response.StatusCode = 400;
  return json::ToError(std::move(response));
}

}  // namespace computed::expr::script
