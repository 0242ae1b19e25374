# Sourced by the benchmark scripts: starts etcd, Redis, mosquitto,
# platform-sim and the service on free loopback ports in the directory
# $work, and stops everything it started (newest first) when the script
# exits. The caller sets build_dir and work before sourcing it.

pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
# Waits up to ten seconds for a line matching `pattern` in `file`.
wait_line() { for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done; return 1; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Starts etcd, Redis and mosquitto; sets etcd_port, redis_port, mqtt_port.
start_backends() {
  etcd_port=$(free_port) redis_port=$(free_port) mqtt_port=$(free_port)
  local peer_port
  peer_port=$(free_port)
  etcd --name bench --data-dir "$work/etcd" --listen-client-urls "http://127.0.0.1:$etcd_port" \
    --advertise-client-urls "http://127.0.0.1:$etcd_port" --listen-peer-urls "http://127.0.0.1:$peer_port" \
    --initial-advertise-peer-urls "http://127.0.0.1:$peer_port" --initial-cluster "bench=http://127.0.0.1:$peer_port" \
    --log-level error >"$work/etcd.log" 2>&1 &
  pids+=($!)
  redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" >"$work/redis.log" 2>&1 &
  pids+=($!)
  printf 'listener %s 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\nset_tcp_nodelay true\n' "$mqtt_port" \
    >"$work/mosquitto.conf"
  mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
  pids+=($!)
  wait_port "$etcd_port" && wait_port "$redis_port" && wait_port "$mqtt_port"
}

# Starts platform-sim over the fixtures in directory $1 and registers it in etcd.
start_platform_sim() {
  PLATFORM_SIM_AK=bench-ak PLATFORM_SIM_SK=bench-sk "$build_dir/tools/platform-sim/platform-sim" \
    --fixtures "$1" --etcd "127.0.0.1:$etcd_port" >"$work/platform-sim.log" 2>&1 &
  pids+=($!)
  wait_line "$work/platform-sim.log" '^platform-sim ready'
}

# Writes the service's configuration to $work/config.yaml; $1, if given, is
# more YAML under App (indented by two spaces).
write_config() {
  cat >"$work/config.yaml" <<YAML
GoroutineCount: 100
App:
  ServerName: computed
  RunMode: bench
  EtcdConfig: /computed/config/
  Log: {Level: 2, Output: stderr}
  Etcd: {Endpoints: [127.0.0.1:$etcd_port], DialTimeout: 5}
  Redis: {Addrs: [127.0.0.1:$redis_port], PoolSize: 8}
  Gorm: {DBType: sqlite3, Sqlite3: {Path: $work/computed.db}}
  MQ: {MQType: mqtt, MQTT: {Host: 127.0.0.1, Port: $mqtt_port, ClientIdPrefix: computed}}
  API: {AK: bench-ak, SK: bench-sk, Type: tenant}
${1:-}
YAML
}

# Starts the service with $work/config.yaml and waits for its broker
# connection; sets service (its pid). Fails, showing its log, if it died.
# SERVICE_ENV (for example "LD_PRELOAD=... HEAPPROFILE=...") is added to its
# environment. $1, when given, is the binary to run instead of the build's.
start_service() {
  # shellcheck disable=SC2086  # SERVICE_ENV is a list of assignments
  env ${SERVICE_ENV:-} "${1:-$build_dir/tools/computed/computed}" -c "$work/config.yaml" 2>"$work/computed.log" &
  service=$!
  pids+=($service)
  wait_line "$work/computed.log" 'MQTT 已经连接' || true
  kill -0 "$service" 2>/dev/null || { cat "$work/computed.log" >&2; return 1; }
}

# Stops the service started last with SIGTERM.
stop_service() {
  kill -TERM "$service"
  wait "$service" 2>/dev/null || true
  unset 'pids[${#pids[@]}-1]'
}

# The value of `name=` in a driver-sim summary line.
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<"$2"; }
