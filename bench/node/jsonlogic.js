// Baseline for bench/jsonlogic: the npm package json-logic-js on the same
// rule and data, the way the pipeline calls the evaluator (texts in, value
// out): parse both texts, apply, write the result and read it back.
// Prints one line: "json-logic-js <cpu ns per call> ns/op cpu (...)".
'use strict';
const jsonLogic = require('json-logic-js');

const ruleText = process.argv[2] || '{"+":[{"var":"var.t1"},{"*":[{"var":"var.t2"},2]}]}';
const dataText = process.argv[3] || '{"var":{"t1":1.5,"t2":3},"node":{}}';
const seconds = Number(process.env.BENCH_SECONDS || 2);

function viaTexts() {
  const rule = JSON.parse(ruleText);
  const data = JSON.parse(dataText);
  const text = JSON.stringify(jsonLogic.apply(rule, data)) + '\n';
  return JSON.parse(text);
}

const rule = JSON.parse(ruleText);
const data = JSON.parse(dataText);
function applyOnly() {
  return jsonLogic.apply(rule, data);
}

// Runs fn in batches until `seconds` have passed; returns [cpu ns, wall ns]
// per call. The ratio uses CPU time, which a busy shared machine disturbs less
// than wall time; for Node.js it is the whole process's, V8's helper threads
// included, as that work is part of the cost.
function measure(fn) {
  let sink = 0;
  for (let i = 0; i < 200000; i++) sink += fn() ? 1 : 0;  // warm-up for the JIT
  const batch = 10000;
  let calls = 0;
  const cpu0 = process.cpuUsage();
  const start = process.hrtime.bigint();
  const deadline = start + BigInt(Math.round(seconds * 1e9));
  let now = start;
  while (now < deadline) {
    for (let i = 0; i < batch; i++) sink += fn() ? 1 : 0;
    calls += batch;
    now = process.hrtime.bigint();
  }
  const cpu = process.cpuUsage(cpu0);
  if (sink < 0) console.log(sink);
  return [((cpu.user + cpu.system) * 1000) / calls, Number(now - start) / calls];
}

const expected = JSON.stringify(viaTexts());
const [textsCpu, textsWall] = measure(viaTexts);
const [applyCpu] = measure(applyOnly);
console.log(`json-logic-js ${textsCpu.toFixed(1)} ns/op cpu (${textsWall.toFixed(1)} wall, ` +
            `${applyCpu.toFixed(1)} cpu apply only) result ${expected}`);
