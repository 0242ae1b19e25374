#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

struct redisReply;

namespace computed::store::redis {

// The words of one Redis command: its name, then its arguments.
using Args = std::vector<std::string>;

// A reply read from the server, copied out of the client library's buffers.
struct Reply {
  enum class Type { kNil, kStatus, kError, kInteger, kString, kArray };
  Type type = Type::kNil;
  std::string text;  // status, error or bulk string
  int64_t integer = 0;
  std::vector<Reply> elements;

  static Reply FromHiredis(const redisReply& reply);
  bool IsError() const { return type == Type::kError; }
};

// The error of a read that found no value (an absent key, field or member).
util::Error NilError();
bool IsNil(const util::Error& error);

// An error reply of the server as an error value, its text unchanged.
util::Error ServerError(const Reply& reply);

}  // namespace computed::store::redis
