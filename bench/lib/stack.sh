# Sourced by the benchmark scripts: starts etcd, Redis, mosquitto,
# RabbitMQ, platform-sim and the service (one instance, or several in a
# cluster) on free loopback ports in the directory $work, and stops
# everything it started (newest first) when the script exits. The caller
# sets build_dir and work before sourcing it.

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

# Starts etcd, Redis and mosquitto; sets etcd_port, redis_port, mqtt_port
# and their pids etcd_pid, redis_pid, mqtt_pid.
start_backends() {
  etcd_port=$(free_port) etcd_peer_port=$(free_port) redis_port=$(free_port) mqtt_port=$(free_port)
  start_etcd
  redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --dir "$work" >"$work/redis.log" 2>&1 &
  redis_pid=$!
  pids+=($redis_pid)
  printf 'listener %s 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\nset_tcp_nodelay true\n' "$mqtt_port" \
    >"$work/mosquitto.conf"
  start_mosquitto
  wait_port "$etcd_port" && wait_port "$redis_port" && wait_port "$mqtt_port"
}

# (Re)starts etcd on etcd_port with its data in $work/etcd; sets etcd_pid.
start_etcd() {
  etcd --name bench --data-dir "$work/etcd" --listen-client-urls "http://127.0.0.1:$etcd_port" \
    --advertise-client-urls "http://127.0.0.1:$etcd_port" --listen-peer-urls "http://127.0.0.1:$etcd_peer_port" \
    --initial-advertise-peer-urls "http://127.0.0.1:$etcd_peer_port" \
    --initial-cluster "bench=http://127.0.0.1:$etcd_peer_port" --log-level error >>"$work/etcd.log" 2>&1 &
  etcd_pid=$!
  pids+=($etcd_pid)
  wait_port "$etcd_port"
}

# (Re)starts mosquitto on mqtt_port; sets mqtt_pid.
start_mosquitto() {
  mosquitto -c "$work/mosquitto.conf" >>"$work/mosquitto.log" 2>&1 &
  mqtt_pid=$!
  pids+=($mqtt_pid)
  wait_port "$mqtt_port"
}

# Starts RabbitMQ with the consistent-hash exchange plugin on free ports
# (first call) or again on the same ports and data (later calls), and waits
# until it serves AMQP; sets amqp_port and rabbit_pid (the broker's Erlang
# VM, whose CPU ticks are the broker's). rabbitctl runs rabbitmqctl on it.
start_rabbitmq() {
  if [ -z "${amqp_port:-}" ]; then
    amqp_port=$(free_port) rabbit_dist_port=$(free_port)
    rabbit_base="$work/rabbitmq"
    mkdir -p "$rabbit_base"
    echo '[rabbitmq_consistent_hash_exchange].' >"$rabbit_base/enabled_plugins"
  fi
  env RABBITMQ_NODENAME="bench-$amqp_port@localhost" RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 \
    RABBITMQ_NODE_PORT="$amqp_port" RABBITMQ_DIST_PORT="$rabbit_dist_port" \
    RABBITMQ_MNESIA_BASE="$rabbit_base/mnesia" RABBITMQ_LOG_BASE="$rabbit_base/log" \
    RABBITMQ_ENABLED_PLUGINS_FILE="$rabbit_base/enabled_plugins" RABBITMQ_CONFIG_FILE="$rabbit_base/rabbitmq" \
    RABBITMQ_FEATURE_FLAGS_FILE="$rabbit_base/feature_flags" RABBITMQ_PLUGINS_EXPAND_DIR="$rabbit_base/plugins-expand" \
    RABBITMQ_GENERATED_CONFIG_DIR="$rabbit_base/config" RABBITMQ_SCHEMA_DIR="$rabbit_base/schema" \
    RABBITMQ_PID_FILE="$rabbit_base/rabbit.pid" ERL_CRASH_DUMP="$rabbit_base/erl_crash.dump" HOME="$rabbit_base" \
    /usr/lib/rabbitmq/bin/rabbitmq-server >>"$work/rabbitmq.log" 2>&1 &
  rabbit_launcher=$!
  pids+=($rabbit_launcher)
  for _ in $(seq 1200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$amqp_port") 2>/dev/null && break
    kill -0 "$rabbit_launcher" 2>/dev/null || break
    sleep 0.05
  done
  wait_port "$amqp_port" || { tail -20 "$work/rabbitmq.log" >&2; return 1; }
  rabbit_pid=$(cat "$rabbit_base/rabbit.pid" 2>/dev/null || pgrep -P "$rabbit_launcher" -n beam.smp || echo "$rabbit_launcher")
  # The VM may be a grandchild of the launcher script.
  if [ -r "/proc/$rabbit_pid/comm" ] && ! grep -q beam "/proc/$rabbit_pid/comm"; then
    local child
    child=$(pgrep -P "$rabbit_pid" | head -1)
    [ -n "$child" ] && rabbit_pid=$child
  fi
  pids+=($rabbit_pid)
}
rabbitctl() { HOME="$rabbit_base" ERL_CRASH_DUMP="$rabbit_base/rabbitmqctl_crash.dump" /usr/lib/rabbitmq/bin/rabbitmqctl -n "bench-$amqp_port@localhost" "$@"; }

# Stops RabbitMQ (the VM and its launcher).
stop_rabbitmq() {
  kill -TERM "$rabbit_pid" "$rabbit_launcher" 2>/dev/null || true
  wait "$rabbit_launcher" 2>/dev/null || true
  while kill -0 "$rabbit_pid" 2>/dev/null; do sleep 0.1; done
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
  Log: {Level: ${LOG_LEVEL:-2}, Output: stderr}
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

# Writes $work/c$1.yaml, the configuration of cluster instance c$1, with its
# own Metrics port (sets metrics_port[$1]) and SQLite file. $2 is the
# message queue, "mqtt" or "rabbitmq"; ETCD_ENDPOINT, if set, is the etcd
# the instances use (a proxy, say) instead of etcd_port; $3, if given, is
# more YAML under App (indented by two spaces).
declare -A metrics_port instance_pid
write_instance_config() {
  local n=$1 mq=$2
  metrics_port[$n]=${metrics_port[$n]:-$(free_port)}
  local mq_yaml="MQ: {MQType: mqtt, MQTT: {Host: 127.0.0.1, Port: $mqtt_port, ClientIdPrefix: computed-c$n}}"
  if [ "$mq" = rabbitmq ]; then
    mq_yaml="MQ: {MQType: rabbit, RabbitMQ: {Host: 127.0.0.1, Port: $amqp_port, Username: guest, Password: guest, VHost: /, Exchange: iot, Queue: computed}}"
  fi
  cat >"$work/c$n.yaml" <<YAML
GoroutineCount: 100
App:
  ServerName: computed
  RunMode: bench
  EtcdConfig: /computed/config/
  Log: {Level: ${LOG_LEVEL:-2}, Output: stderr}
  Etcd: {Endpoints: [${ETCD_ENDPOINT:-127.0.0.1:$etcd_port}], DialTimeout: 5}
  Redis: {Addrs: [127.0.0.1:$redis_port], PoolSize: 8}
  Gorm: {DBType: sqlite3, Sqlite3: {Path: $work/c$n.db}}
  $mq_yaml
  API: {AK: bench-ak, SK: bench-sk, Type: tenant}
  Metrics: {Enable: true, Host: 127.0.0.1, Port: ${metrics_port[$n]}, Path: /metrics}
  Cluster: {Enable: true, InstanceID: c$n, Partitions: ${PARTITIONS:-64}, LeaseTTL: ${LEASE_TTL:-10}}
${3:-}
YAML
}

# Starts cluster instance c$1 with $work/c$1.yaml (log appended to
# $work/c$1.log) and waits until it is a member; sets instance_pid[$1].
# INSTANCE_BIN, if set, is the binary to run instead of the build's.
start_instance() {
  local n=$1
  # shellcheck disable=SC2086  # SERVICE_ENV is a list of assignments
  env ${SERVICE_ENV:-} "${INSTANCE_BIN:-$build_dir/tools/computed/computed}" -c "$work/c$n.yaml" 2>>"$work/c$n.log" &
  instance_pid[$n]=$!
  pids+=(${instance_pid[$n]})
  # Ready once /healthz answers 200: started, and a member of the cluster.
  for _ in $(seq 600); do
    curl -sf -o /dev/null "http://127.0.0.1:${metrics_port[$n]}/healthz" && break
    kill -0 "${instance_pid[$n]}" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "${instance_pid[$n]}" 2>/dev/null || { tail -20 "$work/c$n.log" >&2; return 1; }
}

# Stops cluster instance c$1 with signal $2 (default TERM) and waits for it.
stop_instance() {
  kill -"${2:-TERM}" "${instance_pid[$1]}" 2>/dev/null || true
  wait "${instance_pid[$1]}" 2>/dev/null || true
}

# Waits (up to $2 seconds, default 60) until the cluster's owners in etcd
# are $1 partitions in all, held by as many members as are listed in $3
# (a space-separated list of instance ids, all of which must hold some).
wait_owners() {
  local want=$1 deadline=$((SECONDS + ${2:-60})) members=$3
  while ((SECONDS < deadline)); do
    local owners
    owners=$(ETCDCTL_API=3 etcdctl --endpoints "127.0.0.1:$etcd_port" get --prefix /computed/cluster/owners/ \
      --print-value-only 2>/dev/null | sort | uniq -c | awk '{print $2 "=" $1}' | tr '\n' ' ')
    local total=0 ok=1 m
    for pair in $owners; do total=$((total + ${pair#*=})); done
    for m in $members; do [[ " $owners" == *" $m="* ]] || ok=0; done
    local count
    count=$(wc -w <<<"$owners")
    if ((total == want && ok && count == $(wc -w <<<"$members"))); then return 0; fi
    sleep 0.2
  done
  echo "owners not settled: $owners (want $want over $members)" >&2
  return 1
}

# Stops the service started last with SIGTERM.
stop_service() {
  kill -TERM "$service"
  wait "$service" 2>/dev/null || true
  unset 'pids[${#pids[@]}-1]'
}

# The value of `name=` in a driver-sim summary line.
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<"$2"; }
