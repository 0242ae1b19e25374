#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "store/redis/reply.h"
#include "util/context.h"
#include "util/result.h"

struct redisContext;

namespace computed::store::redis {

// Dial, read and write time-out of every connection.
inline constexpr std::chrono::seconds kIoTimeout{10};

// A host and a port taken from "host:port" (or "[v6 address]:port").
struct Address {
  std::string host;
  int port = 0;
};
util::Result<Address> ParseAddress(const std::string& address);

// One blocking connection to one server. Not safe for concurrent use; the
// pools hand each connection to one caller at a time. After an I/O failure
// the connection is broken and must be dropped.
class Connection {
 public:
  // Connects within kIoTimeout and authenticates when `password` is set.
  // Every error names `address`; a time-out says how long it waited.
  static util::Result<std::unique_ptr<Connection>> Dial(const std::string& address, const std::string& password);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command and reads its reply. An error reply of the server is a
  // reply; only I/O failures (and a done context) are errors.
  util::Result<Reply> Run(const util::Context& ctx, const Args& args);
  // Sends all commands at once, then reads one reply for each, in order.
  std::vector<util::Result<Reply>> RunPipeline(const util::Context& ctx, const std::vector<const Args*>& commands);
  // The same inside MULTI/EXEC: each command's reply is its element of the
  // EXEC reply, or the error it got while being queued, or the abort error.
  std::vector<util::Result<Reply>> RunTransaction(const util::Context& ctx, const std::vector<const Args*>& commands);
  // Sends ASKING, then the command; for a command redirected with ASK.
  util::Result<Reply> RunAsking(const util::Context& ctx, const Args& args);

  bool broken() const { return broken_; }
  // False when the server closed the connection while it sat idle. Only
  // connections idle for a while are probed (one system call); one given
  // back a moment ago is taken as open.
  bool StillOpen();
  // Notes the moment the connection went idle.
  void MarkIdle() { idle_since_ = std::chrono::steady_clock::now(); }

 private:
  Connection(redisContext* context, std::string address) : context_(context), address_(std::move(address)) {}
  util::Status Prepare(const util::Context& ctx);
  util::Status Append(const Args& args);
  util::Result<Reply> ReadReply();
  util::Error IoError();

  redisContext* context_;
  const std::string address_;
  std::chrono::milliseconds timeout_ = kIoTimeout;
  bool broken_ = false;
  std::chrono::steady_clock::time_point idle_since_{};
};

}  // namespace computed::store::redis
