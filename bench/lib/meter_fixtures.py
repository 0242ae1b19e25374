#!/usr/bin/env python3
"""Writes platform-sim fixtures for the benchmarks: project "bench", model
"meter" with device tags t1..t10 and 5 computed tags (3 formulas, 2
JSON-logic rules), devices meter-1 .. meter-<devices>.

With --device-tags N the model has device tags t1..tN only (and the five
computed tags only when N is 10). With --seq it has a device tag "seq"
(without warning settings) and a computed tag cs = seq + 1, so that every
output of an input carrying a sequence number (driver-sim --seq) names it;
--chain adds c6 = cs + 1 and c7 = c6 + 1, computed tags reading computed
tags: each input is answered by three outputs, {cs}, then {c6}, then {c7},
each computed from the one before when it comes back.

With --no-data SECONDS and --same-value SECONDS every device tag carries its
own no-data and same-value warning setting with that period (warning kinds:
"fault" alerts, "notice" does not)."""
import argparse
import json
import os

parser = argparse.ArgumentParser()
parser.add_argument("root")
parser.add_argument("--devices", type=int, required=True)
parser.add_argument("--no-data", type=int, default=0, help="period of the no-data setting, seconds; 0: none")
parser.add_argument("--numeric-results", action="store_true",
                    help="c5 yields 1 or 0 rather than a boolean (which the handler logs as not a number)")
parser.add_argument("--same-value", type=int, default=0, help="period of the same-value setting, seconds; 0: none")
parser.add_argument("--device-tags", type=int, default=10, help="device tags t1..tN")
parser.add_argument("--seq", action="store_true", help="device tag seq and computed tag cs = seq + 1")
parser.add_argument("--chain", action="store_true", help="with --seq: c6 = cs + 1, c7 = c6 + 1")
args = parser.parse_args()

project = os.path.join(args.root, "bench")
os.makedirs(project, exist_ok=True)


def write(path, value):
    with open(path, "w") as f:
        json.dump(value, f)


def tag(i):
    t = {"id": f"t{i}", "name": f"t{i}", "type": "number", "fixed": 2}
    if args.no_data:
        t["timeoutWarn"] = {"level": "一般", "warnType": "fault", "warnInterval": args.no_data,
                            "description": f"{{{{tableDataName}}}} t{i} silent"}
    if args.same_value:
        t["sameValueWarn"] = {"level": "提示", "warnType": "notice", "warnInterval": args.same_value,
                              "description": f"{{{{tableDataName}}}} t{i} stuck"}
    return t


computed = [
    {"id": "c1", "type": "compute", "fixed": 2, "logic": {"type": "formulaLogic"}, "formulaLogic": "{{t1}} + {{t2}}"},
    {"id": "c2", "type": "compute", "fixed": 2, "logic": {"type": "formulaLogic"}, "formulaLogic": "{{t3}} * {{t4}} / 100"},
    {"id": "c3", "type": "compute", "fixed": 2, "logic": {"type": "formulaLogic"}, "formulaLogic": "({{t5}} - {{t6}}) / 2"},
    {"id": "c4", "type": "compute", "fixed": 2, "logic": {"+": [{"var": "var.t7"}, {"var": "var.t8"}]}},
    {"id": "c5", "type": "compute", "logic": {">": [{"var": "var.t9"}, {"var": "var.t10"}]}},
]
if args.numeric_results:
    computed[4]["logic"] = {"if": [computed[4]["logic"], 1, 0]}
if args.device_tags != 10:
    computed = []
device_tags = [tag(i) for i in range(1, args.device_tags + 1)]
if args.seq:
    device_tags.append({"id": "seq", "name": "seq", "type": "number", "fixed": 0})
    computed.append({"id": "cs", "type": "compute", "fixed": 0, "logic": {"type": "formulaLogic"},
                     "formulaLogic": "{{seq}} + 1"})
    if args.chain:
        computed.append({"id": "c6", "type": "compute", "fixed": 0, "logic": {"type": "formulaLogic"},
                         "formulaLogic": "{{cs}} + 1"})
        computed.append({"id": "c7", "type": "compute", "fixed": 0, "logic": {"type": "formulaLogic"},
                         "formulaLogic": "{{c6}} + 1"})
write(os.path.join(args.root, "projects.json"), [{"id": "bench", "name": "bench"}])
write(os.path.join(project, "models.json"),
      [{"id": "meter", "title": "Meter", "device": {"tags": device_tags}, "computed": {"tags": computed}}])
write(os.path.join(project, "devices.json"),
      [{"id": f"meter-{i}", "name": f"Meter {i}", "_table": "meter"} for i in range(1, args.devices + 1)])
if args.no_data or args.same_value:
    write(os.path.join(project, "rules.json"), [])
    write(os.path.join(project, "settings.json"), {"id": "bench-settings", "warning": {"warningkind": [
        {"id": "notice", "name": "提示", "alert": False, "handle": False},
        {"id": "fault", "name": "故障", "alert": True, "handle": True}]}})
