#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/redis/cmd.h"
#include "store/redis/pipeline.h"
#include "store/redis/release_script.h"
#include "util/context.h"
#include "util/result.h"

namespace computed::store::redis {

// The service's Redis handle. Every operation takes a context first and
// passes its arguments unchanged to the command of the same name; it returns
// the reply or the command's error (a read that finds nothing returns
// NilError()). Safe for use from any number of threads at once.
class Client : public BatchRunner {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  util::Result<int64_t> Del(const util::Context& ctx, const std::vector<std::string>& keys);
  util::Result<int64_t> Exists(const util::Context& ctx, const std::vector<std::string>& keys);
  util::Result<std::string> Get(const util::Context& ctx, const std::string& key);
  util::Result<int64_t> HDel(const util::Context& ctx, const std::string& key, const std::vector<std::string>& fields);
  util::Result<std::string> HGet(const util::Context& ctx, const std::string& key, const std::string& field);
  util::Result<std::map<std::string, std::string>> HGetAll(const util::Context& ctx, const std::string& key);
  // Absent fields are absent values.
  util::Result<std::vector<std::optional<std::string>>> HMGet(const util::Context& ctx, const std::string& key,
                                                              const std::vector<std::string>& fields);
  util::Result<bool> HMSet(const util::Context& ctx, const std::string& key, const FieldValues& values);
  util::Result<bool> HMSet(const util::Context& ctx, const std::string& key,
                           const std::map<std::string, std::string>& values);
  util::Result<int64_t> HSet(const util::Context& ctx, const std::string& key, const FieldValues& values);
  util::Result<int64_t> HSet(const util::Context& ctx, const std::string& key,
                             const std::map<std::string, std::string>& values);
  util::Result<bool> HSetNX(const util::Context& ctx, const std::string& key, const std::string& field,
                            const std::string& value);
  // A pipeline that queues commands and sends them together.
  redis::Pipeline Pipeline() { return redis::Pipeline(*this, false); }
  // An expiration of zero means none.
  util::Result<std::string> Set(const util::Context& ctx, const std::string& key, const std::string& value,
                                std::chrono::milliseconds expiration);
  util::Result<bool> SetNX(const util::Context& ctx, const std::string& key, const std::string& value,
                           std::chrono::milliseconds expiration);
  // A pipeline whose commands run inside MULTI/EXEC.
  redis::Pipeline TxPipeline() { return redis::Pipeline(*this, true); }
  // Deletes `key` only while it still holds `value` (the holder's lock).
  util::Status Unlock(const util::Context& ctx, const std::string& key, const std::string& value);

  // Any command; error replies are returned as replies, only I/O failures
  // (and a done context) as errors.
  virtual util::Result<Reply> Do(const util::Context& ctx, const Args& args) = 0;
  // Releases every connection; later commands fail.
  virtual util::Status Close() = 0;

 private:
  const ReleaseScript& release_script_ = ReleaseScript::Get();
};

}  // namespace computed::store::redis
