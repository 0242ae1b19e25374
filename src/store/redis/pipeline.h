#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/redis/cmd.h"
#include "util/context.h"
#include "util/result.h"

namespace computed::store::redis {

// Field/value pairs of a hash write, in the order given.
using FieldValues = std::vector<std::pair<std::string, std::string>>;

// Sends queued commands together; implemented by each client.
class BatchRunner {
 public:
  virtual ~BatchRunner() = default;
  // One result per command, in the order of `commands`. With `transaction`
  // the commands run inside MULTI/EXEC.
  virtual std::vector<util::Result<Reply>> RunBatch(const util::Context& ctx, const std::vector<const Args*>& commands,
                                                    bool transaction) = 0;
};

// The words of the commands, shared by the client and its pipelines.
namespace command {
Args Del(const std::vector<std::string>& keys);
Args Exists(const std::vector<std::string>& keys);
Args HDel(const std::string& key, const std::vector<std::string>& fields);
Args HMGet(const std::string& key, const std::vector<std::string>& fields);
Args HashWrite(const char* name, const std::string& key, const FieldValues& values);
// SET with EX (whole seconds) or PX; no expiration when it is zero.
Args Set(const std::string& key, const std::string& value, std::chrono::milliseconds expiration);
// SETNX, or SET with NX and the expiration when one is given.
Args SetNX(const std::string& key, const std::string& value, std::chrono::milliseconds expiration);
}  // namespace command

// Queues commands and sends them together on Exec; each queued command's
// result is readable afterwards. A pipeline belongs to one thread and must
// not outlive its client.
class Pipeline {
 public:
  Pipeline(BatchRunner& runner, bool transaction) : runner_(&runner), transaction_(transaction) {}

  CmdPtr<int64_t> Del(const util::Context& ctx, const std::vector<std::string>& keys);
  CmdPtr<int64_t> Exists(const util::Context& ctx, const std::vector<std::string>& keys);
  CmdPtr<std::string> Get(const util::Context& ctx, const std::string& key);
  CmdPtr<int64_t> HDel(const util::Context& ctx, const std::string& key, const std::vector<std::string>& fields);
  CmdPtr<std::string> HGet(const util::Context& ctx, const std::string& key, const std::string& field);
  CmdPtr<std::map<std::string, std::string>> HGetAll(const util::Context& ctx, const std::string& key);
  CmdPtr<std::vector<std::optional<std::string>>> HMGet(const util::Context& ctx, const std::string& key,
                                                        const std::vector<std::string>& fields);
  CmdPtr<bool> HMSet(const util::Context& ctx, const std::string& key, const FieldValues& values);
  CmdPtr<int64_t> HSet(const util::Context& ctx, const std::string& key, const FieldValues& values);
  CmdPtr<bool> HSetNX(const util::Context& ctx, const std::string& key, const std::string& field,
                      const std::string& value);
  CmdPtr<std::string> Set(const util::Context& ctx, const std::string& key, const std::string& value,
                          std::chrono::milliseconds expiration);
  CmdPtr<bool> SetNX(const util::Context& ctx, const std::string& key, const std::string& value,
                     std::chrono::milliseconds expiration);
  // Any other command; error replies become errors.
  CmdPtr<Reply> Do(const util::Context& ctx, Args args);

  size_t Len() const { return queued_.size(); }
  // Sends the queued commands and empties the queue. Returns the first
  // failure among them (a read that finds nothing counts), or success; an
  // empty pipeline succeeds at once. A command whose own context is done
  // fails without being sent.
  util::Status Exec(const util::Context& ctx);
  // Forgets the queued commands.
  void Discard() { queued_.clear(); }

 private:
  template <class T>
  CmdPtr<T> Queue(const util::Context& ctx, Args args, typename Cmd<T>::Convert convert);

  BatchRunner* runner_;
  bool transaction_;
  std::vector<std::pair<util::Context, std::shared_ptr<QueuedCmd>>> queued_;
};

}  // namespace computed::store::redis
