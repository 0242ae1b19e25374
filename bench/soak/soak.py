#!/usr/bin/env python3
"""The soak's arithmetic, called by bench/soak/run.

  soak.py header
      prints the CSV header.
  soak.py row PID PREV_SCRAPE CUR_SCRAPE SECONDS MINUTE HEAP
      prints one CSV row (PREV_SCRAPE "-": the first, without the figures
      over an interval): the process's resident memory, the bytes malloc
      holds in use (from the profiling server's heap answer in the file
      HEAP), descriptors and threads now, and from the difference of two scrapes of the metrics
      endpoint over SECONDS: the handler's p99, inputs and outputs per second,
      warnings sent (storage topic) and the supervisions running. Deliveries
      count the driver's inputs and the service's own outputs, which come back.
  soak.py summary CSV WARMUP_MINUTES
      prints the summary and exits 1 unless, after the warm-up, resident
      memory grew by less than MAX_RSS_GROWTH (default 0.05) and descriptors
      and threads stayed at their warm-up-end counts. Resident memory swings
      by several percent from minute to minute (caches refilled, freed pages
      handed back after each sweep), so its growth is read from the
      least-squares line through every sample after the warm-up: the line's
      rise over those minutes against its value at their start.
"""
import csv
import os
import re
import sys

HEADER = ["minute", "rss_mib", "heap_mib", "fds", "threads", "handler_p99_ms", "deliveries_per_s", "outputs_per_s",
          "warnings", "supervisions_nodata", "supervisions_samevalue"]

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[^}]*\})?\s+(\S+)$')


def parse(path):
    """Samples of a Prometheus text exposition: {(name, labels): value}."""
    samples = {}
    if not os.path.exists(path):
        return samples
    with open(path) as f:
        for line in f:
            m = SAMPLE.match(line.strip())
            if m:
                samples[(m.group(1), m.group(2) or "")] = float(m.group(3))
    return samples


def total(samples, name, label=""):
    return sum(v for (n, labels), v in samples.items() if n == name and label in labels)


def quantile(q, prev, cur, name):
    """The q-quantile of the observations between two scrapes, interpolated
    within its bucket as PromQL's histogram_quantile does."""
    buckets = []
    for (n, labels), value in cur.items():
        if n != name + "_bucket":
            continue
        le = re.search(r'le="([^"]*)"', labels).group(1)
        buckets.append((float("inf") if le == "+Inf" else float(le), value - prev.get((n, labels), 0)))
    buckets.sort()
    if not buckets or buckets[-1][1] <= 0:
        return float("nan")
    rank = q * buckets[-1][1]
    lower, below = 0.0, 0.0
    for bound, count in buckets:
        if count >= rank:
            if bound == float("inf"):
                return lower  # beyond the last finite bound: that bound is all we know
            return lower + (bound - lower) * (rank - below) / max(count - below, 1e-12)
        lower, below = bound, count
    return lower


def proc_status(pid):
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()
    return status


def heap_mib(path):
    """In-use bytes of malloc's arenas and its mmapped blocks, in MiB."""
    values = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.partition(": ")
            if value.strip().isdigit():
                values[key] = int(value)
    return (values.get("in_use_bytes", 0) + values.get("mmap_bytes", 0)) / 2**20


def row(pid, prev_path, cur_path, seconds, minute, heap_path):
    status = proc_status(pid)
    rss_mib = int(status["VmRSS"][0]) / 1024
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    threads = int(status["Threads"][0])
    prev, cur = parse(prev_path), parse(cur_path)
    seconds = float(seconds)
    rate = lambda name: (total(cur, name) - total(prev, name)) / seconds
    p99 = quantile(0.99, prev, cur, "computed_handler_seconds") * 1000
    p99_text = "" if p99 != p99 else f"{p99:.3f}"  # NaN: nothing handled
    warnings = total(cur, "computed_warnings_published_total", 'topic="storage"') - \
        total(prev, "computed_warnings_published_total", 'topic="storage"')
    interval = [p99_text, f"{rate('computed_data_received_total'):.0f}",
                f"{rate('computed_outputs_published_total'):.0f}", f"{warnings:.0f}"]
    values = [minute, f"{rss_mib:.1f}", f"{heap_mib(heap_path):.1f}", fds, threads] + (interval if prev_path != "-" else [""] * 4) + \
        [f"{total(cur, 'computed_supervisions_active', 'nodata'):.0f}",
         f"{total(cur, 'computed_supervisions_active', 'samevalue'):.0f}"]
    print(",".join(str(v) for v in values))


def summary(csv_path, warmup):
    with open(csv_path) as f:
        rows = list(csv.DictReader(f))
    if not rows:
        print("soak: no samples")
        return 1
    after = [r for r in rows if int(r["minute"]) >= warmup]
    if len(after) < 2:
        print(f"soak: fewer than two samples after the warm-up of {warmup} min")
        return 1
    first, start, last = rows[0], after[0], after[-1]
    print(f"{'minute':>6} {'RSS MiB':>8} {'heap MiB':>8} {'fds':>5} {'threads':>7} {'p99 ms':>8} {'deliv/s':>7} {'out/s':>7} {'warnings':>8}")
    for label, r in (("first", first), ("warm", start), ("last", last)):
        print(f"{r['minute']:>6} {r['rss_mib']:>8} {r['heap_mib']:>8} {r['fds']:>5} {r['threads']:>7} {r['handler_p99_ms'] or '-':>8} "
              f"{r['deliveries_per_s']:>7} {r['outputs_per_s']:>7} {r['warnings']:>8}  ({label})")

    rss = [float(r["rss_mib"]) for r in after]
    minutes = [int(r["minute"]) for r in after]
    heap = [float(r["heap_mib"]) for r in after]
    mean_m, mean_r = sum(minutes) / len(minutes), sum(rss) / len(rss)
    slope = sum((m - mean_m) * (r - mean_r) for m, r in zip(minutes, rss)) / \
        max(sum((m - mean_m) ** 2 for m in minutes), 1e-12)
    fitted_start = mean_r + slope * (minutes[0] - mean_m)
    growth = slope * (minutes[-1] - minutes[0]) / fitted_start
    p99s = [float(r["handler_p99_ms"]) for r in rows[1:] if r["handler_p99_ms"]]
    outputs = [float(r["outputs_per_s"]) for r in after]
    warnings = sum(int(r["warnings"] or 0) for r in rows)
    max_growth = float(os.environ.get("MAX_RSS_GROWTH", "0.05"))

    failures = []
    if growth >= max_growth:
        failures.append(f"RSS trend grew {growth:.1%} after the warm-up (limit {max_growth:.0%})")
    for key, name in (("fds", "descriptors"), ("threads", "threads")):
        counts = sorted({int(r[key]) for r in after})
        if counts != [int(start[key])]:
            failures.append(f"{name} changed after the warm-up: {int(start[key])} at minute {start['minute']}, "
                            f"seen {counts}")
    print(f"after the warm-up ({warmup} min): RSS {rss[0]:.1f} -> {rss[-1]:.1f} MiB, trend {growth:+.2%} "
          f"(slope {slope:+.3f} MiB/min), malloc in use {heap[0]:.1f} -> {heap[-1]:.1f} MiB, fds {start['fds']} -> {last['fds']}, threads {start['threads']} -> {last['threads']}")
    if p99s:
        print(f"handler p99 per minute: {min(p99s):.3f} .. {max(p99s):.3f} ms; outputs/s after the warm-up "
              f"{min(outputs):.0f} .. {max(outputs):.0f}; warnings sent {warnings}")
    for failure in failures:
        print(f"NOT FLAT: {failure}")
    print("soak: flat" if not failures else "soak: FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1] == "row":
        row(*sys.argv[2:8])
    elif sys.argv[1] == "header":
        print(",".join(HEADER))
    elif sys.argv[1] == "summary":
        sys.exit(summary(sys.argv[2], int(sys.argv[3])))
    else:
        sys.exit(__doc__)
