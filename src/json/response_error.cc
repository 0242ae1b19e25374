/*
 * Maps ResponseError to its JSON fields and carries it through the general error type: ToError
 * attaches the whole response as a detail, and AsResponseError looks it up again by type.
 */
#include "json/response_error.h"

namespace computed::json {

// The unnamed pointer is never read; its type alone selects this overload.
const FieldTable<ResponseError>& JsonFields(const ResponseError*) {
  // Built once, on the first call, with thread-safe initialization. ERR is not among the fields.
  static const FieldTable<ResponseError> table("ResponseError", {
                                                                    Field<&ResponseError::Code>("Code"),
                                                                    Field<&ResponseError::Message>("Message"),
                                                                    Field<&ResponseError::StatusCode>("StatusCode"),
                                                                    Field<&ResponseError::Field>("Field"),
                                                                    Field<&ResponseError::Data>("Data"),
                                                                });
  return table;
}

util::Error ToError(ResponseError response) {
  // Text() and ERR must be read before the next statement moves `response` away. When ERR is set,
  // it becomes the wrapped cause.
  util::Error error = response.ERR ? util::Error::Wrap(*response.ERR, response.Text()) : util::Error(response.Text());
  return error.WithDetail(std::move(response));
}

const ResponseError* AsResponseError(const util::Error& error) { return error.As<ResponseError>(); }

}  // namespace computed::json
