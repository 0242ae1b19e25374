/*
 * Turns typed calls into command words, queues them and sends them as one batch. Each Pipeline
 * method builds its Args, pairs them with a converter for the expected reply and gets back a
 * command object that the queue shares with the caller. Exec passes the words to the BatchRunner
 * and settles each command with its own result, so results are to be read after Exec.
 */
#include "store/redis/pipeline.h"

namespace computed::store::redis {

namespace command {
namespace {

Args KeyList(const char* name, const std::vector<std::string>& keys) {
  Args args;
  args.reserve(keys.size() + 1);
  args.emplace_back(name);
  args.insert(args.end(), keys.begin(), keys.end());
  return args;
}

Args KeyAndList(const char* name, const std::string& key, const std::vector<std::string>& items) {
  Args args;
  args.reserve(items.size() + 2);
  args.emplace_back(name);
  args.push_back(key);
  args.insert(args.end(), items.begin(), items.end());
  return args;
}

// Expects a positive duration, which both callers check first. Whole seconds go out as EX and the
// rest as PX, so no precision is lost: 2000 ms becomes "EX 2", 1500 ms becomes "PX 1500".
void AppendExpiration(Args& args, std::chrono::milliseconds expiration) {
  if (expiration % std::chrono::seconds(1) == std::chrono::milliseconds::zero()) {
    args.emplace_back("EX");
    args.push_back(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(expiration).count()));
  } else {
    args.emplace_back("PX");
    args.push_back(std::to_string(expiration.count()));
  }
}

}  // namespace

Args Del(const std::vector<std::string>& keys) { return KeyList("DEL", keys); }
Args Exists(const std::vector<std::string>& keys) { return KeyList("EXISTS", keys); }
Args HDel(const std::string& key, const std::vector<std::string>& fields) { return KeyAndList("HDEL", key, fields); }
Args HMGet(const std::string& key, const std::vector<std::string>& fields) { return KeyAndList("HMGET", key, fields); }

// Flattens the pairs behind the name and key, keeping order and duplicates: two pairs make 2 * 2 +
// 2 = 6 words.
Args HashWrite(const char* name, const std::string& key, const FieldValues& values) {
  Args args;
  args.reserve(values.size() * 2 + 2);
  args.emplace_back(name);
  args.push_back(key);
  for (const auto& [field, value] : values) {
    args.push_back(field);
    args.push_back(value);
  }
  return args;
}

Args Set(const std::string& key, const std::string& value, std::chrono::milliseconds expiration) {
  Args args{"SET", key, value};
  // A negative duration is treated like zero: the value is stored without an expiration.
  if (expiration > std::chrono::milliseconds::zero()) AppendExpiration(args, expiration);
  return args;
}

Args SetNX(const std::string& key, const std::string& value, std::chrono::milliseconds expiration) {
  // The two forms answer differently: SETNX with the integer 1 or 0, SET with NX with an OK status
  // or nil. The converter used for the result has to cope with both.
  if (expiration <= std::chrono::milliseconds::zero()) return Args{"SETNX", key, value};
  Args args{"SET", key, value, "NX"};
  AppendExpiration(args, expiration);
  return args;
}

}  // namespace command

// The same command object goes to the caller and, as a QueuedCmd, into queued_, so the caller's
// pointer stays valid after the queue is emptied. The template is defined in this source file, so
// methods that use it belong here too.
template <class T>
CmdPtr<T> Pipeline::Queue(const util::Context& ctx, Args args, typename Cmd<T>::Convert convert) {
  auto cmd = std::make_shared<Cmd<T>>(std::move(args), convert);
  queued_.emplace_back(ctx, cmd);
  return cmd;
}

CmdPtr<int64_t> Pipeline::Del(const util::Context& ctx, const std::vector<std::string>& keys) {
  return Queue<int64_t>(ctx, command::Del(keys), ToInt);
}
CmdPtr<int64_t> Pipeline::Exists(const util::Context& ctx, const std::vector<std::string>& keys) {
  return Queue<int64_t>(ctx, command::Exists(keys), ToInt);
}
CmdPtr<std::string> Pipeline::Get(const util::Context& ctx, const std::string& key) {
  return Queue<std::string>(ctx, Args{"GET", key}, ToText);
}
CmdPtr<int64_t> Pipeline::HDel(const util::Context& ctx, const std::string& key,
                               const std::vector<std::string>& fields) {
  return Queue<int64_t>(ctx, command::HDel(key, fields), ToInt);
}
CmdPtr<std::string> Pipeline::HGet(const util::Context& ctx, const std::string& key, const std::string& field) {
  return Queue<std::string>(ctx, Args{"HGET", key, field}, ToText);
}
// In RESP2 the reply is one flat array of alternating fields and values, which the converter pairs
// up; an absent key gives an empty array, not nil.
CmdPtr<std::map<std::string, std::string>> Pipeline::HGetAll(const util::Context& ctx, const std::string& key) {
  return Queue<std::map<std::string, std::string>>(ctx, Args{"HGETALL", key}, ToMap);
}
// Values come back in the order of `fields`, and the optional elements leave room for fields that
// the hash lacks.
CmdPtr<std::vector<std::optional<std::string>>> Pipeline::HMGet(const util::Context& ctx, const std::string& key,
                                                                const std::vector<std::string>& fields) {
  return Queue<std::vector<std::optional<std::string>>>(ctx, command::HMGet(key, fields), ToValues);
}
CmdPtr<bool> Pipeline::HMSet(const util::Context& ctx, const std::string& key, const FieldValues& values) {
  return Queue<bool>(ctx, command::HashWrite("HMSET", key, values), ToBool);
}
CmdPtr<int64_t> Pipeline::HSet(const util::Context& ctx, const std::string& key, const FieldValues& values) {
  return Queue<int64_t>(ctx, command::HashWrite("HSET", key, values), ToInt);
}
CmdPtr<bool> Pipeline::HSetNX(const util::Context& ctx, const std::string& key, const std::string& field,
                              const std::string& value) {
  return Queue<bool>(ctx, Args{"HSETNX", key, field, value}, ToBool);
}
CmdPtr<std::string> Pipeline::Set(const util::Context& ctx, const std::string& key, const std::string& value,
                                  std::chrono::milliseconds expiration) {
  return Queue<std::string>(ctx, command::Set(key, value, expiration), ToStatus);
}
CmdPtr<bool> Pipeline::SetNX(const util::Context& ctx, const std::string& key, const std::string& value,
                             std::chrono::milliseconds expiration) {
  return Queue<bool>(ctx, command::SetNX(key, value, expiration), ToBool);
}
CmdPtr<Reply> Pipeline::Do(const util::Context& ctx, Args args) { return Queue<Reply>(ctx, std::move(args), ToReply); }

// Works in three passes: drop commands whose own context is done, send the rest under `ctx`, then
// look for the first failure. The commands' own contexts are checked just once, before sending.
util::Status Pipeline::Exec(const util::Context& ctx) {
  // The local vector keeps the commands alive while the raw pointers below refer to them. Clearing
  // the member gives it a known empty state after the move, so the pipeline can be filled again.
  auto queued = std::move(queued_);
  queued_.clear();
  if (queued.empty()) return util::Ok();

  std::vector<const Args*> to_send;
  std::vector<QueuedCmd*> waiting;
  to_send.reserve(queued.size());
  waiting.reserve(queued.size());
  // to_send and waiting grow in step, so equal indexes mean the same command. With three commands
  // and the second one's context done, index 1 is the third command, and replies[1] settles it.
  for (auto& [cmd_ctx, cmd] : queued) {
    if (auto err = cmd_ctx.Err()) {
      cmd->Settle(*err);
      continue;
    }
    to_send.push_back(&cmd->args());
    waiting.push_back(cmd.get());
  }
  if (!to_send.empty()) {
    auto replies = runner_->RunBatch(ctx, to_send, transaction_);
    // Relies on RunBatch returning one result per command sent, even when the whole batch fails.
    for (size_t i = 0; i < waiting.size(); ++i) waiting[i]->Settle(std::move(replies[i]));
  }
  // Scans all queued commands, skipped ones included, so "first" means queue order and not the
  // order in which they failed.
  for (auto& entry : queued) {
    if (const util::Error* error = entry.second->Err()) return *error;
  }
  return util::Ok();
}

}  // namespace computed::store::redis
