/*
 * Starts and watches child processes for tests, with small helpers for files, ports and HTTP. A
 * Process writes its output to files in a private folder, so it can be read at any moment while
 * the child runs and no pipe can fill up and block it. Wait reaps the child and keeps its status
 * in status_; from then on the pid is no longer signalled by the destructor. Waiting is done by
 * polling against a steady-clock deadline.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace computed::testing {

// A file that cannot be opened gives "", which callers reading output or /proc entries rely on
// when the file does not exist yet or has gone.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "computed-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the pattern then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::string path = path_ + "/" + name;
  // `name` may contain folders, as in "5672/enabled_plugins"; they are made first.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

Process::Process(Options options) {
  char pattern[] = "/tmp/computed-proc-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;

  // Build the environment before forking: only async-signal-safe calls after.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    // Split at the first '=': "A=b=c" gives the name A and the value "b=c".
    env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  // Removal comes before addition, so a name given in both lists ends up set.
  for (const auto& name : options.unset_env) env.erase(name);
  for (const auto& [name, value] : options.env) env[name] = value;
  std::vector<std::string> env_entries;
  for (const auto& [name, value] : env) env_entries.push_back(name + "=" + value);
  // envp and argv hold pointers into env_entries and options.args; neither may change between here
  // and execve.
  std::vector<char*> envp;
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& arg : options.args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string out_path = dir_ + "/stdout", err_path = dir_ + "/stderr";

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child leads its own process group, whose id equals its pid. The destructor can then kill
    // its descendants with it, and GroupListensOn can find them.
    setpgid(0, 0);
    // The test runner may block signals; the child starts with none blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Standard input is at its end from the start, so a program that reads it does not hang on the
    // runner's terminal.
    int devnull = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(devnull, 0);
    dup2(out, 1);
    dup2(err, 2);
    // _exit skips the exit handlers and buffered output copied from the parent. The parent sees a
    // failed chdir as status 126.
    if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) _exit(126);
    // execve does not search PATH, so args[0] must be a path. It returns just on failure, which
    // the parent sees as status 127.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

Process::~Process() {
  // A known status means the child has been reaped and its pid may belong to another process by
  // now. The second kill covers a child that has not yet reached setpgid; Wait then reaps it.
  if (!status_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

namespace {

// Whether every thread of `pid` is stopped (state T in /proc): a stop signal
// stops the process's other threads only once one of them has taken it, and
// until then, on a loaded machine, they go on answering.
bool AllThreadsStopped(pid_t pid) {
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  bool any = false;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The state follows the command, which ends with the last ')'.
    size_t end = line.rfind(')');
    if (end == std::string::npos || end + 2 >= line.size()) continue;  // the thread has just ended
    // In "12 (a b) T 1" the last ')' is followed by a blank and then the state, hence the offset
    // of 2.
    char state = line[end + 2];
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  // When no thread could be read, the answer is "not stopped".
  return any;
}

}  // namespace

// Sending the signal alone is not enough for a caller that needs silence at once, so /proc is
// polled. Running into the deadline is not reported.
void StopProcess(pid_t pid) {
  kill(pid, SIGSTOP);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!AllThreadsStopped(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void Process::Signal(int signal) const {
  if (signal == SIGSTOP) {
    StopProcess(pid_);
  } else {
    kill(pid_, signal);
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // waitpid yields a child's status once; later calls get the kept one.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int raw = 0;
    pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // Exit 3 gives 3; death by SIGTERM (15) gives 143.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    // Checked after waitpid, so a timeout of 0 still looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Process::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string Process::Stderr() const { return ReadFile(dir_ + "/stderr"); }

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Both files are read from the start in each round, so text that came before the call counts
    // as well.
    if (Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Outcome RunToCompletion(std::vector<std::string> args, std::chrono::milliseconds timeout) {
  Process::Options options;
  options.args = std::move(args);
  Process process(std::move(options));
  auto status = process.Wait(timeout);
  // The result is filled before `process` is destroyed, which kills a child that is still running
  // and deletes its output.
  return {status.value_or(-1), process.Stdout(), process.Stderr()};
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel pick; getsockname tells which one it took.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  // From here on another program can take the port, so callers must be ready for their own bind to
  // fail.
  close(fd);
  return ntohs(address.sin_port);
}

std::string HttpGet(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  timeval timeout{.tv_sec = 5, .tv_usec = 0};
  // The limit holds for each read, not for the whole answer.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // With HTTP/1.0 the server closes the connection after the answer, so reading to the end gives
    // all of it.
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[8192];
      // Stops at the end of the stream, an error or a timeout, and keeps what has arrived so far.
      for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return answer;
}

}  // namespace computed::testing
