/*
 * Turns a ServiceMetrics into one exposition text. WriteServiceMetrics walks the measures in a
 * fixed order and feeds an ExpositionWriter: single measures go through three small lambdas, while
 * arrays get one family header and then a sample per enum value, stepped through by ForEach and
 * named by LabelValue. Arrays, enums and name tables thus share one index and must change
 * together. The values are read one by one while counting may go on, so the text is no snapshot of
 * a single moment.
 */
#include "metrics/service_exposition.h"

#include <iterator>

#include "metrics/exposition.h"

namespace computed::metrics {
namespace {

using Type = ExpositionWriter::Type;

// Calls `each(value)` for every value of the enum E, in order.
template <class E, class Each>
void ForEach(Each each) {
  // Needs enumerators numbered from 0 without gaps and kCount last, since the index is cast
  // straight back to E.
  for (size_t i = 0; i < Index(E::kCount); ++i) each(static_cast<E>(i));
}

}  // namespace

// The names stand in the order of the enumerators. The assertion catches a missing or surplus
// name, but not two names swapped, which would put counts under the wrong label. kCount itself is
// no valid argument, as it would index past the table.
std::string_view LabelValue(DropReason reason) {
  static constexpr std::string_view kNames[] = {"topic", "decode", "empty", "stopping", "too_large"};
  static_assert(std::size(kNames) == Index(decltype(reason)::kCount));
  return kNames[Index(reason)];
}

std::string_view LabelValue(LogicKind kind) {
  static constexpr std::string_view kNames[] = {"jsonlogic", "formula", "script"};
  static_assert(std::size(kNames) == Index(decltype(kind)::kCount));
  return kNames[Index(kind)];
}

// These strings become part of a series' identity, so changing one starts a new series and breaks
// queries that select the old one.
std::string_view LabelValue(CacheName cache) {
  static constexpr std::string_view kNames[] = {"model",    "device",   "tag",  "department",
                                                 "user",     "settings", "rule", "system_variable"};
  static_assert(std::size(kNames) == Index(decltype(cache)::kCount));
  return kNames[Index(cache)];
}

std::string_view LabelValue(CacheTier tier) {
  static constexpr std::string_view kNames[] = {"memory", "redis", "platform"};
  static_assert(std::size(kNames) == Index(decltype(tier)::kCount));
  return kNames[Index(tier)];
}

std::string_view LabelValue(WarnKind kind) {
  static constexpr std::string_view kNames[] = {"nodata", "samevalue"};
  static_assert(std::size(kNames) == Index(decltype(kind)::kCount));
  return kNames[Index(kind)];
}

std::string_view LabelValue(WarnTopic topic) {
  static constexpr std::string_view kNames[] = {"storage", "alert"};
  static_assert(std::size(kNames) == Index(decltype(topic)::kCount));
  return kNames[Index(topic)];
}

std::string WriteServiceMetrics(const ServiceMetrics& m, std::string_view version) {
  ExpositionWriter w;
  // Passing the name once for both calls keeps header and sample under the same family.
  auto counter = [&](std::string_view name, std::string_view help, const Counter& c) {
    w.Family(name, Type::kCounter, help);
    w.Sample(name, c);
  };
  auto gauge = [&](std::string_view name, std::string_view help, const Gauge& g) {
    w.Family(name, Type::kGauge, help);
    w.Sample(name, g);
  };
  auto histogram = [&](std::string_view name, std::string_view help, const Histogram& h) {
    w.Family(name, Type::kHistogram, help);
    w.Sample(name, h);
  };

  // Intake and handler.
  counter("computed_data_received_total", "Data messages delivered on the data subscription.", m.data_received);
  // A labelled family writes its header once, ahead of the loop, because the format allows a
  // single HELP and TYPE line per name.
  w.Family("computed_data_dropped_total", Type::kCounter, "Data messages the intake dropped, by reason.");
  // Reasons never counted are written too, as 0, so a series exists before its first event and the
  // first increase can be seen.
  ForEach<DropReason>([&](DropReason r) {
    w.Sample("computed_data_dropped_total", m.data_dropped[Index(r)], {{"reason", LabelValue(r)}});
  });
  counter("computed_data_handled_total", "Data messages whose handling finished.", m.data_handled);
  counter("computed_outputs_published_total", "Output data messages published.", m.outputs_published);
  counter("computed_outputs_failed_total", "Output data messages that could not be written or published.",
          m.outputs_failed);
  w.Family("computed_tags_evaluated_total", Type::kCounter, "Computed tags that yielded a result, by logic kind.");
  ForEach<LogicKind>([&](LogicKind k) {
    w.Sample("computed_tags_evaluated_total", m.tags_evaluated[Index(k)], {{"kind", LabelValue(k)}});
  });
  w.Family("computed_tags_failed_total", Type::kCounter, "Computed tags passed over by an error, by logic kind.");
  // The same `kind` values as in the family above, so a query can set failed against evaluated
  // tags for each kind.
  ForEach<LogicKind>([&](LogicKind k) {
    w.Sample("computed_tags_failed_total", m.tags_failed[Index(k)], {{"kind", LabelValue(k)}});
  });
  counter("computed_loops_stopped_total", "Outputs held back by the guard against computed-tag loops.",
          m.loops_stopped);
  histogram("computed_handler_seconds", "Time to handle one data message.", m.handler_seconds);
  gauge("computed_handlers_in_flight", "Handler tasks running or queued.", m.handlers_in_flight);
  gauge("computed_handler_bound", "Handler tasks allowed at the same time (GoroutineCount).", m.handler_bound);
  // Read from the two gauges, so that an alert needs no arithmetic.
  w.Family("computed_handler_slots_saturated", Type::kGauge,
           "1 while every handler slot is taken (handlers in flight reach GoroutineCount), else 0.");
  // The check for a bound above 0 matters because an unset gauge reads 0, and 0 >= 0 would report
  // saturation. With a bound of 8, 8 handlers in flight give 1 and 7 give 0. Both gauges are read
  // again here, so under load the result can differ from what the two values printed above
  // suggest.
  w.Sample("computed_handler_slots_saturated", {},
           m.handler_bound.Value() > 0 && m.handlers_in_flight.Value() >= m.handler_bound.Value() ? 1.0 : 0.0);
  gauge("computed_script_calls_in_flight", "Script calls running or waiting for their interpreter.",
        m.script_calls_in_flight);
  counter("computed_script_calls_refused_total",
          "Script calls refused at once because their script already held its share of the handler slots.",
          m.script_calls_refused);
  w.Family("computed_script_hosts_replaced_total", Type::kCounter,
           "Script host processes replaced, by reason: past their memory bound, or ended otherwise.");
  // Two separate counters rather than an array indexed by an enum, so the `reason` values are
  // written by hand and must stay distinct: the same labels twice would make a duplicate series.
  w.Sample("computed_script_hosts_replaced_total", m.script_hosts_exhausted, {{"reason", "memory"}});
  w.Sample("computed_script_hosts_replaced_total", m.script_hosts_ended, {{"reason", "ended"}});

  // Caches and backends.
  w.Family("computed_cache_answered_total", Type::kCounter, "Cache lookups answered, by cache and tier.");
  // Each pair gets its own sample: 8 caches times 3 tiers make 24 lines, ordered by cache and then
  // by tier.
  ForEach<CacheName>([&](CacheName c) {
    ForEach<CacheTier>([&](CacheTier t) {
      w.Sample("computed_cache_answered_total", m.cache_answered[Index(c)][Index(t)],
               {{"cache", LabelValue(c)}, {"tier", LabelValue(t)}});
    });
  });
  w.Family("computed_cache_failed_total", Type::kCounter, "Cache lookups that no tier could answer, by cache.");
  ForEach<CacheName>([&](CacheName c) {
    w.Sample("computed_cache_failed_total", m.cache_failed[Index(c)], {{"cache", LabelValue(c)}});
  });
  w.Family("computed_cache_not_found_total", Type::kCounter,
           "Failed cache lookups answered by a remembered not-found, without Redis or the platform, by cache.");
  ForEach<CacheName>([&](CacheName c) {
    w.Sample("computed_cache_not_found_total", m.cache_not_found[Index(c)], {{"cache", LabelValue(c)}});
  });
  histogram("computed_redis_batch_seconds", "Time of one Redis batch of a computed tag.", m.redis_batch_seconds);
  histogram("computed_platform_call_seconds", "Time of one call to the platform's services.",
            m.platform_call_seconds);

  // Supervision and warnings.
  w.Family("computed_supervisions_active", Type::kGauge, "Supervised tags, by kind of supervision.");
  ForEach<WarnKind>([&](WarnKind k) {
    w.Sample("computed_supervisions_active", m.supervisions_active[Index(k)], {{"kind", LabelValue(k)}});
  });
  w.Family("computed_warnings_published_total", Type::kCounter, "Warning messages published, by kind and topic.");
  ForEach<WarnKind>([&](WarnKind k) {
    ForEach<WarnTopic>([&](WarnTopic t) {
      w.Sample("computed_warnings_published_total", m.warnings_published[Index(k)][Index(t)],
               {{"kind", LabelValue(k)}, {"topic", LabelValue(t)}});
    });
  });
  counter("computed_warnings_failed_total", "Warning messages that could not be written or published.",
          m.warnings_failed);
  histogram("computed_sweep_seconds", "Time of one online-status sweep.", m.sweep_seconds);
  // A point in time, not an age: a query subtracts it from the current time. Until it is first set
  // the gauge reads 0, which looks like a very old sweep.
  gauge("computed_sweep_last_success_timestamp_seconds", "Unix time of the last sweep that finished.",
        m.sweep_last_success);

  // Broker.
  gauge("computed_broker_connected", "1 while the broker connection is up, else 0.", m.broker_connected);
  counter("computed_broker_reconnections_total", "Broker connections made again after a loss.",
          m.broker_reconnections);

  // Cluster.
  gauge("computed_cluster_members", "Live members of the cluster seen on etcd.", m.cluster_members);
  gauge("computed_cluster_partitions_owned", "Partitions this instance owns.", m.cluster_partitions_owned);
  gauge("computed_cluster_member", "1 while this instance is a cluster member and not fenced, else 0.",
        m.cluster_member);
  counter("computed_cluster_rebalances_total", "Partition assignments computed anew after members changed.",
          m.cluster_rebalances);
  counter("computed_cluster_handovers_total", "Partitions handed over to or adopted from another member.",
          m.cluster_handovers);
  counter("computed_cluster_skipped_total", "Data messages dropped because another member owns their device.",
          m.cluster_skipped);
  counter("computed_cluster_fences_total", "Times this instance stopped owning at its own lease deadline.",
          m.cluster_fences);
  counter("computed_cluster_warnings_claimed_elsewhere_total",
          "Warnings not raised because another member had raised them for the same period.",
          m.cluster_warnings_claimed_elsewhere);

  // The version is carried as a label because a sample's value can only be a number; it is escaped
  // like other label values. The constant 1 lets a query multiply another series by this one to
  // attach the version without changing the result.
  w.Family("computed_build_info", Type::kGauge, "The running build; the value is always 1.");
  w.Sample("computed_build_info", {{"version", version}}, 1.0);
  // Moves the text out of the writer, so this must stay the last use of `w`.
  return w.Take();
}

}  // namespace computed::metrics
