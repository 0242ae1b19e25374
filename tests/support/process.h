#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace computed::testing {

// A child process started for a test, with its standard output and error
// captured in files. The destructor kills it if it still runs.
class Process {
 public:
  struct Options {
    std::vector<std::string> args;                // args[0] is the program
    std::map<std::string, std::string> env;       // added to (or replacing) the parent's environment
    std::vector<std::string> unset_env;           // removed from the environment
    std::string working_dir;                      // empty: the current one
  };

  explicit Process(Options options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Sends `signal`; after SIGSTOP, returns once every thread has stopped.
  void Signal(int signal) const;

  // The exit status (or 128 + signal number), or nothing when the process
  // has not ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the captured output (stdout and stderr) contains `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string dir_;
};

// What a program run to completion did: its exit status (-1 when it had not
// ended within the time allowed) and its captured output.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs args[0] with `args` and waits for it to end, at most `timeout` (a guard
// against a hang: the process is then killed).
Outcome RunToCompletion(std::vector<std::string> args, std::chrono::milliseconds timeout);

// A new empty temporary directory, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to `name` inside the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free when asked.
int FreePort();

// Sends SIGSTOP to `pid` and returns once every thread of it has stopped (at
// most five seconds): until one thread has taken the signal, the others go
// on running.
void StopProcess(pid_t pid);

// The answer of GET `path` on 127.0.0.1:`port` (status line, headers and
// body), or "" when nothing answers within five seconds.
std::string HttpGet(int port, const std::string& path);

std::string ReadFile(const std::string& path);

}  // namespace computed::testing
