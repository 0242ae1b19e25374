#pragma once

// Every measure the service keeps, in one process-wide record that any part
// counts into and the metrics endpoint writes out. Labelled families are
// arrays indexed by the enums below.

#include <array>
#include <cstddef>

#include "metrics/metrics.h"

namespace computed::metrics {

// Why the intake dropped a data message (kStopping: it came while the
// service was stopping; kTooLarge: above App.MaxPayloadBytes).
enum class DropReason : size_t { kTopic, kDecode, kEmpty, kStopping, kTooLarge, kCount };
// The logic language of a computed tag.
enum class LogicKind : size_t { kJsonLogic, kFormula, kScript, kCount };
// The caches of records.
enum class CacheName : size_t { kModel, kDevice, kTag, kDepartment, kUser, kSettings, kRule, kSystemVariable, kCount };
// The tier of a cache that answered a lookup.
enum class CacheTier : size_t { kMemory, kRedis, kPlatform, kCount };
// The kinds of supervision and of warnings.
enum class WarnKind : size_t { kNoData, kSameValue, kCount };
// The topics warnings are published on.
enum class WarnTopic : size_t { kStorage, kAlert, kCount };

template <class E>
constexpr size_t Index(E e) {
  return static_cast<size_t>(e);
}
template <class T, class E>
using Family = std::array<T, Index(E::kCount)>;

struct ServiceMetrics {
  // Intake and handler.
  Counter data_received;                      // deliveries on the data subscription
  Family<Counter, DropReason> data_dropped;   // deliveries the intake dropped
  Counter data_handled;                       // handler calls finished
  Counter outputs_published;                  // output messages sent
  Counter outputs_failed;                     // output messages that could not be written or sent
  Family<Counter, LogicKind> tags_evaluated;  // computed tags that yielded a result
  Family<Counter, LogicKind> tags_failed;     // computed tags passed over by an error
  Counter loops_stopped;                      // outputs held back by the guard against computed-tag loops
  Histogram handler_seconds;                  // one handler call, from its start to its end
  Gauge handlers_in_flight;                   // handler tasks running or queued
  Gauge handler_bound;                        // `GoroutineCount`
  Gauge script_calls_in_flight;               // script calls running or waiting for their interpreter
  Counter script_calls_refused;               // script calls refused: their script held its share of slots
  Counter script_hosts_exhausted;             // script hosts replaced: past their memory bound
  Counter script_hosts_ended;                 // script hosts replaced: ended otherwise (crashed, killed, wedged)

  // Caches and backends.
  Family<Family<Counter, CacheTier>, CacheName> cache_answered;  // lookups answered, by cache and tier
  Family<Counter, CacheName> cache_failed;                       // lookups no tier could answer
  Family<Counter, CacheName> cache_not_found;  // failed lookups answered by a remembered not-found
  Histogram redis_batch_seconds;                                 // one Redis batch of a computed tag
  Histogram platform_call_seconds;                               // one call to the platform's services

  // Supervision and warnings.
  Family<Gauge, WarnKind> supervisions_active;
  Family<Family<Counter, WarnTopic>, WarnKind> warnings_published;
  Counter warnings_failed;  // warning messages that could not be written or sent
  Histogram sweep_seconds;
  Gauge sweep_last_success;  // Unix time in seconds of the last sweep that finished

  // Broker.
  Gauge broker_connected;  // 1 while connected, else 0
  Counter broker_reconnections;

  // Cluster (all zero while the cluster is off).
  Gauge cluster_members;            // live members seen on etcd
  Gauge cluster_partitions_owned;   // partitions this instance owns now
  Gauge cluster_member;             // 1 while this instance is a member and not fenced
  Counter cluster_rebalances;       // assignments computed anew after a change of members
  Counter cluster_handovers;        // partitions handed over (written) or adopted with state (read)
  Counter cluster_skipped;          // data messages dropped because another member owns them
  Counter cluster_fences;           // times this instance stopped owning at its lease deadline
  Counter cluster_warnings_claimed_elsewhere;  // warnings another member had already raised
};

// The process's one record.
ServiceMetrics& Service();

}  // namespace computed::metrics
