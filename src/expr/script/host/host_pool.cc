#include "expr/script/host/host_pool.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "expr/script/errors.h"
#include "expr/script/host/codec.h"
#include "expr/script/in_flight.h"
#include "expr/script/script.h"
#include "expr/script/vm.h"
#include "log/logger.h"
#include "metrics/service_metrics.h"
#include "util/format.h"

extern char** environ;

namespace computed::expr::script::host {
namespace {

// How much longer than the time limit a host may take to answer: it ends a
// call at the limit itself, so past this it is taken for wedged.
constexpr std::chrono::seconds kAnswerGrace{2};
// A host that ended before it answered anything (it cannot run) is started
// again only after this pause.
constexpr std::chrono::seconds kRestartPause{1};

util::Error OutOfMemoryError(size_t bound) {
  return ScriptError(kCallErrorCode,
                     util::Errorf("script stopped: out of memory (its script host went past %d MiB)", bound >> 20));
}

// How a host's process ended, from its wait status.
std::string HowItEnded(int status) {
  return WIFSIGNALED(status) ? util::Format("signal %d", WTERMSIG(status))
                             : util::Format("status %d", WEXITSTATUS(status));
}

util::Error HostEndedError(int status) {
  return ScriptError(kCallErrorCode, util::Errorf("script stopped: its script host ended (%s)", HowItEnded(status)));
}

}  // namespace

struct HostPool::Waiter {
  std::mutex mu;
  std::condition_variable answered;
  std::optional<Answer> answer;

  void Give(Answer a) {
    std::lock_guard lock(mu);
    if (!answer) answer = std::move(a);
    answered.notify_one();
  }
};

// One host process and the socket to it. The socket is closed when the last
// user lets go, so that no reader or writer ever holds a reused number.
struct HostPool::Connection {
  int fd = -1;
  pid_t pid = 0;
  std::mutex write_mu;                // one frame at a time
  std::atomic<bool> answered{false};  // it has answered a call: it runs
  std::mutex mu;                      // guards what follows
  bool ended = false;
  bool reaped = false;  // by its reader: the process id is no longer ours
  std::map<uint64_t, std::shared_ptr<Waiter>> waiting;

  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
};

HostPool::HostPool(Options options) : options_(std::move(options)) {
  for (int i = 0; i < std::max(options_.hosts, 1); ++i) hosts_.push_back(std::make_unique<Host>());
}

HostPool::~HostPool() { Stop(); }

util::Status HostPool::Start() {
  // All started first, so that they prepare their engines at the same time.
  for (auto& host : hosts_) (void)Ensure(*host);
  for (size_t i = 0; i < hosts_.size(); ++i) {
    // A call that does nothing proves the host runs scripts (and starts it
    // again when it could not start above, for its error).
    if (auto answered = Call(*hosts_[i], "", "function handler() { return 1 }", {}); !answered.ok()) {
      return util::Error::Wrap(answered.error(), util::Format("script host %d: %s", i, answered.error().Text()));
    }
  }
  return util::Ok();
}

HostPool::Host& HostPool::HostFor(std::string_view key) {
  return *hosts_[std::hash<std::string_view>{}(key) % hosts_.size()];
}

util::Result<std::shared_ptr<HostPool::Connection>> HostPool::Spawn() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return util::Errorf("script host: socketpair: %s", std::strerror(errno));
  }
  std::vector<std::string> args = {
      options_.program,
      "--memory-bytes=" + std::to_string(options_.memory_bytes),
      "--threads=" + std::to_string(options_.threads),
      "--time-limit-ms=" + std::to_string(options_.time_limit.count()),
      "--max-calls-per-script=" + std::to_string(options_.max_calls_per_script),
      "--console-bytes=" + std::to_string(options_.console_bytes),
      std::string("--libraries-first=") + (options_.libraries_first ? "1" : "0"),
      "--script-threads=" + std::to_string(options_.script_threads),
      "--heap-bytes=" + std::to_string(options_.heap_bytes),
  };
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The host's end becomes its descriptor 3 (dup2 clears close-on-exec).
  posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
  // A group of its own: a terminal's interrupt reaches the service, which
  // ends its hosts as it stops, and not the hosts behind its back.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, options_.program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (spawned != 0) {
    ::close(ends[0]);
    return util::Errorf("script host %s could not start: %s", options_.program, std::strerror(spawned));
  }
  auto connection = std::make_shared<Connection>();
  connection->fd = ends[0];
  connection->pid = pid;
  return connection;
}

util::Result<std::shared_ptr<HostPool::Connection>> HostPool::Ensure(Host& host) {
  std::lock_guard lock(host.mu);
  if (stopped_) return StoppedError();
  if (host.current != nullptr) return host.current;
  if (std::chrono::steady_clock::now() < host.next_start) {
    return util::Errorf(
        "script stopped: its script host ended before it answered (%s); it is started again at most once a second",
        host.last_end);
  }
  auto connection = Spawn();
  if (!connection.ok()) return connection.error();
  host.current = *connection;
  {
    std::lock_guard readers(readers_mu_);
    ++readers_;
  }
  std::thread([this, &host, c = *connection] { Read(host, c); }).detach();
  return host.current;
}

void HostPool::Read(Host& host, std::shared_ptr<Connection> connection) {
  std::string body;
  while (ReadFrame(connection->fd, body)) {
    std::optional<Answer> answer = DecodeAnswer(body);
    if (!answer) break;  // not a host speaking: ended below
    connection->answered = true;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(connection->mu);
      auto it = connection->waiting.find(answer->id);
      if (it == connection->waiting.end()) continue;  // its caller gave up
      waiter = std::move(it->second);
      connection->waiting.erase(it);
    }
    waiter->Give(std::move(*answer));
  }
  // The host is gone, or spoke out of turn: it is ended (again, harmlessly)
  // and reaped, and its calls fail with how it ended. Once reaped, its
  // process id may be another's: nothing signals it after this.
  {
    std::lock_guard lock(connection->mu);
    ::kill(connection->pid, SIGKILL);
    connection->reaped = true;
  }
  int status = 0;
  while (::waitpid(connection->pid, &status, 0) < 0 && errno == EINTR) {
  }
  bool exhausted = WIFEXITED(status) && WEXITSTATUS(status) == kExitOutOfMemory;
  if (!exhausted && !connection->answered) {
    std::lock_guard lock(host.mu);
    host.next_start = std::chrono::steady_clock::now() + kRestartPause;
    host.last_end = HowItEnded(status);
  }
  Fail(host, *connection, exhausted ? OutOfMemoryError(options_.memory_bytes) : HostEndedError(status));
  if (!stopped_) {
    (exhausted ? metrics::Service().script_hosts_exhausted : metrics::Service().script_hosts_ended).Inc();
    log::Warnf(
        "script host %d ended (%s); the next call starts another", connection->pid,
        exhausted ? util::Format("past its memory bound of %d MiB", options_.memory_bytes >> 20) : HowItEnded(status));
  }
  connection.reset();
  std::lock_guard lock(readers_mu_);
  if (--readers_ == 0) readers_done_.notify_all();
}

void HostPool::Fail(Host& host, Connection& connection, const util::Error& error) {
  {
    std::lock_guard lock(host.mu);
    if (host.current.get() == &connection) host.current.reset();
  }
  std::map<uint64_t, std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(connection.mu);
    connection.ended = true;
    waiting.swap(connection.waiting);
    if (!connection.reaped) ::kill(connection.pid, SIGKILL);
  }
  // Wakes the reader, which reaps the process.
  ::shutdown(connection.fd, SHUT_RDWR);
  for (auto& [id, waiter] : waiting) waiter->Give(Answer{.id = id, .result = error});
}

util::Result<json::Value> HostPool::RunInProject(std::string_view project, std::string_view script,
                                                 const std::vector<json::Value>& args) {
  InFlight in_flight;
  return Call(HostFor(InstanceKey(project, script)), project, script, args);
}

util::Result<json::Value> HostPool::Call(Host& host, std::string_view project, std::string_view script,
                                         const std::vector<json::Value>& args) {
  const uint64_t id = next_id_++;
  auto waiter = std::make_shared<Waiter>();
  std::shared_ptr<Connection> connection;
  // A host found ended between the two steps is replaced once.
  for (int attempt = 0; connection == nullptr; ++attempt) {
    auto current = Ensure(host);
    if (!current.ok()) return stopped_ ? current.error() : ScriptError(kCallErrorCode, current.error());
    std::lock_guard lock((*current)->mu);
    if (!(*current)->ended) {
      (*current)->waiting.emplace(id, waiter);
      connection = *current;
    } else if (attempt > 0) {
      return ScriptError(kCallErrorCode, util::Error("script stopped: its script host ended"));
    }
  }
  Connection& c = *connection;
  std::string request =
      EncodeRequest(Request{.id = id, .project = std::string(project), .script = std::string(script), .args = args});
  bool sent;
  {
    std::lock_guard lock(c.write_mu);
    sent = WriteFrame(c.fd, request);
  }
  // A host that cannot take a call has ended: its reader fails the call.
  if (!sent) ::shutdown(c.fd, SHUT_RDWR);
  std::unique_lock lock(waiter->mu);
  if (!waiter->answered.wait_for(lock, options_.time_limit + kAnswerGrace,
                                 [&] { return waiter->answer.has_value(); })) {
    lock.unlock();
    log::Warnf("script host %d did not answer within its time limit; it is replaced", c.pid);
    Fail(host, c, ScriptError(kCallErrorCode, util::Error("script stopped: its script host did not answer")));
    lock.lock();
    waiter->answered.wait(lock, [&] { return waiter->answer.has_value(); });
  }
  if (waiter->answer->refused) metrics::Service().script_calls_refused.Inc();
  return std::move(waiter->answer->result);
}

pid_t HostPool::HostOf(std::string_view project, std::string_view script) {
  Host& host = HostFor(InstanceKey(project, script));
  std::lock_guard lock(host.mu);
  return host.current != nullptr ? host.current->pid : 0;
}

void HostPool::Stop() {
  stopped_ = true;
  for (auto& host : hosts_) {
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(host->mu);
      connection = host->current;
    }
    if (connection != nullptr) Fail(*host, *connection, StoppedError());
  }
  std::unique_lock lock(readers_mu_);
  readers_done_.wait(lock, [&] { return readers_ == 0; });
}

}  // namespace computed::expr::script::host
