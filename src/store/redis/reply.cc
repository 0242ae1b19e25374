/*
 * Copies hiredis replies into values that own their data and defines the errors made from replies.
 * Nil is an ordinary error recognised by its text, so NilError and IsNil must share kNilText.
 */
#include "store/redis/reply.h"

#include <hiredis/hiredis.h>

namespace computed::store::redis {
namespace {

constexpr std::string_view kNilText = "redis: nil reply";

}  // namespace

// Texts are copied by length, so zero bytes inside a value survive. Arrays are copied recursively,
// and a type without a case of its own becomes nil.
Reply Reply::FromHiredis(const redisReply& reply) {
  Reply out;
  switch (reply.type) {
    case REDIS_REPLY_STATUS:
      out.type = Type::kStatus;
      out.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Type::kError;
      out.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Type::kInteger;
      out.integer = reply.integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = Type::kString;
      out.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Type::kArray;
      out.elements.reserve(reply.elements);
      for (size_t i = 0; i < reply.elements; ++i) out.elements.push_back(FromHiredis(*reply.element[i]));
      break;
    default:
      out.type = Type::kNil;
      break;
  }
  return out;
}

util::Error NilError() {
  static const util::Error kNil{std::string(kNilText)};
  return kNil;
}

// Needs the exact text: a nil error wrapped in further words no longer matches.
bool IsNil(const util::Error& error) { return error.Text() == kNilText; }

util::Error ServerError(const Reply& reply) { return util::Error(reply.text); }

}  // namespace computed::store::redis
