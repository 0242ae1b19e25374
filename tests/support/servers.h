#pragma once

// Real servers for tests, each started from its Debian package on free
// loopback ports in a temporary directory and stopped (killed, directory
// removed) on destruction, whatever the outcome of the test. A server is
// ready only once its own process listens on its port; when another process
// took a port first, a new server picks other ports, and a restart on the
// same port fails.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/app_config.h"
#include "support/process.h"

namespace computed::testing {

// True when something accepts TCP connections on 127.0.0.1:port.
bool PortAcceptsConnections(int port);
// Waits until 127.0.0.1:port accepts connections; false on time-out. It
// cannot tell who answers: prefer the form with the owner below.
bool WaitForPort(int port, std::chrono::milliseconds timeout);
// True when the listening TCP socket on `port` belongs to the process `group`
// leads or to another process of its group (servers may fork).
bool GroupListensOn(pid_t group, int port);
// Waits until `owner` itself listens on `port` and the port accepts
// connections. False as soon as `owner` has ended (a port taken by someone
// else makes most servers exit) or on time-out; never true for a port that
// another process holds.
bool WaitForPort(int port, Process& owner, std::chrono::milliseconds timeout);
// True when `program` is on the PATH (tests skip themselves otherwise).
bool HasProgram(const std::string& program);
// Runs a command to completion; returns its exit status and fills `output`.
int RunCommand(const std::vector<std::string>& args, std::string* output = nullptr);

class RedisServer {
 public:
  // A standalone server, or a cluster-enabled node when `cluster` is set.
  explicit RedisServer(bool cluster = false);
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Runs redis-cli against this server and returns its output.
  std::string Cli(const std::vector<std::string>& args) const;
  // Stops the server; Start() brings it back, empty, on the same port.
  void Stop() { process_.reset(); }
  void Start();

 private:
  std::string Launch();  // "" once serving, else why not

  TempDir dir_;
  bool cluster_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// Three cluster-enabled masters joined with redis-cli --cluster create.
class RedisCluster {
 public:
  RedisCluster();
  std::vector<std::string> addresses() const;
  RedisServer& node(size_t i) { return *nodes_[i]; }

 private:
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

class EtcdServer {
 public:
  // `extra_args` go to etcd after the standard ones (for example
  // {"--auth-token-ttl", "2"}).
  explicit EtcdServer(std::vector<std::string> extra_args = {});
  // Stops the server; Start() brings it back with its data on the same port.
  void Stop() { process_.reset(); }
  void Start();
  // Stops the server and runs `edit` while it serves its data on another
  // port, where Ctl reaches it and its clients do not; then starts it again
  // on its own port. Changes made in `edit` happen in a gap of every watch.
  void WhileAway(const std::function<void()>& edit);
  // Sends `signal` to the running server: SIGSTOP leaves its connections
  // open and unanswered (as a hung or cut-off etcd), SIGCONT resumes it.
  void Signal(int signal) const { process_->Signal(signal); }
  int port() const { return client_port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(client_port_); }
  // Settings that reach this server: its endpoint, five seconds to connect.
  config::EtcdConfig ClientConfig() const {
    config::EtcdConfig config;
    config.Endpoints = {endpoint()};
    config.DialTimeout = 5;
    return config;
  }
  // Runs etcdctl against this server (with `user`, when set) and returns its
  // exit status; output in `output`.
  int Ctl(const std::vector<std::string>& args, std::string* output = nullptr, const std::string& user = "") const;
  // Adds root with `password` and enables authentication.
  void EnableAuth(const std::string& password);

 private:
  std::string Launch();  // "" once serving, else why not

  TempDir dir_;
  int client_port_ = 0;
  int peer_port_ = 0;
  std::vector<std::string> extra_args_;
  std::string root_user_;  // once authentication is on
  std::unique_ptr<Process> process_;
};

class MosquittoServer {
 public:
  MosquittoServer();
  int port() const { return port_; }
  // Stops the broker; Start() brings it back on the same port.
  void Stop() { process_.reset(); }
  void Start();
  // From the next Start on, only `user` with `password` may connect.
  void RequirePassword(const std::string& user, const std::string& password);

 private:
  std::string Launch();  // "" once serving, else why not

  TempDir dir_;
  int port_ = 0;
  std::string password_file_;  // empty: anonymous clients are welcome
  std::unique_ptr<Process> process_;
};

class RabbitMqServer {
 public:
  RabbitMqServer();
  int port() const { return port_; }
  // Kills the broker (it ends without cleaning up); Start() brings it back
  // with its data on the same ports.
  void Stop() { process_.reset(); }
  void Start();
  // Runs rabbitmqctl against this node and returns its exit status.
  int Ctl(const std::vector<std::string>& args, std::string* output = nullptr) const;
  // The rows of a rabbitmqctl listing (`args` such as {"list_queues",
  // "name"}), columns split at tabs; one row naming the failure when
  // rabbitmqctl fails.
  std::vector<std::vector<std::string>> List(const std::vector<std::string>& args) const;

 private:
  std::string Launch();  // "" once serving, else why not

  TempDir dir_;
  int port_ = 0;
  int dist_port_ = 0;
  std::string node_name_;
  std::unique_ptr<Process> process_;
};

}  // namespace computed::testing
