/*
 * Turns raw replies into the typed results that commands promise. Each converter passes on an I/O
 * error unchanged, maps an error reply through ServerError, and reports a reply of the wrong shape
 * with UnexpectedReply. Cmd keeps a pointer to one of them and applies it in Settle when the
 * pipeline delivers the reply.
 */
#include "store/redis/cmd.h"

#include "util/format.h"

namespace computed::store::redis {
namespace {

util::Error UnexpectedReply(const Reply& reply, const char* wanted) {
  return util::Errorf("redis: unexpected reply type %d, want %s", static_cast<int64_t>(reply.type), wanted);
}

}  // namespace

util::Result<Reply> ToReply(util::Result<Reply> reply) {
  if (reply.ok() && reply->IsError()) return ServerError(*reply);
  return reply;
}

// Strict about the type: a string reply "7" is an error and is not parsed.
util::Result<int64_t> ToInt(util::Result<Reply> reply) {
  if (!reply.ok()) return reply.error();
  if (reply->type == Reply::Type::kInteger) return reply->integer;
  if (reply->IsError()) return ServerError(*reply);
  return UnexpectedReply(*reply, "integer");
}

util::Result<std::string> ToText(util::Result<Reply> reply) {
  if (!reply.ok()) return reply.error();
  switch (reply->type) {
    case Reply::Type::kString:
    case Reply::Type::kStatus:
      return std::move(reply->text);
    case Reply::Type::kInteger:
      return std::to_string(reply->integer);
    // A missing value becomes an error of its own, so callers can tell it from an empty string.
    case Reply::Type::kNil:
      return NilError();
    case Reply::Type::kError:
      return ServerError(*reply);
    default:
      return UnexpectedReply(*reply, "text");
  }
}

util::Result<bool> ToBool(util::Result<Reply> reply) {
  if (!reply.ok()) return reply.error();
  switch (reply->type) {
    case Reply::Type::kInteger:
      return reply->integer != 0;
    case Reply::Type::kStatus:
      // Any status other than OK counts as false, not as an error.
      return reply->text == "OK";
    case Reply::Type::kNil:
      return false;
    case Reply::Type::kError:
      return ServerError(*reply);
    default:
      return UnexpectedReply(*reply, "boolean");
  }
}

// Accepts status replies alone; nil is an unexpected reply here, unlike in ToText.
util::Result<std::string> ToStatus(util::Result<Reply> reply) {
  if (!reply.ok()) return reply.error();
  if (reply->type == Reply::Type::kStatus) return std::move(reply->text);
  if (reply->IsError()) return ServerError(*reply);
  return UnexpectedReply(*reply, "status");
}

util::Result<std::map<std::string, std::string>> ToMap(util::Result<Reply> reply) {
  if (!reply.ok()) return reply.error();
  if (reply->IsError()) return ServerError(*reply);
  // Keys and values alternate in one flat array, so an odd count cannot be paired. Refusing it
  // also keeps the i + 1 access below in range.
  if (reply->type != Reply::Type::kArray || reply->elements.size() % 2 != 0) return UnexpectedReply(*reply, "map");
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < reply->elements.size(); i += 2) {
    // For a repeated key the last value wins. The elements a, 1, b, 2 give {a: 1, b: 2}, and an
    // empty array gives an empty map.
    out.insert_or_assign(std::move(reply->elements[i].text), std::move(reply->elements[i + 1].text));
  }
  return out;
}

util::Result<std::vector<std::optional<std::string>>> ToValues(util::Result<Reply> reply) {
  if (!reply.ok()) return reply.error();
  if (reply->IsError()) return ServerError(*reply);
  if (reply->type != Reply::Type::kArray) return UnexpectedReply(*reply, "array");
  std::vector<std::optional<std::string>> out;
  out.reserve(reply->elements.size());
  for (Reply& element : reply->elements) {
    // Nil elements keep their place as nullopt, so position i still belongs to the i-th requested
    // key.
    if (element.type == Reply::Type::kNil) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(std::move(element.text));
    }
  }
  return out;
}

const util::Error& NotExecutedError() {
  // Built once on first call, and safely so under concurrent calls; the returned reference stays
  // valid between calls.
  static const util::Error error("redis: pipeline not executed");
  return error;
}

}  // namespace computed::store::redis
