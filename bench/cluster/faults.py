#!/usr/bin/env python3
"""The fault matrix's bookkeeping and checks, called by bench/cluster/faults.

  faults.py owners ETCD_PORT OUT
      watches /computed/cluster/owners/ on etcd (directly, not through the
      members' proxy) and appends "snap <ms> p=owner,..." and
      "put <ms> <p> <owner>" / "del <ms> <p>" lines to OUT, taking a new
      snapshot whenever the watch breaks (etcd restarting).
  faults.py check DIR MQ TTL PERIOD SETTLE PARTITIONS [PHASE]
      reads DIR/pub-*.log (driver-sim --seq logs), DIR/listen.log (outputs
      and warningStorage messages), DIR/events.log and DIR/owners.log;
      prints one line per phase (or only PHASE) and, without PHASE, writes
      DIR/results.md; exits 1 on a violation.

Sequence numbers: each input carries seq; its answers are {cs: seq+1},
{c6: seq+2} and {c7: seq+3}, each computed from the one before when it
comes back. An answer of a stage is expected once its input (the input, or
the answer of the stage before) was seen.
  nothing lost: every expected answer came, except those whose input came
      while its partition had no live owner (MQTT: the key absent, or its
      owner killed, stopped or cut off from etcd, until it claims again),
      or within a broker outage; those are counted apart (excused).
  nothing doubled: no answer came twice; on RabbitMQ the redeliveries after
      a SIGKILL are counted, at most 256 per partition the killed member held.
  no-data warnings (silent devices, tag t1): warned again at most PERIOD +
      1 s after the last warning (or data), plus the fault's outage + TTL +
      SETTLE + 1 s where the gap spans a fault; no two warnings less than
      PERIOD - 1 s apart; no warning of a device with data handled in the
      PERIOD - 1 s before it.
"""
import base64
import collections
import glob
import http.client
import json
import os
import re
import sys
import time


def now_ms():
    return int(time.time() * 1000)


def b64(text):
    return base64.b64encode(text.encode()).decode()


def watch_owners(port, out_path):
    prefix = "/computed/cluster/owners/"
    end = prefix[:-1] + chr(ord(prefix[-1]) + 1)
    out = open(out_path, "a", buffering=1)
    while True:
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conn.request("POST", "/v3/kv/range", json.dumps({"key": b64(prefix), "range_end": b64(end)}))
            answer = json.loads(conn.getresponse().read())
            owners = {}
            for kv in answer.get("kvs", []):
                owners[base64.b64decode(kv["key"]).decode()[len(prefix):]] = base64.b64decode(kv.get("value", "")).decode()
            revision = int(answer["header"]["revision"])
            out.write(f"snap {now_ms()} " + ",".join(f"{p}={o}" for p, o in sorted(owners.items())) + "\n")
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=None)
            conn.request("POST", "/v3/watch", json.dumps(
                {"create_request": {"key": b64(prefix), "range_end": b64(end), "start_revision": revision + 1}}))
            response = conn.getresponse()
            while True:
                line = response.readline()
                if not line:
                    break
                result = json.loads(line).get("result", {})
                for event in result.get("events", []):
                    key = base64.b64decode(event["kv"]["key"]).decode()[len(prefix):]
                    if event.get("type") == "DELETE":
                        out.write(f"del {now_ms()} {key}\n")
                    else:
                        out.write(f"put {now_ms()} {key} {base64.b64decode(event['kv'].get('value', '')).decode()}\n")
        except (OSError, ValueError, KeyError, http.client.HTTPException):
            pass
        time.sleep(0.2)


def partition_of(project, model, device, partitions):
    h = 14695981039346656037
    for c in f"{project}/{model}/{device}".encode():
        h ^= c
        h = (h * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h % partitions


class Owners:
    """Partition owners over time, from owners.log."""

    def __init__(self, path, partitions):
        self.changes = collections.defaultdict(list)  # p -> [(ms, owner or None)]
        current = {}
        if os.path.exists(path):
            for line in open(path):
                parts = line.split()
                if not parts:
                    continue
                if parts[0] == "snap":
                    ms = int(parts[1])
                    snap = dict(pair.split("=", 1) for pair in (parts[2].split(",") if len(parts) > 2 else []))
                    for p in range(partitions):
                        owner = snap.get(str(p))
                        if current.get(p) != owner:
                            current[p] = owner
                            self.changes[p].append((ms, owner))
                elif parts[0] in ("put", "del"):
                    p, owner = int(parts[2]), (parts[3] if parts[0] == "put" and len(parts) > 3 else None)
                    current[p] = owner
                    self.changes[p].append((int(parts[1]), owner))

    def at(self, p, ms):
        owner = None
        for when, who in self.changes[p]:
            if when > ms:
                break
            owner = who
        return owner

    def held(self, member, ms, partitions):
        return [p for p in range(partitions) if self.at(p, ms) == member]

    def next_put(self, p, member, ms):
        for when, who in self.changes[p]:
            if when >= ms and who == member:
                return when
        return None


def overlaps(intervals, a, b):
    return any(s <= b and a <= e for s, e in intervals)


def check(directory, mq, ttl, period, settle, partitions, only=None):
    ttl_ms, period_ms, settle_ms = ttl * 1000, period * 1000, settle * 1000
    events = []
    for line in open(os.path.join(directory, "events.log")):
        ms, kind, *arg = line.split()
        events.append((int(ms), kind, arg[0] if arg else ""))
    phases = []  # (name, start, recovered, end)
    for ms, kind, arg in events:
        if kind == "phase-start":
            phases.append([arg, ms, None, None])
        elif kind == "recovered" and phases:
            phases[-1][2] = ms
        elif kind == "phase-end" and phases:
            phases[-1][3] = ms
    owners = Owners(os.path.join(directory, "owners.log"), partitions)

    # When each member could not act: killed or stopped until restarted or
    # continued, everyone while etcd was cut off or down; each then until it
    # claims the partition again (at most TTL + 2 s later).
    members = sorted({arg for _, kind, arg in events if kind in ("down", "up", "stop", "cont")} | {"c1", "c2", "c3"})
    not_live = collections.defaultdict(list)
    opened = {}
    for ms, kind, arg in events:
        if kind in ("down", "stop"):
            opened[arg] = ms
        elif kind in ("up", "cont") and arg in opened:
            not_live[arg].append((opened.pop(arg), ms))
        elif kind in ("etcd-cut", "etcd-down"):
            for m in members:
                opened.setdefault(m, ms)
        elif kind in ("etcd-restored", "etcd-up"):
            for m in members:
                if m in opened:
                    not_live[m].append((opened.pop(m), ms))
    last_ms = max(ms for ms, _, _ in events)
    for m, since in opened.items():
        not_live[m].append((since, last_ms))
    unowned = collections.defaultdict(list)
    for p, changes in owners.changes.items():
        gone = None
        for when, who in changes:
            if who is None and gone is None:
                gone = when
            elif who is not None and gone is not None:
                unowned[p].append((gone, when))
                gone = None
        if gone is not None:
            unowned[p].append((gone, last_ms))
    for m, windows in not_live.items():
        for a, b in windows:
            for p in range(partitions):
                if owners.at(p, a) == m or any(who == m for when, who in owners.changes[p] if a <= when <= b):
                    back = owners.next_put(p, m, b)
                    unowned[p].append((a, min(b + ttl_ms + 2000, back) if back else b + ttl_ms + 2000))
    broker_out = []
    down = None
    for ms, kind, _ in events:
        if kind == "broker-down":
            down = ms
        elif kind == "broker-up" and down is not None:
            broker_out.append((down - 2000, ms + 10000))
            down = None

    # Inputs and answers.
    inputs = []  # (ms, device, seq)
    first_round = set()
    for path in sorted(glob.glob(os.path.join(directory, "pub-*.log"))):
        for line in open(path):
            fields = line.split()
            if len(fields) != 4:
                continue  # a line the publisher was writing when it stopped
            kind, ms, device, seq = fields
            if kind == "in":
                inputs.append((int(ms), device, int(seq)))
                if "pub-first" in path:
                    first_round.add(device)
    fed = {d for _, d, _ in inputs if d not in first_round} | {d for path in glob.glob(os.path.join(directory, "pub-fed*.log"))
                                                            for d in (line.split()[2] for line in open(path)
                                                                      if len(line.split()) == 4)}
    silent = first_round - fed
    answers = collections.defaultdict(list)  # (device, seq, stage) -> [ms]
    warnings = collections.defaultdict(list)  # device -> [ms]
    offsets = {"cs": (0, 1), "c6": (1, 2), "c7": (2, 3)}
    for line in open(os.path.join(directory, "listen.log"), errors="replace"):
        parts = line.split(" ", 3)
        if len(parts) < 4 or parts[0] != "msg":
            continue
        ms, topic, payload = int(parts[1]), parts[2], parts[3]
        levels = topic.split("/")
        try:
            message = json.loads(payload)
        except ValueError:
            continue
        if levels[0] == "warningStorage" and len(levels) == 4:
            warnings[levels[3]].append(ms)
        elif levels[0] == "data" and len(levels) == 4:
            for field, value in (message.get("fields") or {}).items():
                if field in offsets and isinstance(value, (int, float)):
                    stage, offset = offsets[field]
                    answers[(levels[3], int(round(value)) - offset, stage)].append(ms)

    def phase_of(ms):
        for name, start, _, end in phases:
            if start <= ms < (end or last_ms + 1):
                return name
        return None

    rows = {name: collections.Counter() for name, *_ in phases}
    notes = collections.defaultdict(list)
    kill_phases = {name for name, *_ in phases if name.startswith("sigkill")}
    doubled_inputs = collections.Counter()
    for ms, device, seq in inputs:
        name = phase_of(ms)
        if name is None:
            continue
        row = rows[name]
        row["inputs"] += 1
        p = partition_of("bench", "meter", device, partitions)
        seen_at = ms
        for stage in range(3):
            got = answers.get((device, seq, stage), [])
            excusable = overlaps(broker_out, seen_at - 300, seen_at + 500) or (
                mq == "mqtt" and (overlaps(unowned[p], seen_at - 300, seen_at + 500) or owners.at(p, seen_at) is None))
            if not got:
                row["excused" if excusable else "lost"] += 1
                if not excusable and len(notes[name]) < 5:
                    notes[name].append(f"lost {device} seq {seq} stage {stage} (input seen at {seen_at}, partition {p})")
                break
            if len(got) > 1:
                if mq == "rabbitmq" and name in kill_phases:
                    doubled_inputs[name] += 1
                    row["redelivered"] += len(got) - 1
                else:
                    row["doubled"] += len(got) - 1
                    if len(notes[name]) < 5:
                        notes[name].append(f"doubled {device} seq {seq} stage {stage} at {got}")
            row["answers"] += 1
            seen_at = got[0]
    for name in kill_phases:
        start = next(s for n, s, *_ in phases if n == name)
        killed = next((arg for ms, kind, arg in events if kind == "down" and ms >= start), None)
        bound = 256 * len(owners.held(killed, start, partitions)) if killed else 0
        rows[name]["redelivery_bound"] = bound
        if rows[name]["redelivered"] > bound:
            notes[name].append(f"redelivered {rows[name]['redelivered']} > {bound}")
            rows[name]["doubled"] += rows[name]["redelivered"] - bound

    # Warnings.
    handled = collections.defaultdict(list)
    for (device, seq, stage), got in answers.items():
        if stage == 0:
            handled[device].append(got[0])
    for times in list(handled.values()) + list(warnings.values()):
        times.sort()
    fault_windows = [(start, (recovered or end or last_ms), name) for name, start, recovered, end in phases
                     if not name.startswith("baseline")]
    for device, times in warnings.items():
        for i, w in enumerate(times):
            name = phase_of(w)
            if name is None:
                continue
            if device not in silent and any(w - period_ms + 1000 < h <= w for h in handled[device]):
                rows[name]["warned_fed"] += 1
                if len(notes[name]) < 8:
                    notes[name].append(f"warning for {device} at {w} with data handled within the period")
            if i > 0 and w - times[i - 1] < period_ms - 1000:
                rows[name]["warned_twice"] += 1
                if len(notes[name]) < 8:
                    notes[name].append(f"two warnings for {device} {w - times[i - 1]} ms apart")
    for device in silent:
        data = handled[device][-1] if handled[device] else None
        # In time order: a device that never sent is warned before its
        # first data too.
        marks = sorted(([data] if data else []) + warnings.get(device, []))
        for name, start, recovered, end in phases:
            end = end or last_ms
            # Each slot of the phase must have its warning: the gaps between
            # the marks around it, and from the last mark to the phase's end.
            within = [m for m in marks if m < end]
            gaps = list(zip(within, within[1:] + [end]))
            for a, b in gaps:
                if b < start or b - a <= period_ms + 1000:
                    continue
                allowance = period_ms + 1000
                for fs, fr, _ in fault_windows:
                    if fs <= b and a <= fr:
                        allowance += (fr - fs) + ttl_ms + settle_ms + 1000
                if b - a > allowance and (b != end or b - a > allowance):
                    rows[name]["warned_late"] += 1
                    if len(notes[name]) < 8:
                        notes[name].append(f"silent {device}: {b - a} ms without a warning from {a} (allowed {allowance})")
                    break
        for name, *_ in phases:
            rows[name]["silent"] = len(silent)
        for w in warnings.get(device, []):
            name = phase_of(w)
            if name:
                rows[name]["warnings"] += 1

    violations = 0
    columns = ["inputs", "answers", "lost", "excused", "doubled", "redelivered", "redelivery_bound", "warnings",
               "warned_late", "warned_twice", "warned_fed"]
    lines = [f"| MQ | phase | outage s | {' | '.join(columns)} | result |", "|" + "---|" * (len(columns) + 4)]
    for name, start, recovered, end in phases:
        if only and name != only:
            continue
        row = rows[name]
        bad = row["lost"] + row["doubled"] + row["warned_late"] + row["warned_twice"] + row["warned_fed"]
        violations += bad
        outage = f"{((recovered or start) - start) / 1000:.1f}"
        lines.append(f"| {mq} | {name} | {outage} | " + " | ".join(str(row[c]) for c in columns) +
                     f" | {'ok' if not bad else 'VIOLATION'} |")
        for note in notes[name]:
            lines.append(f"|  | {note} |" + " |" * (len(columns) + 2))
    print("\n".join(lines))
    if not only:
        with open(os.path.join(directory, "results.md"), "w") as f:
            f.write(f"silent devices (t1 no-data {period} s): {len(silent)}, fed: {len(fed)}; TTL {ttl} s\n\n")
            f.write("\n".join(lines) + "\n")
    return 1 if violations else 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "owners":
        watch_owners(int(sys.argv[2]), sys.argv[3])
    elif len(sys.argv) > 1 and sys.argv[1] == "check":
        d, mq, ttl, period, settle, partitions = sys.argv[2:8]
        sys.exit(check(d, mq, int(ttl), int(period), int(settle), int(partitions), sys.argv[8] if len(sys.argv) > 8 else None))
    else:
        sys.exit(__doc__)
