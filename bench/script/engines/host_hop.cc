// The cost of running scripts in a separate host process (the isolation a
// hard memory bound would need): a cached call made in this process against
// the same call sent to a child process over a socket pair, its arguments
// and result as JSON text, and answered by the child's evaluator. Run by
// bench/script/engines/run.

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "expr/script/host/codec.h"
#include "expr/script/script.h"
#include "json/reader.h"
#include "json/writer.h"

namespace {

namespace script = computed::expr::script;
namespace json = computed::json;

constexpr std::string_view kHandler = "function handler(param){with(param){return a*2}}";
constexpr int kCalls = 200'000;

// One message: its length, then its text, as the script hosts frame them.
bool Send(int fd, const std::string& text) { return computed::expr::script::host::WriteFrame(fd, text); }

bool Receive(int fd, std::string& text) { return computed::expr::script::host::ReadFrame(fd, text); }

// The host: answers each request (the arguments as JSON) with the handler's
// result as JSON, until its socket closes.
void Host(int fd) {
  script::Evaluator evaluator;
  std::string request;
  while (Receive(fd, request)) {
    auto args = json::Parse(request);
    auto result = evaluator.Run(kHandler, {args.ok() ? *args : json::Value()});
    auto text = result.ok() ? json::Marshal(*result) : computed::util::Result<std::string>(std::string("null"));
    if (!Send(fd, text.ok() ? *text : "null")) return;
  }
}

double NsPerCall(std::chrono::steady_clock::duration took) {
  return std::chrono::duration<double, std::nano>(took).count() / kCalls;
}

}  // namespace

int main() {
  // The child is forked before this process starts the engine's threads.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    Host(ends[1]);
    ::_exit(0);
  }
  ::close(ends[1]);
  const int host = ends[0];

  const std::vector<json::Value> args = {json::Value(json::Object{{"a", json::Value(int64_t{2})}})};
  script::Evaluator evaluator;
  for (int i = 0; i < 10'000; ++i) (void)evaluator.Run(kHandler, args);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) (void)evaluator.Run(kHandler, args);
  const double in_process = NsPerCall(std::chrono::steady_clock::now() - start);

  std::string answer;
  auto call = [&] {
    auto request = json::Marshal(args[0]);
    if (!Send(host, *request) || !Receive(host, answer)) return false;
    return json::Parse(answer).ok();
  };
  for (int i = 0; i < 10'000; ++i) call();
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    if (!call()) return 1;
  }
  const double hop = NsPerCall(std::chrono::steady_clock::now() - start);
  ::close(host);
  ::waitpid(child, nullptr, 0);
  std::printf("call in process %.0f ns/op, through a host process %.0f ns/op (%.1fx)\n", in_process, hop,
              hop / in_process);
  return 0;
}
