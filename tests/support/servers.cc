/*
 * Runs real redis, etcd, mosquitto and RabbitMQ servers for tests, on loopback ports picked at run
 * time and with their files in a folder of their own. A server's constructor goes through
 * StartOnFreePorts, which picks ports and calls Launch until one attempt serves; Start goes
 * through StartAgain, which calls Launch once on the ports already held. Launch returns "" for
 * success and otherwise the reason, which these two turn into an exception. Serving means that the
 * launched process group itself owns the listener, since another test's server may have taken the
 * port.
 */
#include "support/servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace computed::testing {

using namespace std::chrono_literals;

bool PortAcceptsConnections(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // The kernel completes the connection as soon as a socket listens, so this says nothing about
  // whether the program behind it answers yet, nor whose program it is.
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!PortAcceptsConnections(port)) {
    // The port is tried before the clock is checked, so even a timeout of 0 makes one attempt.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

namespace {

// The inodes of the listening TCP sockets on `port`, any address.
std::set<std::string> ListeningInodes(int port) {
  std::set<std::string> inodes;
  // An IPv6 socket that also accepts IPv4 is listed in tcp6 alone, so both tables are read.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // The inode is the tenth field. The two queue sizes are joined by ':' and so are the two
      // timer values, so each pair reads as one field.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      // The state is in hex: 0A is 10, TCP's listen state.
      constexpr std::string_view kListen = "0A";
      auto colon = local.rfind(':');
      if (state != kListen || colon == std::string::npos) continue;
      // The port is in hex too: a local address of "0100007F:1F90" means port 8080.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// The processes whose process group is `group`.
std::vector<pid_t> GroupMembers(pid_t group) {
  std::vector<pid_t> members;
  std::error_code error;
  // Processes come and go during the scan; the error_code forms end it quietly instead of
  // throwing.
  for (auto it = std::filesystem::directory_iterator("/proc", error); !error && it != std::filesystem::end(it);
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    // In /proc the folders with all-digit names are the processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (command) state ppid pgrp ...": the command may hold blanks and
    // parentheses, so read after the last ')'.
    std::string stat = ReadFile("/proc/" + name + "/stat");
    // "42 (a (b) c) S 7 40" leaves " S 7 40": state S, parent 7, group 40. A process that has
    // ended meanwhile reads as "" and is skipped.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0, process_group = 0;
    if (rest >> state >> parent >> process_group && process_group == group) members.push_back(std::stoi(name));
  }
  return members;
}

}  // namespace

bool GroupListensOn(pid_t group, int port) {
  // Links a port to its owner in two steps: the port's listening inodes, then a search for one of
  // them among the open descriptors of the group. With no listener at all, the costly walk through
  // /proc is skipped.
  std::set<std::string> inodes = ListeningInodes(port);
  if (inodes.empty()) return false;
  for (pid_t member : GroupMembers(group)) {
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(member) + "/fd", error);
         !error && it != std::filesystem::end(it); it.increment(error)) {
      std::error_code unreadable;
      // A descriptor closed since the listing cannot be read and is passed over. For
      // "socket:[12345]", 14 characters long, the test below takes 14 - 9 = 5 characters from
      // position 8: "12345".
      std::string target = std::filesystem::read_symlink(it->path(), unreadable).string();
      // "socket:[<inode>]"
      if (!unreadable && target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) {
        return true;
      }
    }
  }
  return false;
}

bool WaitForPort(int port, Process& owner, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Looked at first, so a server that gave up, say because its port was taken, fails the wait at
    // once and leaves time for another attempt.
    if (owner.Wait(0ms)) return false;  // it has ended
    // Connecting alone could reach another program on the same port; owning the listener alone
    // would not show that loopback connections are accepted.
    if (GroupListensOn(owner.pid(), port) && PortAcceptsConnections(port)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

bool HasProgram(const std::string& program) {
  // `command -v` is built into the shell and searches PATH, which Process does not do; hence the
  // detour through sh.
  return RunCommand({"/bin/sh", "-c", "command -v " + program + " >/dev/null"}) == 0;
}

int RunCommand(const std::vector<std::string>& args, std::string* output) {
  // args[0] must be a full path, as Which gives. A command still running after 60 seconds yields
  // -1 and is killed when `process` goes out of scope.
  Process process({.args = args});
  auto status = process.Wait(60s);
  if (output != nullptr) *output = process.Stdout() + process.Stderr();
  return status.value_or(-1);
}

namespace {

std::string Which(const std::string& program) {
  // RabbitMQ's own scripts first: the wrappers in /usr/sbin switch to the
  // rabbitmq account, which cannot read a test's private directory.
  for (const char* dir : {"/usr/lib/rabbitmq/bin/", "/usr/bin/", "/usr/sbin/", "/usr/local/bin/"}) {
    std::string path = std::string(dir) + program;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  // This exception passes straight through StartOnFreePorts: with the program missing, other ports
  // would not help.
  throw std::runtime_error(program + " is not installed (run scripts/setup)");
}

bool CanBind(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // The probe socket is closed again right away; the answer holds for this moment, not as a
  // reservation.
  bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return free;
}

// Attempts at starting a new server, each on newly picked ports, before
// giving up: a port picked free may be taken by another test before the
// server binds it.
constexpr int kStartAttempts = 5;

// Waits until `process` serves on `port`: "" once it does, else what it
// said, after stopping it.
std::string WaitUntilServing(std::unique_ptr<Process>& process, int port, std::chrono::milliseconds timeout) {
  // `process` is the server's own member, taken by reference: it stays set on success and is null
  // after a failure.
  if (WaitForPort(port, *process, timeout)) return "";
  // Read before the reset, which deletes the captured output.
  std::string said = process->Stderr() + process->Stdout();
  process.reset();
  // The text must not be empty, because "" means success to the callers.
  return said.empty() ? "no listener of its own on port " + std::to_string(port) : said;
}

// Starts a new server: picks its ports, launches it ("" once serving), and
// tries other ports when it could not serve on those.
void StartOnFreePorts(const std::string& program, const std::function<void()>& pick_ports,
                      const std::function<std::string()>& launch) {
  // Holds the reason of the latest attempt; earlier ones are overwritten.
  std::string failure;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    // pick_ports stores the ports in the server object, where launch reads them, so the order
    // matters.
    pick_ports();
    failure = launch();
    if (failure.empty()) return;
  }
  throw std::runtime_error(program + " did not start: " + failure);
}

// Starts a stopped server again on its port, which must still be free.
void StartAgain(const std::string& program, int port, const std::function<std::string()>& launch) {
  // A single attempt: the server has to come back where its clients expect it, so no other port is
  // tried.
  if (std::string failure = launch(); !failure.empty()) {
    throw std::runtime_error(program + " did not start again on port " + std::to_string(port) + ": " + failure);
  }
}

// A cluster node also listens on its port + 10000 (the cluster bus), which
// must exist and be free as well.
int FreeClusterPort() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    int port = FreePort();
    // Port 40000 needs 50000 as well. Port 60000 would need 70000 and is turned down before
    // CanBind, whose 16-bit cast would otherwise test port 4464.
    if (port + 10000 <= 65535 && CanBind(port + 10000)) return port;
  }
  throw std::runtime_error("no free port for a redis cluster node");
}

}  // namespace

RedisServer::RedisServer(bool cluster) : cluster_(cluster) {
  // The choice of port depends on cluster_, which the initializer list has set by now.
  StartOnFreePorts("redis-server", [this] { port_ = cluster_ ? FreeClusterPort() : FreePort(); },
                   [this] { return Launch(); });
}

void RedisServer::Start() {
  StartAgain("redis-server", port_, [this] { return Launch(); });
}

std::string RedisServer::Launch() {
  // Snapshots and the append-only file are both off, so the data does not survive a Stop and
  // Start.
  std::vector<std::string> args = {Which("redis-server"), "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                   "--save", "", "--appendonly", "no", "--dir", dir_.path()};
  if (cluster_) {
    // The node's view of the cluster is kept in dir_, so a node that starts again still knows its
    // identity and its peers.
    args.insert(args.end(), {"--cluster-enabled", "yes", "--cluster-config-file", dir_.path() + "/nodes.conf",
                             "--cluster-node-timeout", "5000"});
  }
  process_ = std::make_unique<Process>(Process::Options{.args = args});
  return WaitUntilServing(process_, port_, 10s);
}

std::string RedisServer::Cli(const std::vector<std::string>& args) const {
  std::vector<std::string> command = {Which("redis-cli"), "-h", "127.0.0.1", "-p", std::to_string(port_)};
  command.insert(command.end(), args.begin(), args.end());
  std::string output;
  // The exit status is dropped; an error shows up as text in the output.
  RunCommand(command, &output);
  return output;
}

RedisCluster::RedisCluster() {
  // Three masters are the fewest redis-cli accepts for a cluster. Their constructors return once
  // the nodes serve, which the create command below needs.
  for (int i = 0; i < 3; ++i) nodes_.push_back(std::make_unique<RedisServer>(true));
  std::vector<std::string> command = {Which("redis-cli"), "--cluster", "create"};
  for (const auto& address : addresses()) command.push_back(address);
  command.insert(command.end(), {"--cluster-replicas", "0", "--cluster-yes"});
  std::string output;
  if (RunCommand(command, &output) != 0) throw std::runtime_error("redis cluster create failed: " + output);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (true) {
    bool ready = true;
    // Each node has its own view and may lag behind the others after the create command, so all
    // must report ok in the same round. Once one does not, the rest of the round is skipped.
    for (auto& node : nodes_) ready = ready && node->Cli({"cluster", "info"}).find("cluster_state:ok") != std::string::npos;
    if (ready) break;
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("redis cluster did not become ready");
    std::this_thread::sleep_for(100ms);
  }
}

std::vector<std::string> RedisCluster::addresses() const {
  std::vector<std::string> result;
  for (const auto& node : nodes_) result.push_back(node->address());
  return result;
}

EtcdServer::EtcdServer(std::vector<std::string> extra_args) : extra_args_(std::move(extra_args)) {
  StartOnFreePorts(
      "etcd",
      [this] {
        // A clash on either port makes the attempt fail, so both are picked anew for the next one.
        client_port_ = FreePort();
        peer_port_ = FreePort();
      },
      [this] { return Launch(); });
}

void EtcdServer::Start() {
  StartAgain("etcd", client_port_, [this] { return Launch(); });
}

std::string EtcdServer::Launch() {
  std::string client = "http://127.0.0.1:" + std::to_string(client_port_);
  std::string peer = "http://127.0.0.1:" + std::to_string(peer_port_);
  // The data folder stays the same from launch to launch, so keys survive a Stop and Start. etcd
  // refuses to start unless the advertised peer URL matches the entry in --initial-cluster, so
  // both are built from `peer`.
  std::vector<std::string> args = {Which("etcd"), "--name", "test", "--data-dir", dir_.path() + "/data",
                                   "--listen-client-urls", client, "--advertise-client-urls", client,
                                   "--listen-peer-urls", peer, "--initial-advertise-peer-urls", peer,
                                   "--initial-cluster", "test=" + peer, "--log-level", "error"};
  // Extra arguments come last, after the defaults above.
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  process_ = std::make_unique<Process>(Process::Options{.args = std::move(args)});
  if (std::string failure = WaitUntilServing(process_, client_port_, 20s); !failure.empty()) return failure;
  // Listening comes before serving: wait until it answers as etcd.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // root_user_ is empty until EnableAuth sets it; afterwards a restarted server is asked with
  // credentials. The deadline is checked between calls, and one call may itself take up to 30
  // seconds.
  while (Ctl({"endpoint", "health"}, nullptr, root_user_) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // Take the message before the reset deletes the captured output.
      std::string failure = "not healthy: " + process_->Stderr();
      process_.reset();
      return failure;
    }
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

// Lets `edit` change the stored keys while clients see the server as gone: it runs on another port
// over the same data folder, then comes back on its own port with the changes. The own port is put
// back once `edit` has returned, and has to be free still at that moment.
void EtcdServer::WhileAway(const std::function<void()>& edit) {
  Stop();
  int own_port = client_port_;
  client_port_ = FreePort();
  // Launch reads client_port_, so the new value must be in place before this call.
  Start();
  edit();
  Stop();
  client_port_ = own_port;
  Start();
}

int EtcdServer::Ctl(const std::vector<std::string>& args, std::string* output, const std::string& user) const {
  std::vector<std::string> command = {Which("etcdctl"), "--endpoints", endpoint(), "--dial-timeout", "2s"};
  if (!user.empty()) command.insert(command.end(), {"--user", user});
  command.insert(command.end(), args.begin(), args.end());
  // Started directly rather than through RunCommand, which cannot pass environment variables.
  Process process({.args = command, .env = {{"ETCDCTL_API", "3"}}});
  auto status = process.Wait(30s);
  if (output != nullptr) *output = process.Stdout() + process.Stderr();
  // -1 means that no answer came within 30 seconds, so callers can treat whatever is not 0 as a
  // failure.
  return status.value_or(-1);
}

void EtcdServer::EnableAuth(const std::string& password) {
  std::string output;
  // etcd refuses to enable authentication before a root user exists, so the order is fixed.
  if (Ctl({"user", "add", "root:" + password}, &output) != 0) throw std::runtime_error("etcd user add: " + output);
  if (Ctl({"auth", "enable"}, &output) != 0) throw std::runtime_error("etcd auth enable: " + output);
  // Set after both commands have worked; from now on the health check in Launch logs in as this
  // user.
  root_user_ = "root:" + password;
}

MosquittoServer::MosquittoServer() {
  StartOnFreePorts("mosquitto", [this] { port_ = FreePort(); }, [this] { return Launch(); });
}

void MosquittoServer::Start() {
  StartAgain("mosquitto", port_, [this] { return Launch(); });
}

std::string MosquittoServer::Launch() {
  // No limit on the messages queued for a slow client: QoS 0 messages
  // beyond the default limit would be dropped, and tests of back-pressure
  // count every message. TCP_NODELAY, or Nagle's algorithm delays small
  // packets by tens of milliseconds.
  std::string access = password_file_.empty() ? "allow_anonymous true\n"
                                              : "allow_anonymous false\npassword_file " + password_file_ + "\n";
  // Written anew at each launch, so a changed port or a password file set since the last one takes
  // effect.
  std::string config = dir_.Write("mosquitto.conf", "listener " + std::to_string(port_) + " 127.0.0.1\n" + access +
                                                        "persistence false\nmax_queued_messages 0\nset_tcp_nodelay true\n");
  process_ = std::make_unique<Process>(Process::Options{.args = {Which("mosquitto"), "-c", config}});
  return WaitUntilServing(process_, port_, 10s);
}

// Prepares the password file and remembers its path. A running broker keeps its old settings:
// Launch puts the path into the configuration at the next Start.
void MosquittoServer::RequirePassword(const std::string& user, const std::string& password) {
  password_file_ = dir_.path() + "/passwords";
  std::string output;
  // -c creates the file anew, so a second call replaces the earlier user instead of adding one.
  if (RunCommand({Which("mosquitto_passwd"), "-c", "-b", password_file_, user, password}, &output) != 0) {
    throw std::runtime_error("mosquitto_passwd failed: " + output);
  }
  // Started as root, mosquitto reads the file as its own user.
  chmod(dir_.path().c_str(), 0711);
  // The folder's mode 0711 lets other accounts reach a file whose name they know without listing
  // the folder; 0644 lets them read this one.
  chmod(password_file_.c_str(), 0644);
}

RabbitMqServer::RabbitMqServer() {
  StartOnFreePorts(
      "rabbitmq-server",
      [this] {
        port_ = FreePort();
        // Erlang nodes talk to each other and to rabbitmqctl on a port of their own; picking it
        // too keeps brokers of parallel tests apart.
        dist_port_ = FreePort();
      },
      [this] { return Launch(); });
}

void RabbitMqServer::Start() {
  StartAgain("rabbitmq-server", port_, [this] { return Launch(); });
}

std::string RabbitMqServer::Launch() {
  // The port is part of both the node name and the folder. Brokers running side by side do not
  // collide, an attempt on new ports starts with fresh files, and a Start on the same port finds
  // its old data.
  node_name_ = "computed-test-" + std::to_string(port_) + "@localhost";
  std::string base = dir_.path() + "/" + std::to_string(port_);
  // The consistent-hash exchange carries the partition queues of several instances.
  dir_.Write(std::to_string(port_) + "/enabled_plugins", "[rabbitmq_consistent_hash_exchange].\n");
  // The variables move the broker's files from the system folders to this test's own. HOME matters
  // to Ctl as well: Erlang keeps its cookie there, and rabbitmqctl must present the same one to be
  // let in.
  process_ = std::make_unique<Process>(Process::Options{
      .args = {Which("rabbitmq-server")},
      .env = {{"RABBITMQ_NODENAME", node_name_},
              {"RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1"},
              {"RABBITMQ_NODE_PORT", std::to_string(port_)},
              {"RABBITMQ_DIST_PORT", std::to_string(dist_port_)},
              {"RABBITMQ_MNESIA_BASE", base + "/mnesia"},
              {"RABBITMQ_LOG_BASE", base + "/log"},
              {"RABBITMQ_ENABLED_PLUGINS_FILE", base + "/enabled_plugins"},
              {"RABBITMQ_CONFIG_FILE", base + "/rabbitmq"},
              {"RABBITMQ_FEATURE_FLAGS_FILE", base + "/feature_flags"},
              {"RABBITMQ_PLUGINS_EXPAND_DIR", base + "/plugins-expand"},
              {"RABBITMQ_GENERATED_CONFIG_DIR", base + "/config"},
              {"RABBITMQ_SCHEMA_DIR", base + "/schema"},
              {"RABBITMQ_PID_FILE", base + "/rabbit.pid"},
              {"ERL_CRASH_DUMP", base + "/erl_crash.dump"},
              {"HOME", dir_.path()}}});
  return WaitUntilServing(process_, port_, 60s);
}

std::vector<std::vector<std::string>> RabbitMqServer::List(const std::vector<std::string>& args) const {
  std::vector<std::string> command = args;
  // These flags leave just the data rows, with no banner or column names to strip.
  command.insert(command.end(), {"--quiet", "--no-table-headers"});
  std::string output;
  // A failure comes back as one row with one field, so a test comparing rows shows the reason
  // instead of an empty list.
  if (Ctl(command, &output) != 0) return {{"rabbitmqctl failed: " + output}};
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    std::vector<std::string> row;
    std::istringstream fields(line);
    // "q1\t3" becomes {"q1", "3"}. An empty field between two tabs is kept, but one at the end of
    // the line is not, so a row can be shorter than the columns asked for.
    for (std::string field; std::getline(fields, field, '\t');) row.push_back(field);
    rows.push_back(std::move(row));
  }
  return rows;
}

int RabbitMqServer::Ctl(const std::vector<std::string>& args, std::string* output) const {
  // node_name_ is set by Launch, so this reaches the broker on the current port.
  std::vector<std::string> command = {Which("rabbitmqctl"), "-n", node_name_};
  command.insert(command.end(), args.begin(), args.end());
  // A crash dump, if any, goes beside the broker's, not into the test's folder.
  Process process({.args = command,
                   .env = {{"HOME", dir_.path()}, {"ERL_CRASH_DUMP", dir_.path() + "/rabbitmqctl_crash.dump"}}});
  auto status = process.Wait(60s);
  if (output != nullptr) *output = process.Stdout() + process.Stderr();
  return status.value_or(-1);
}

}  // namespace computed::testing
