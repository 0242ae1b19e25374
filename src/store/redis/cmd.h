#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/redis/reply.h"
#include "util/result.h"

namespace computed::store::redis {

// What a reply means to each kind of command.
util::Result<int64_t> ToInt(util::Result<Reply> reply);
util::Result<std::string> ToText(util::Result<Reply> reply);         // nil reply: NilError()
util::Result<bool> ToBool(util::Result<Reply> reply);                // 1/0, OK, or nil as false
util::Result<std::string> ToStatus(util::Result<Reply> reply);
util::Result<std::map<std::string, std::string>> ToMap(util::Result<Reply> reply);
util::Result<std::vector<std::optional<std::string>>> ToValues(util::Result<Reply> reply);
util::Result<Reply> ToReply(util::Result<Reply> reply);              // error replies as errors

// A command queued on a pipeline: its words, and once the pipeline ran, its
// result. The pipeline keeps it alive while it waits to be sent.
class QueuedCmd {
 public:
  explicit QueuedCmd(Args args) : args_(std::move(args)) {}
  virtual ~QueuedCmd() = default;
  // The words sent, for messages about this command.
  const Args& args() const { return args_; }
  // The error of the result, if any (for the failure of the batch).
  virtual const util::Error* Err() const = 0;
  virtual void Settle(util::Result<Reply> reply) = 0;

 private:
  Args args_;
};

// The result of a command before its pipeline ran; one shared error, so
// that queueing a command allocates nothing for it.
const util::Error& NotExecutedError();

template <class T>
class Cmd final : public QueuedCmd {
 public:
  using Convert = util::Result<T> (*)(util::Result<Reply>);
  Cmd(Args args, Convert convert) : QueuedCmd(std::move(args)), convert_(convert) {}

  // The reply or the error; "redis: pipeline not executed" before Exec.
  const util::Result<T>& Result() const { return result_; }

  const util::Error* Err() const override { return result_.ok() ? nullptr : &result_.error(); }
  void Settle(util::Result<Reply> reply) override { result_ = convert_(std::move(reply)); }

 private:
  Convert convert_;
  util::Result<T> result_ = NotExecutedError();
};

template <class T>
using CmdPtr = std::shared_ptr<const Cmd<T>>;

}  // namespace computed::store::redis
