#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "json/fields.h"
#include "json/value.h"
#include "util/result.h"

namespace computed::api {

// A value the caller hands to a platform call (a query or the data of a
// write), encoded to JSON only when the call is made. A default Payload is
// absent ("no data"), which the members check for.
class Payload {
 public:
  Payload() = default;
  // Any value with a JSON form (a json::Value, a record with a field table,
  // a container of them).
  template <class T>
  Payload(const T& value)  // NOLINT(google-explicit-constructor): a payload is its value
      : encode_([&value]() -> util::Result<std::string> { return json::Marshal(value); }) {}
  // Text that already is JSON, sent as it stands.
  static Payload Raw(std::string json) {
    Payload payload;
    payload.encode_ = [json = std::move(json)]() -> util::Result<std::string> { return json; };
    return payload;
  }

  bool absent() const { return !encode_; }
  // The JSON of the value; absent payloads encode as "null".
  util::Result<std::string> Encode() const { return encode_ ? encode_() : util::Result<std::string>(std::string("null")); }

 private:
  std::function<util::Result<std::string>()> encode_;
};

// Where a call's JSON answer is decoded. A default Target is none: the
// answer is not decoded.
class Target {
 public:
  Target() = default;
  template <class T>
  Target(T* out)  // NOLINT(google-explicit-constructor): a target is its record
      : decode_([out](std::string_view text) { return json::Unmarshal(text, *out); }) {}

  // The answer's JSON text as it came, undecoded.
  static Target Raw(std::string* out) {
    Target target;
    target.decode_ = [out](std::string_view text) -> util::Status {
      out->assign(text);
      return {};
    };
    return target;
  }

  bool none() const { return !decode_; }
  util::Status Decode(std::string_view json) const { return decode_ ? decode_(json) : util::Status(); }

 private:
  std::function<util::Status(std::string_view)> decode_;
};

}  // namespace computed::api
