/*
 * Speaks to one Redis server over a blocking hiredis context. Run and RunPipeline share the same
 * path: Prepare checks the connection and sets the time-out, Append queues the words in the output
 * buffer, and ReadReply sends the buffer and waits. RunAsking and RunTransaction are built on
 * RunPipeline. An I/O failure passes through IoError, which marks the connection broken for good,
 * because after it replies could no longer be matched to commands.
 */
#include "store/redis/connection.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>

#include "util/format.h"

namespace computed::store::redis {
namespace {

// Splits into whole seconds and the rest in microseconds: 1500 ms gives 1 s and 500000 us.
timeval ToTimeval(std::chrono::milliseconds duration) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(duration.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
  return tv;
}

// Whether the failed socket call behind a hiredis I/O error ran out of time:
// a blocking socket with SO_RCVTIMEO/SO_SNDTIMEO fails with EAGAIN, a
// connect that waited too long with ETIMEDOUT.
bool TimedOut(int error_number) {
  return error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == ETIMEDOUT;
}

// "10 seconds", "1 second" or "250 ms", as a time-out is named in errors.
std::string Duration(std::chrono::milliseconds duration) {
  // Anything that is not a whole number of seconds stays in milliseconds, so 1500 is named "1500
  // ms".
  if (duration.count() % 1000 != 0) return util::Format("%d ms", duration.count());
  int64_t seconds = duration.count() / 1000;
  return util::Format(seconds == 1 ? "%d second" : "%d seconds", seconds);
}

const Args kMulti{"MULTI"};
const Args kExec{"EXEC"};
const Args kAsking{"ASKING"};

}  // namespace

util::Result<Address> ParseAddress(const std::string& address) {
  // Searching from the right lets the host contain colons itself: "[::1]:7000" splits before 7000.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
    return util::Errorf("redis: invalid address %s", address);
  }
  Address out;
  out.host = address.substr(0, colon);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  const char* first = address.data() + colon + 1;
  const char* last = address.data() + address.size();
  auto [end, ec] = std::from_chars(first, last, out.port);
  // from_chars stops at the first non-digit without failing, so "12a" is caught only by comparing
  // end with last.
  if (ec != std::errc() || end != last || out.port <= 0 || out.port > 65535) {
    return util::Errorf("redis: invalid address %s", address);
  }
  return out;
}

util::Result<std::unique_ptr<Connection>> Connection::Dial(const std::string& address, const std::string& password) {
  auto parsed = ParseAddress(address);
  if (!parsed.ok()) return parsed.error();
  redisContext* context = redisConnectWithTimeout(parsed->host.c_str(), parsed->port, ToTimeval(kIoTimeout));
  if (context == nullptr) return util::Errorf("redis: dial %s: out of memory", address);
  if (context->err != 0) {
    // The message is built before redisFree, since errstr lives inside the context.
    util::Error error = context->err == REDIS_ERR_IO && TimedOut(errno)
                            ? util::Errorf("redis: dial %s: no answer within %s", address, Duration(kIoTimeout))
                            : util::Errorf("redis: dial %s: %s", address, std::string_view(context->errstr));
    redisFree(context);
    return error;
  }
  // From here the Connection owns the context, and the early returns below free it through the
  // destructor.
  std::unique_ptr<Connection> connection(new Connection(context, address));
  if (redisSetTimeout(context, ToTimeval(kIoTimeout)) != REDIS_OK) {
    return util::Errorf("redis: set time-out on %s: %s", address, std::string_view(context->errstr));
  }
  if (!password.empty()) {
    auto reply = connection->Run(util::Context::Background(), Args{"AUTH", password});
    if (!reply.ok()) return util::Wrapf(reply.error(), "redis: auth on %s: %s", address, reply.error().Text());
    // A rejected password arrives as a reply, not as an error of Run, and needs its own check.
    if (reply->IsError()) return util::Errorf("redis: auth on %s: %s", address, reply->text);
  }
  return connection;
}

Connection::~Connection() { redisFree(context_); }

bool Connection::StillOpen() {
  // Short enough that a connection killed by the server is noticed before
  // the next command of a caller that is not sending a stream of them.
  constexpr auto kProbeAfterIdle = std::chrono::milliseconds(1);
  if (broken_) return false;
  if (std::chrono::steady_clock::now() - idle_since_ < kProbeAfterIdle) return true;
  char byte;
  // Peeking leaves any byte in the socket, and MSG_DONTWAIT keeps the probe from blocking. A
  // result of 0 means the server closed the stream; a byte with no command outstanding means the
  // stream is out of step.
  ssize_t n = recv(context_->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // Nothing to read is the healthy state of an idle connection; an end of
  // stream, stray bytes or an error mean the server has let it go.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  broken_ = true;
  return false;
}

util::Error Connection::IoError() {
  // Saved first, because later calls may overwrite errno.
  const int error_number = errno;  // of the socket call that failed
  broken_ = true;
  if (context_->err == 0) return util::Errorf("redis %s: connection failed", address_);
  if (context_->err == REDIS_ERR_IO && TimedOut(error_number)) {
    return util::Errorf("redis %s: no answer within %s", address_, Duration(timeout_));
  }
  return util::Errorf("redis %s: %s", address_, std::string_view(context_->errstr));
}

// Fails a done context and shortens the socket time-outs to its deadline
// when that comes before the standard time-out.
util::Status Connection::Prepare(const util::Context& ctx) {
  if (broken_) return util::Error("redis: connection is broken");
  if (auto err = ctx.Err()) return *err;
  std::chrono::milliseconds wanted = kIoTimeout;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - util::Context::Clock::now());
    // A deadline 2.5 s away gives 2500 ms instead of the standard 10 s. The floor of 1 ms matters
    // because a zero socket time-out means waiting without limit.
    if (left < wanted) wanted = std::max(left, std::chrono::milliseconds(1));
  }
  // Remembering the last value saves the system calls when nothing changed, and restores the
  // standard time-out after a command with a short deadline.
  if (wanted != timeout_) {
    if (redisSetTimeout(context_, ToTimeval(wanted)) != REDIS_OK) return IoError();
    timeout_ = wanted;
  }
  return util::Ok();
}

// Only fills the output buffer; nothing is sent until the first reply is read. Commands of up to 8
// words use the stack arrays and need no allocation for the pointers.
util::Status Connection::Append(const Args& args) {
  constexpr size_t kInline = 8;
  const char* argv_inline[kInline];
  size_t len_inline[kInline];
  std::vector<const char*> argv_heap;
  std::vector<size_t> len_heap;
  const char** argv = argv_inline;
  size_t* lens = len_inline;
  if (args.size() > kInline) {
    argv_heap.resize(args.size());
    len_heap.resize(args.size());
    argv = argv_heap.data();
    lens = len_heap.data();
  }
  for (size_t i = 0; i < args.size(); ++i) {
    argv[i] = args[i].data();
    // Explicit lengths let words contain spaces and zero bytes.
    lens[i] = args[i].size();
  }
  if (redisAppendCommandArgv(context_, static_cast<int>(args.size()), argv, lens) != REDIS_OK) return IoError();
  return util::Ok();
}

util::Result<Reply> Connection::ReadReply() {
  void* raw = nullptr;
  if (redisGetReply(context_, &raw) != REDIS_OK || raw == nullptr) return IoError();
  // The reply is converted into our own type before the hiredis object is freed.
  Reply reply = Reply::FromHiredis(*static_cast<redisReply*>(raw));
  freeReplyObject(raw);
  return reply;
}

util::Result<Reply> Connection::Run(const util::Context& ctx, const Args& args) {
  if (auto ready = Prepare(ctx); !ready.ok()) return ready.error();
  if (auto appended = Append(args); !appended.ok()) return appended.error();
  return ReadReply();
}

util::Result<Reply> Connection::RunAsking(const util::Context& ctx, const Args& args) {
  auto replies = RunPipeline(ctx, {&kAsking, &args});
  // Index 1 exists even after a failure, since RunPipeline returns one result per command. The
  // reply to ASKING itself is dropped.
  return std::move(replies[1]);
}

std::vector<util::Result<Reply>> Connection::RunPipeline(const util::Context& ctx,
                                                        const std::vector<const Args*>& commands) {
  std::vector<util::Result<Reply>> replies;
  replies.reserve(commands.size());
  // Replies already read are kept and the remaining places get the error: if the third of five
  // reads fails, results 0 and 1 stand and 2 to 4 carry the failure.
  auto fail_rest = [&](const util::Error& error) {
    while (replies.size() < commands.size()) replies.emplace_back(error);
    return std::move(replies);
  };
  if (auto ready = Prepare(ctx); !ready.ok()) return fail_rest(ready.error());
  // All commands are queued before any reply is read, so the batch does not wait a round trip for
  // each one.
  for (const Args* args : commands) {
    if (auto appended = Append(*args); !appended.ok()) return fail_rest(appended.error());
  }
  for (size_t i = 0; i < commands.size(); ++i) {
    auto reply = ReadReply();
    if (!reply.ok()) return fail_rest(reply.error());
    replies.push_back(std::move(reply));
  }
  return replies;
}

std::vector<util::Result<Reply>> Connection::RunTransaction(const util::Context& ctx,
                                                           const std::vector<const Args*>& commands) {
  std::vector<const Args*> wrapped;
  wrapped.reserve(commands.size() + 2);
  wrapped.push_back(&kMulti);
  wrapped.insert(wrapped.end(), commands.begin(), commands.end());
  wrapped.push_back(&kExec);
  // The raw results hold MULTI at 0, command i at i + 1 and EXEC last.
  auto raw = RunPipeline(ctx, wrapped);

  std::vector<util::Result<Reply>> replies;
  replies.reserve(commands.size());
  const auto& exec = raw.back();
  if (!raw.front().ok() || !exec.ok()) {
    const util::Error& error = !raw.front().ok() ? raw.front().error() : exec.error();
    for (size_t i = 0; i < commands.size(); ++i) replies.emplace_back(error);
    return replies;
  }
  // When MULTI itself is refused, each command reports that refusal.
  if (raw.front()->IsError()) {
    for (size_t i = 0; i < commands.size(); ++i) replies.emplace_back(*raw.front());
    return replies;
  }
  // A command refused while queueing keeps its own error; the others share
  // the outcome of EXEC (its elements, or the abort error or nil).
  bool exec_has_elements = exec->type == Reply::Type::kArray && exec->elements.size() == commands.size();
  for (size_t i = 0; i < commands.size(); ++i) {
    const auto& queued = raw[i + 1];
    if (!queued.ok()) {
      replies.emplace_back(queued.error());
    } else if (queued->IsError()) {
      replies.emplace_back(*queued);
    } else if (exec_has_elements) {
      replies.emplace_back(exec->elements[i]);
    } else {
      replies.emplace_back(*exec);
    }
  }
  return replies;
}

}  // namespace computed::store::redis
